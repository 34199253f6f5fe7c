// The probe: its payload, sending it, waiting for a message, elapsed time.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bytes.hpp"
#include "json_report.hpp"
#include "output.hpp"
#include "probe.hpp"
#include "settings.hpp"
#include "state.hpp"
#include "visible_text.hpp"

namespace hopscan6 {

namespace {

// Payload header offsets; the rest of the payload stays zero.
constexpr std::size_t sender_id_at = 0;
constexpr std::size_t sequence_at = 4;
constexpr std::size_t sent_sec_at = 8;
constexpr std::size_t sent_usec_at = 12;

// The Echo Request header that -I puts in front of the payload. The
// identifier is the UDP source port the system gave this run's sending
// socket: unique on the host, so no other run's answers can pass for ours.
// The kernel fills in the checksum (IPV6_CHECKSUM on the raw socket).
constexpr std::uint8_t icmp6_echo_request = 128;
constexpr std::size_t echo_type_at = 0;
constexpr std::size_t echo_identifier_at = 4;
constexpr std::size_t echo_sequence_at = 6;

constexpr long usec_per_sec = 1000000;
constexpr long nsec_per_usec = 1000;
constexpr long nsec_per_sec = 1000000000;

long long nsec_of(const timespec& t)
{
    return static_cast<long long>(t.tv_sec) * nsec_per_sec + t.tv_nsec;
}

timespec timespec_of(long long nsec)
{
    return {static_cast<time_t>(nsec / nsec_per_sec), static_cast<long>(nsec % nsec_per_sec)};
}

bool paced()
{
    return settings.method == probe_method::echo && settings.ordinary_user;
}

// Microseconds from now to the deadline, 0 once it has passed.
long long usec_left(const timespec& deadline)
{
    long long left = (nsec_of(deadline) - nsec_of(monotonic_now())) / nsec_per_usec;
    return left > 0 ? left : 0;
}

bool print_short_send(long n)
{
    // Pinned: scripts read this text.
    print_to(stdout, "hopscan: wrote ");
    print_visible(stdout, state.target_name.data());
    print_to(stdout, " %d chars, ret=%ld\n", settings.data_size, n);
    return flush_output();
}

// Reads one message into reply_buf with its arrival stamp from the kernel
// (SO_TIMESTAMPNS), or the time of the read where none came with it.
ssize_t read_message(int fd, sockaddr_in6& sender, reply_arrival& arrival)
{
    iovec iov{state.reply_buf.data(), state.reply_buf.size()};
    alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(timespec))> control{};
    msghdr mh{};
    mh.msg_name = &sender;
    mh.msg_namelen = sizeof sender;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control.data();
    mh.msg_controllen = control.size();
    ssize_t n = recvmsg(fd, &mh, 0);

    timespec now_real{};
    clock_gettime(CLOCK_REALTIME, &now_real);
    arrival.monotonic = monotonic_now();
    timespec stamp = now_real;
    if (n >= 0 && (mh.msg_flags & MSG_CTRUNC) == 0) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
                c->cmsg_len >= CMSG_LEN(sizeof stamp))
                std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    }
    // How long ago it came, by the time of day, moved onto the monotonic
    // clock; never later than now.
    long long ago = nsec_of(now_real) - nsec_of(stamp);
    if (ago > 0) {
        long long mono = nsec_of(arrival.monotonic) - ago;
        arrival.monotonic.tv_sec = static_cast<time_t>(mono / nsec_per_sec);
        arrival.monotonic.tv_nsec = static_cast<long>(mono % nsec_per_sec);
    } else {
        stamp = now_real;
    }
    arrival.received.tv_sec = stamp.tv_sec;
    arrival.received.tv_usec = static_cast<suseconds_t>(stamp.tv_nsec / nsec_per_usec);
    return n;
}

}  // namespace

timespec monotonic_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

bool is_past(const timespec& deadline, const timespec& now)
{
    return nsec_of(now) > nsec_of(deadline);
}

std::optional<timespec> next_send_time(const timespec& now)
{
    if (!paced() || !state.echo_sent)
        return std::nullopt;
    long long at = nsec_of(state.last_echo_sent) + nsec_per_sec / ordinary_echo_per_sec;
    if (at <= nsec_of(now))
        return std::nullopt;
    return timespec_of(at);
}

