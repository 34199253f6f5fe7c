// The probe: its payload, sending it, waiting for a message, elapsed time.
#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

#include "bytes.hpp"
#include "trace.hpp"

namespace hopscan6 {

namespace {

// Payload header offsets; the rest of the payload stays zero.
constexpr std::size_t sender_id_at = 0;
constexpr std::size_t sequence_at = 4;
constexpr std::size_t sent_sec_at = 8;
constexpr std::size_t sent_usec_at = 12;

constexpr long usec_per_sec = 1000000;
constexpr long nsec_per_usec = 1000;

timespec monotonic_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// Microseconds from now to the deadline, 0 once it has passed.
long long usec_left(const timespec& deadline)
{
    timespec now = monotonic_now();
    long long left = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * usec_per_sec +
                     (deadline.tv_nsec - now.tv_nsec) / nsec_per_usec;
    return left > 0 ? left : 0;
}

void print_short_send(long n)
{
    std::printf("hopscan: wrote %s %d chars, ret=%ld\n", state.target_name.data(), settings.data_size, n);
    std::fflush(stdout);
}

}  // namespace

void emit_probe(std::uint32_t probe_no, int hop_limit)
{
    std::uint8_t* p = state.probe_buf.data();
    store_be32(p + sender_id_at, state.probe_id);
    store_be32(p + sequence_at, probe_no);
    timeval now{};
    gettimeofday(&now, nullptr);
    store_host32(p + sent_sec_at, static_cast<std::int32_t>(now.tv_sec));
    store_host32(p + sent_usec_at, static_cast<std::int32_t>(now.tv_usec));

    if (setsockopt(state.udp_fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hop_limit, sizeof hop_limit) != 0) {
        std::perror("setsockopt");
        std::exit(1);
    }
    for (;;) {
        ssize_t n = sendto(state.udp_fd, state.probe_buf.data(), state.probe_buf.size(), 0,
                           reinterpret_cast<const sockaddr*>(&state.target), sizeof state.target);
        if (n == settings.data_size)
            return;
        if (n < 0 && errno == ECONNREFUSED)
            continue;  // an earlier ICMPv6 error, handed over once; this send goes out
        if (n < 0)
            std::perror("sendto");
        print_short_send(static_cast<long>(n));
        return;
    }
}

int await_reply(int fd, sockaddr_in6& sender, bool first_wait)
{
    if (first_wait) {
        state.reply_deadline = monotonic_now();
        state.reply_deadline.tv_sec += settings.wait_secs;
    }
    // The time left comes from the deadline, not from what select left in
    // its timer, and a passed deadline ends the wait even with messages queued.
    long long left = usec_left(state.reply_deadline);
    if (!first_wait && left == 0)
        return 0;
    state.reply_timeout.tv_sec = static_cast<time_t>(left / usec_per_sec);
    state.reply_timeout.tv_usec = static_cast<suseconds_t>(left % usec_per_sec);

    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    if (select(fd + 1, &readable, nullptr, nullptr, &state.reply_timeout) <= 0)
        return 0;
    socklen_t len = sizeof sender;
    ssize_t n = recvfrom(fd, state.reply_buf.data(), state.reply_buf.size(), 0,
                         reinterpret_cast<sockaddr*>(&sender), &len);
    return static_cast<int>(n);
}

// The send time carries only the low 32 bits of the seconds, so the seconds
// are subtracted modulo 2^32: the result stays right when the count wraps.
double elapsed_ms(const timeval& sent, const timeval& received)
{
    auto secs = static_cast<std::int32_t>(static_cast<std::uint32_t>(received.tv_sec) -
                                          static_cast<std::uint32_t>(sent.tv_sec));
    long usecs = static_cast<long>(received.tv_usec) - static_cast<long>(sent.tv_usec);
    return static_cast<double>(secs) * 1000.0 + static_cast<double>(usecs) / 1000.0;
}

}  // namespace hopscan6
