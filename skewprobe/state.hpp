// The one record of a run: its settings, the measurement state that the
// measuring routines carry from probe to probe and from call to call, and
// the clocks they read. main() holds it; every routine that needs a part of
// it is handed the record.
#pragma once

#include "settings.hpp"

#include <sys/time.h>
#include <time.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace skewprobe {

constexpr std::int32_t unset_ms = 2147483647;
constexpr std::size_t sequence_space = 65536;

// How the wall clock is read; tests put a scripted clock here.
using clock_reader = int (*)(timeval*);
inline int read_system_wall_clock(timeval* tv)
{
    return gettimeofday(tv, nullptr);
}

// The monotonic clock that times each probe's round trip, in microseconds;
// tests put a clock here that moves with their scripted wall clock. The
// waits themselves always run on the system's monotonic clock.
using probe_clock_reader = std::int64_t (*)();
inline std::int64_t monotonic_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

struct run_state {
    run_settings settings;

    // Carried over from sample to sample and from call to call.
    std::int32_t smoothed_rtt_ms = 1000;
    std::int32_t rtt_deviation_ms = 0;
    // Set afresh by each measuring call.
    std::int32_t least_rtt_ms = unset_ms;
    std::int32_t delta_ms = unset_ms;
    std::int32_t least_rtt_delta_ms = unset_ms;
    std::uint16_t last_sent_seq = 0;
    std::uint16_t highest_answered_seq = 0;
    // Highest sequence number that gave a usable sample.
    std::uint16_t highest_sampled_seq = 0;
    // When each probe left, by the probe clock, indexed by its sequence number.
    std::array<std::int64_t, sequence_space> probe_sent_us{};

    clock_reader read_wall_clock = read_system_wall_clock;
    probe_clock_reader read_probe_clock = monotonic_us;
};

}  // namespace skewprobe
