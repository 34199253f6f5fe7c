// What both fuzz targets share: the probe state that a real run would have
// when a datagram arrives, set up from the head of the input, and the
// datagrams that follow it, each judged as the raw socket delivered it.
//
// Input: byte 0 the number of probes sent (1 to 255), bytes 1-2 the time
// between two probes in ms, bytes 3-4 how long after the last probe the
// first datagram arrives in ms, bytes 5-8 the wall clock's milliseconds of
// day when the first probe left, byte 9 the option length for the option
// target (even: 36, odd: 28). Then datagrams, each a 2-byte length (big
// endian, at most the 1024 bytes of the receive buffer) and its bytes; each
// arrives 1 ms after the one before.
#pragma once

#include "measurement.hpp"
#include "state.hpp"
#include "wire.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

namespace skewprobe::fuzzing {

constexpr std::size_t head_size = 10;
constexpr std::uint16_t fuzz_ident = 0x4a97;
constexpr std::int64_t first_probe_us = 1000000000;

struct probe_run {
    run_state state;  // a fresh one for each input
    std::span<const std::uint8_t> datagrams;
    receive_instant at;
    std::int64_t spacing_ms = 0;
    int option = 0;
};

// Our own sum over the ICMP message, to check the code's against.
inline bool reference_checksum_ok(std::span<const std::uint8_t> m)
{
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < m.size(); i += 2)
        sum += std::uint64_t{m[i]} << 8 | (i + 1 < m.size() ? m[i + 1] : 0);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return sum == 0xFFFF;
}

inline bool set_up(std::span<const std::uint8_t> in, probe_run& run)
{
    if (in.size() < head_size)
        return false;
    const int probes = in[0] == 0 ? 1 : in[0];
    run.spacing_ms = (in[1] << 8) | in[2];
    const std::int64_t delay_ms = (in[3] << 8) | in[4];
    const std::int64_t first_wall_ms = load_be32(in, 5) % ms_per_day;
    run.option = in[9] % 2 == 0 ? 36 : 28;

    run.state.settings.probe_ident = 0x10000 | fuzz_ident;
    run.state.settings.option_length = run.option;
    run.state.last_sent_seq = static_cast<std::uint16_t>(probes);
    for (int k = 1; k <= probes; ++k)
        run.state.probe_sent_us[static_cast<std::size_t>(k)] =
            first_probe_us + (k - 1) * run.spacing_ms * 1000;
    const std::int64_t since_first_ms = (probes - 1) * run.spacing_ms + delay_ms;
    run.at.ms_of_day = (first_wall_ms + since_first_ms) % ms_per_day;
    run.at.probe_clock_us = first_probe_us + since_first_ms * 1000;
    run.datagrams = in.subspan(head_size);
    return true;
}

// The next datagram, or false at the end of the input.
inline bool next_datagram(probe_run& run, std::span<const std::uint8_t>& d)
{
    if (run.datagrams.size() < 2)
        return false;
    std::size_t n = (std::size_t{run.datagrams[0]} << 8) | run.datagrams[1];
    if (n > receive_buffer_size)
        n = receive_buffer_size;
    run.datagrams = run.datagrams.subspan(2);
    if (n > run.datagrams.size())
        n = run.datagrams.size();
    d = run.datagrams.first(n);
    run.datagrams = run.datagrams.subspan(n);
    return true;
}

inline void advance(probe_run& run)
{
    run.at.ms_of_day = (run.at.ms_of_day + 1) % ms_per_day;
    run.at.probe_clock_us += 1000;
}

// Written to the real standard error: the option target sends the stream
// stderr elsewhere.
inline void require(bool invariant, const char* what)
{
    if (!invariant) {
        constexpr char prefix[] = "invariant broken: ";
        (void)!write(STDERR_FILENO, prefix, sizeof prefix - 1);
        (void)!write(STDERR_FILENO, what, std::strlen(what));
        (void)!write(STDERR_FILENO, "\n", 1);
        std::abort();
    }
}

// What holds for every verdict of either exchange, and for the fold of
// every sample into the measurement state.
inline void check_verdict(std::span<const std::uint8_t> d, const reply_verdict& v, probe_run& run,
                          sample_minima& minima)
{
    require(v.kind == verdict_kind::ignore || v.kind == verdict_kind::answered_only ||
                v.kind == verdict_kind::sample || v.kind == verdict_kind::finish,
            "a known verdict");
    if (v.kind == verdict_kind::ignore)
        return;
    require(v.seq >= 1 && v.seq <= run.state.last_sent_seq, "answers a probe that was sent");
    const std::size_t header = 4U * (d[0] & 0x0FU);
    require(header >= 20 && header <= d.size(), "the ICMP message starts inside the datagram");
    require(reference_checksum_ok(d.subspan(header)), "the ICMP checksum is correct");
    if (v.kind == verdict_kind::finish) {
        require(v.status == status_nonstandard_stamp || v.status == status_wrong_timestamps,
                "a finishing status");
        return;
    }
    if (v.kind != verdict_kind::sample)
        return;
    const std::int64_t passed_us = run.at.probe_clock_us - run.state.probe_sent_us[v.seq];
    require(v.round_trip_ms >= 0 && v.round_trip_ms * 1000 <= passed_us + stamp_resolution_us,
            "a round trip that could have happened");
    require(v.forward_ms > -2 * ms_per_day && v.forward_ms < 2 * ms_per_day &&
                v.backward_ms > -2 * ms_per_day && v.backward_ms < 2 * ms_per_day,
            "legs of stamps within a day");
    const std::int32_t smoothed_before = run.state.smoothed_rtt_ms;
    const std::int64_t offset = fold_sample(run.state, v, minima);
    const std::int64_t lo = v.round_trip_ms < smoothed_before ? v.round_trip_ms : smoothed_before;
    const std::int64_t hi = v.round_trip_ms < smoothed_before ? smoothed_before : v.round_trip_ms;
    require(run.state.smoothed_rtt_ms >= lo && run.state.smoothed_rtt_ms <= hi,
            "the smoothed round trip between old and new");
    require(run.state.rtt_deviation_ms >= 0, "a deviation that is not negative");
    require(offset >= -ms_per_day && offset <= ms_per_day, "an offset within a day");
}

}  // namespace skewprobe::fuzzing
