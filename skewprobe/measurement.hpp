// What both measuring routines share: the measurement state, the result
// codes, the time base, the checksum and the probe loop itself.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace skewprobe {

enum measure_status : int {
    status_ok = 0,
    status_error = -1,
    status_send_failed = 2,
    status_nonstandard_stamp = 3,
    status_peer_silent = 2147483647,
};

constexpr std::int32_t unset_ms = 2147483647;
constexpr std::int64_t ms_per_day = 86400000;
constexpr std::int64_t half_day_ms = 43200000;
constexpr std::size_t probe_size = 20;
constexpr std::size_t receive_buffer_size = 1024;
constexpr int min_samples = 50;
constexpr int max_unanswered = 10;
constexpr std::uint32_t nonstandard_bit = 0x80000000U;

// ICMP message types.
constexpr std::uint8_t icmp_echo_reply = 0;
constexpr std::uint8_t icmp_echo = 8;
constexpr std::uint8_t icmp_timestamp = 13;
constexpr std::uint8_t icmp_timestamp_reply = 14;

// Carried over from sample to sample and from call to call.
extern std::int32_t smoothed_rtt_ms;
extern std::int32_t rtt_deviation_ms;
// Set afresh by each measuring call.
extern std::int32_t least_rtt_ms;
extern std::int32_t delta_ms;
extern std::int32_t least_rtt_delta_ms;
extern std::uint16_t last_sent_seq;
extern std::uint16_t highest_answered_seq;

// How the wall clock is read; tests put a scripted clock here.
using clock_reader = int (*)(timeval*);
extern clock_reader read_wall_clock;

std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes);
std::int32_t ms_of_day(const timeval& tv);

// One correction by a whole day towards the range [-12 h, +12 h).
std::int64_t into_one_day(std::int64_t difference_ms);
// Folds one round trip into smoothed_rtt_ms and rtt_deviation_ms.
void smooth_round_trip(std::int64_t round_trip_ms);
// Saturates a 64-bit result into the 32-bit state.
std::int32_t clamp_to_i32(std::int64_t v);

// What a routine makes of one received datagram.
struct reply_verdict {
    enum kind_t { ignore, answered_only, sample, finish } kind = ignore;
    std::uint16_t seq = 0;            // for every kind but ignore
    int status = status_ok;           // finish
    std::int64_t round_trip_ms = 0;   // sample
    std::int64_t forward_ms = 0;      // sample, before the one-day correction
    std::int64_t backward_ms = 0;     // sample, before the one-day correction
};

// Judges one datagram as the raw socket gave it (starting with the IPv4
// header); receive_ms is the local receive instant in milliseconds of day.
using reply_judge = reply_verdict (*)(std::span<const std::uint8_t> datagram, std::int64_t receive_ms);

// The probe loop shared by both methods: drains the socket, sends probes of
// the given ICMP type and lets judge read the replies.
int run_probe_loop(const sockaddr_in& peer, std::uint8_t probe_type, reply_judge judge);

// Where the ICMP header starts in a received datagram: after the IPv4
// header, whose length is in the low 4 bits of the first byte, in words.
std::size_t icmp_offset(std::span<const std::uint8_t> datagram);

}  // namespace skewprobe