void note_probe_sent(const timespec& at)
{
    if (!paced())
        return;
    state.last_echo_sent = at;
    state.echo_sent = true;
}

send_report emit_probe(std::uint32_t probe_no, int hop_limit)
{
    return emit_probe(probe_no, hop_limit, state.target);
}

send_report emit_probe(std::uint32_t probe_no, int hop_limit, const sockaddr_in6& destination)
{
    send_report report;
    std::uint8_t* p = state.probe_buf.data();
    store_be32(p + sender_id_at, state.probe_id);
    store_be32(p + sequence_at, probe_no);
    timeval now{};
    gettimeofday(&now, nullptr);
    store_host32(p + sent_sec_at, static_cast<std::int32_t>(now.tv_sec));
    store_host32(p + sent_usec_at, static_cast<std::int32_t>(now.tv_usec));

    bool echo = settings.method == probe_method::echo;
    int fd = echo ? state.icmp_fd : state.udp_fd;
    std::span<const std::uint8_t> message = state.probe_buf;
    sockaddr_in6 to = destination;
    if (echo) {
        std::uint8_t* h = state.echo_buf.data();
        h[echo_type_at] = icmp6_echo_request;
        store_be16(h + echo_identifier_at, state.source_port);
        store_be16(h + echo_sequence_at, static_cast<std::uint16_t>(probe_no));
        message = state.echo_buf;
        to.sin6_port = 0;  // a raw socket takes no port other than its protocol
    }
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hop_limit, sizeof hop_limit) != 0) {
        report.hop_limit_refused = true;
        report.error = errno;
        return report;
    }
    for (;;) {
        ssize_t n = sendto(fd, message.data(), message.size(), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (n == static_cast<ssize_t>(message.size()))
            return report;
        if (n < 0 && errno == ECONNREFUSED)
            continue;  // an earlier ICMPv6 error, handed over once; this send goes out
        report.complete = false;
        // What went out of the payload, as for a UDP probe.
        report.result = n < 0 || !echo ? static_cast<long>(n)
                                       : static_cast<long>(n) - static_cast<long>(echo_header_size);
        report.error = n < 0 ? errno : 0;
        return report;
    }
}

bool tell_send_report(const send_report& report)
{
    if (report.hop_limit_refused) {
        errno = report.error;
        // Pinned: scripts read this text.
        std::perror("setsockopt");
        if (settings.json)
            json_note_error("setsockopt", report.error);
        return false;
    }
    if (report.complete)
        return true;
    if (report.result < 0) {
        errno = report.error;
        // Pinned: scripts read this text.
        std::perror("sendto");
    }
    // With -j the probe's own fields tell it.
    return settings.json || print_short_send(report.result);
}

int await_reply(int fd, sockaddr_in6& sender, const timespec& deadline, reply_arrival& arrival)
{
    bool woken = false;
    return await_reply_or_wakeup(fd, -1, sender, &deadline, arrival, woken);
}

int await_reply_or_wakeup(int fd, int wakeup_fd, sockaddr_in6& sender, const timespec* deadline,
                          reply_arrival& arrival, bool& woken)
{
    // The time left comes from the deadline, not from what the last wait
    // left of it; a deadline already passed still looks at what is queued,
    // since a message that came in time may not have been read yet. poll,
    // not select: the socket may lie above any fd_set when the program is
    // started with many descriptors open.
    timespec timeout{};
    if (deadline) {
        long long left = usec_left(*deadline);
        timeout.tv_sec = static_cast<time_t>(left / usec_per_sec);
        timeout.tv_nsec = static_cast<long>(left % usec_per_sec) * nsec_per_usec;
    }
    std::array<pollfd, 2> ready{{{fd, POLLIN, 0}, {wakeup_fd, POLLIN, 0}}};
    nfds_t count = wakeup_fd >= 0 ? 2 : 1;
    woken = false;
    if (ppoll(ready.data(), count, deadline ? &timeout : nullptr, nullptr) <= 0)
        return 0;
    woken = count == 2 && ready[1].revents != 0;
    // A message first: the receive queue must never fill while names come in.
    if (ready[0].revents == 0)
        return 0;
    return static_cast<int>(read_message(fd, sender, arrival));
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
