#include "measurement.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <limits>

namespace skewprobe {

std::int32_t clamp_to_i32(std::int64_t v)
{
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v < lo ? lo : (v > hi ? hi : v));
}

void smooth_round_trip(run_state& run, std::int64_t round_trip_ms)
{
    const std::int64_t smoothed = (3 * std::int64_t{run.smoothed_rtt_ms} + round_trip_ms) / 4;
    run.smoothed_rtt_ms = clamp_to_i32(smoothed);
    const std::int64_t gap = round_trip_ms - run.smoothed_rtt_ms;
    run.rtt_deviation_ms =
        clamp_to_i32((3 * std::int64_t{run.rtt_deviation_ms} + (gap < 0 ? -gap : gap)) / 4);
}

bool probe_was_sent(const run_state& run, std::uint16_t seq)
{
    return seq != 0 && seq <= run.last_sent_seq;
}

void judge_round_trip(const run_state& run, reply_verdict& v, const receive_instant& at)
{
    const std::int64_t passed_us = at.probe_clock_us - run.probe_sent_us[v.seq];
    if (v.round_trip_ms < 0 || v.round_trip_ms * 1000 > passed_us + stamp_resolution_us)
        v.kind = verdict_kind::answered_only;
    else
        v.kind = verdict_kind::sample;
}

std::int64_t fold_sample(run_state& run, const reply_verdict& v, sample_minima& m)
{
    smooth_round_trip(run, v.round_trip_ms);
    ++m.count;
    if (v.seq > run.highest_sampled_seq)
        run.highest_sampled_seq = v.seq;
    // The two legs are brought into one day together: the way back is what
    // the whole trip leaves of the corrected way out. Corrected each by
    // itself, a peer exactly 12 hours off would have its legs corrected in
    // opposite directions, a day apart.
    const std::int64_t forward = into_one_day(v.forward_ms);
    const std::int64_t backward = into_one_day(v.forward_ms + v.backward_ms) - forward;
    if (forward < m.least_forward_ms)
        m.least_forward_ms = forward;
    if (backward < m.least_backward_ms)
        m.least_backward_ms = backward;
    if (forward + backward < m.least_sum_ms) {
        m.least_sum_ms = forward + backward;
        run.least_rtt_ms = clamp_to_i32(m.least_sum_ms);
        run.least_rtt_delta_ms = clamp_to_i32((forward - backward) / 2);
    }
    return (forward - backward) / 2;
}

namespace {

// Throws away whatever was queued before the first probe, so that old
// replies are not taken for answers to this run. A stream that arrives
// faster than it is read would keep the drain going for as long as it
// lasts: after drain_limit datagrams the probes go out all the same, and
// whatever still comes is judged and skipped within the waits.
bool drain_socket(int raw_socket, std::span<std::uint8_t> buffer)
{
    for (int n = 0; n < drain_limit; ++n) {
        pollfd p{raw_socket, POLLIN, 0};
        // A failed poll ends the drain: a blocking read here could wait forever.
        if (poll(&p, 1, 0) <= 0)
            return true;
        if (recv(raw_socket, buffer.data(), buffer.size(), 0) < 0)
            return false;
    }
    return true;
}

int wait_time_ms(const run_state& run)
{
    const std::int64_t t = std::int64_t{run.smoothed_rtt_ms} + run.rtt_deviation_ms;
    if (t < 0)
        return 0;
    return t > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                               : static_cast<int>(t);
}

}  // namespace

measure_status run_probe_loop(run_state& run, const sockaddr_in& peer, std::uint8_t probe_type,
                              reply_judge judge)
{
    const int raw_socket = run.settings.raw_socket;
    run.least_rtt_ms = unset_ms;
    run.delta_ms = unset_ms;
    run.least_rtt_delta_ms = unset_ms;
    sample_minima minima;

    std::array<std::uint8_t, receive_buffer_size> buffer{};
    if (!drain_socket(raw_socket, buffer))
        return status_error;

    std::array<std::uint8_t, icmp_message_size> request{};
    request[icmp_field::type] = probe_type;
    store_host16(request, icmp_field::identifier,
                 static_cast<std::uint16_t>(run.settings.probe_ident));

    run.last_sent_seq = 0;
    run.highest_answered_seq = 0;
    run.highest_sampled_seq = 0;

    for (;;) {
        if (int{run.last_sent_seq} - int{run.highest_answered_seq} > max_unanswered)
            return status_peer_silent;
        // A peer that answers, but never with a usable sample, gets no
        // more probes than one that does not answer at all.
        if (int{run.last_sent_seq} - int{run.highest_sampled_seq} > max_unanswered)
            return status_no_usable_reply;
        ++run.last_sent_seq;
        store_host16(request, icmp_field::sequence, run.last_sent_seq);
        store_host16(request, icmp_field::checksum, 0);
        // The probe clock is read before the wall clock here and after it on
        // receipt, so that the time it measures is never the shorter one.
        run.probe_sent_us[run.last_sent_seq] = run.read_probe_clock();
        timeval sent{};
        run.read_wall_clock(&sent);
        store_be32(request, icmp_field::originate, static_cast<std::uint32_t>(ms_of_day(sent)));
        store_host16(request, icmp_field::checksum, internet_checksum(request));
        if (sendto(raw_socket, request.data(), request.size(), 0,
                   reinterpret_cast<const sockaddr*>(&peer), sizeof peer) < 0)
            return status_send_failed;

        // Each wait has its deadline fixed when it begins: datagrams that
        // are not samples use up the time left and never extend it. Only
        // the first min_samples samples start a fresh wait, so that a peer
        // repeating its replies cannot keep the run going for ever: once
        // there are that many, the wait that is running is the last.
        std::int64_t deadline_us = monotonic_us() + wait_time_ms(run) * std::int64_t{1000};
        for (;;) {
            const std::int64_t left_us = deadline_us - monotonic_us();
            pollfd p{raw_socket, POLLIN, 0};
            if (left_us <= 0 || poll(&p, 1, static_cast<int>((left_us + 999) / 1000)) <= 0) {
                if (minima.count >= min_samples) {
                    run.delta_ms =
                        clamp_to_i32((minima.least_forward_ms - minima.least_backward_ms) / 2);
                    return status_ok;
                }
                break;
            }
            timeval received{};
            run.read_wall_clock(&received);
            receive_instant at;
            at.ms_of_day = ms_of_day(received);
            at.probe_clock_us = run.read_probe_clock();
            const ssize_t n = recv(raw_socket, buffer.data(), buffer.size(), 0);
            if (n < 0)
                return status_error;

            const reply_verdict v = judge(
                run, std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), at);
            if (v.kind == verdict_kind::ignore)
                continue;
            if (v.seq > run.highest_answered_seq)
                run.highest_answered_seq = v.seq;
            if (v.kind == verdict_kind::answered_only)
                continue;
            if (v.kind == verdict_kind::finish)
                return v.status;

            const std::int64_t offset = fold_sample(run, v, minima);
            if (run.settings.terminal_mode) {
                std::fputc('.', stdout);
                std::fflush(stdout);
            }
            if (v.round_trip_ms == 0) {
                run.delta_ms = clamp_to_i32(offset);
                return status_ok;
            }
            if (minima.count <= min_samples)
                deadline_us = monotonic_us() + wait_time_ms(run) * std::int64_t{1000};
        }
    }
}

}  // namespace skewprobe
