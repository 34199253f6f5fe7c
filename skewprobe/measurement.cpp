#include "measurement.hpp"

#include "settings.hpp"
#include "wire.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <limits>

namespace skewprobe {

std::int32_t smoothed_rtt_ms = 1000;
std::int32_t rtt_deviation_ms = 0;
std::int32_t least_rtt_ms = unset_ms;
std::int32_t delta_ms = unset_ms;
std::int32_t least_rtt_delta_ms = unset_ms;
std::uint16_t last_sent_seq = 0;
std::uint16_t highest_answered_seq = 0;

clock_reader read_wall_clock = [](timeval* tv) { return gettimeofday(tv, nullptr); };

std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes)
{
    std::uint32_t sum = 0;
    std::size_t i = 0;
    auto add = [&sum](std::uint16_t word) {
        sum += word;
        if (sum > 0xFFFF)
            sum = (sum & 0xFFFF) + 1;
    };
    for (; i + 1 < bytes.size(); i += 2)
        add(load_host16(bytes, i));
    if (i < bytes.size()) {
        const std::array<std::uint8_t, 2> last{bytes[i], 0};
        add(load_host16(last, 0));
    }
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

std::int32_t ms_of_day(const timeval& tv)
{
    const std::int64_t secs = static_cast<std::int64_t>(tv.tv_sec) % 86400;
    return static_cast<std::int32_t>(secs * 1000 + static_cast<std::int64_t>(tv.tv_usec) / 1000);
}

std::int64_t into_one_day(std::int64_t difference_ms)
{
    if (difference_ms < -half_day_ms)
        return difference_ms + ms_per_day;
    if (difference_ms > half_day_ms - 1)
        return difference_ms - ms_per_day;
    return difference_ms;
}

std::int32_t clamp_to_i32(std::int64_t v)
{
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v < lo ? lo : (v > hi ? hi : v));
}

void smooth_round_trip(std::int64_t round_trip_ms)
{
    const std::int64_t smoothed = (3 * std::int64_t{smoothed_rtt_ms} + round_trip_ms) / 4;
    smoothed_rtt_ms = clamp_to_i32(smoothed);
    const std::int64_t gap = round_trip_ms - smoothed_rtt_ms;
    rtt_deviation_ms = clamp_to_i32((3 * std::int64_t{rtt_deviation_ms} + (gap < 0 ? -gap : gap)) / 4);
}

std::size_t icmp_offset(std::span<const std::uint8_t> datagram)
{
    return datagram.empty() ? 0 : 4U * (datagram[0] & 0x0FU);
}

namespace {

// Throws away whatever was queued before the first probe, so that old
// replies are not taken for answers to this run.
bool drain_socket(std::span<std::uint8_t> buffer)
{
    for (;;) {
        pollfd p{raw_socket, POLLIN, 0};
        // A failed poll ends the drain: a blocking read here could wait forever.
        if (poll(&p, 1, 0) <= 0)
            return true;
        if (recv(raw_socket, buffer.data(), buffer.size(), 0) < 0)
            return false;
    }
}

int wait_time_ms()
{
    const std::int64_t t = std::int64_t{smoothed_rtt_ms} + rtt_deviation_ms;
    if (t < 0)
        return 0;
    return t > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(t);
}

}  // namespace

int run_probe_loop(const sockaddr_in& peer, std::uint8_t probe_type, reply_judge judge)
{
    least_rtt_ms = unset_ms;
    delta_ms = unset_ms;
    least_rtt_delta_ms = unset_ms;
    std::int64_t least_forward_ms = unset_ms;
    std::int64_t least_backward_ms = unset_ms;
    std::int64_t least_sum_ms = unset_ms;

    std::array<std::uint8_t, receive_buffer_size> buffer{};
    if (!drain_socket(buffer))
        return status_error;

    std::array<std::uint8_t, probe_size> request{};
    request[0] = probe_type;
    store_host16(request, 4, static_cast<std::uint16_t>(probe_ident));

    int sample_count = 0;
    last_sent_seq = 0;
    highest_answered_seq = 0;

    for (;;) {
        if (int{last_sent_seq} - int{highest_answered_seq} > max_unanswered)
            return status_peer_silent;
        ++last_sent_seq;
        store_host16(request, 6, last_sent_seq);
        store_host16(request, 2, 0);
        timeval sent{};
        read_wall_clock(&sent);
        store_be32(request, 8, static_cast<std::uint32_t>(ms_of_day(sent)));
        store_host16(request, 2, internet_checksum(request));
        if (sendto(raw_socket, request.data(), request.size(), 0,
                   reinterpret_cast<const sockaddr*>(&peer), sizeof peer) < 0)
            return status_send_failed;

        for (;;) {
            pollfd p{raw_socket, POLLIN, 0};
            if (poll(&p, 1, wait_time_ms()) <= 0) {
                if (sample_count >= min_samples) {
                    delta_ms = clamp_to_i32((least_forward_ms - least_backward_ms) / 2);
                    return status_ok;
                }
                break;
            }
            timeval received{};
            read_wall_clock(&received);
            const ssize_t n = recv(raw_socket, buffer.data(), buffer.size(), 0);
            if (n < 0)
                return status_error;

            const reply_verdict v = judge(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)),
                                          ms_of_day(received));
            if (v.kind == reply_verdict::ignore)
                continue;
            if (v.seq > highest_answered_seq)
                highest_answered_seq = v.seq;
            if (v.kind == reply_verdict::answered_only)
                continue;
            if (v.kind == reply_verdict::finish)
                return v.status;

            smooth_round_trip(v.round_trip_ms);
            ++sample_count;
            if (terminal_mode) {
                std::fputc('.', stdout);
                std::fflush(stdout);
            }
            const std::int64_t forward = into_one_day(v.forward_ms);
            const std::int64_t backward = into_one_day(v.backward_ms);
            if (forward < least_forward_ms)
                least_forward_ms = forward;
            if (backward < least_backward_ms)
                least_backward_ms = backward;
            if (forward + backward < least_sum_ms) {
                least_sum_ms = forward + backward;
                least_rtt_ms = clamp_to_i32(least_sum_ms);
                least_rtt_delta_ms = clamp_to_i32((forward - backward) / 2);
            }
            if (v.round_trip_ms == 0) {
                delta_ms = clamp_to_i32((forward - backward) / 2);
                return status_ok;
            }
        }
    }
}

}  // namespace skewprobe
