// What both measuring routines share: the result codes, the judging of a
// reply against the probes sent, the folding of samples into the run's
// measurement state, and the probe loop itself.
#pragma once

#include "state.hpp"
#include "wire.hpp"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace skewprobe {

// How a measurement ended; the values are those callers have always seen.
enum class measure_status : int {
    status_ok = 0,
    status_error = -1,  // the error of the failed call is in errno
    status_send_failed = 2,
    status_nonstandard_stamp = 3,
    status_no_usable_reply = 4,
    status_wrong_timestamps = 5,  // the option came back with a slot unstamped
    status_peer_silent = 2147483647,
};
using enum measure_status;

constexpr std::size_t receive_buffer_size = 1024;
constexpr int min_samples = 50;
constexpr int max_unanswered = 10;
// Stamps count in whole milliseconds: two of them may differ by almost 1 ms
// more than the time that really passed between them.
constexpr std::int64_t stamp_resolution_us = 1000;
// The most datagrams thrown away before the first probe: more than a
// receive queue of the system's default size holds.
constexpr int drain_limit = 1024;

// Folds one round trip into the run's smoothed_rtt_ms and rtt_deviation_ms.
void smooth_round_trip(run_state& run, std::int64_t round_trip_ms);
// Saturates a 64-bit result into the 32-bit state.
std::int32_t clamp_to_i32(std::int64_t v);

// What a routine makes of one received datagram: not ours at all; an
// answer to a probe that gives no sample; a sample; the end of the run.
enum class verdict_kind { ignore, answered_only, sample, finish };

struct reply_verdict {
    verdict_kind kind = verdict_kind::ignore;
    std::uint16_t seq = 0;              // for every kind but ignore
    measure_status status = status_ok;  // finish
    std::int64_t round_trip_ms = 0;     // sample
    std::int64_t forward_ms = 0;        // sample, before the one-day correction
    std::int64_t backward_ms = 0;       // sample, before the one-day correction
};

// The instants at which a datagram was received: milliseconds of day by the
// wall clock, and the probe clock.
struct receive_instant {
    std::int64_t ms_of_day = 0;
    std::int64_t probe_clock_us = 0;
};

// Judges one datagram as the raw socket gave it (starting with the IPv4
// header), against the probes this run has sent.
using reply_judge = reply_verdict (*)(const run_state& run, std::span<const std::uint8_t> datagram,
                                      const receive_instant& at);

// Whether seq is the number of a probe this run sent.
bool probe_was_sent(const run_state& run, std::uint16_t seq);
// Sets the kind of the verdict for a reply to probe v.seq with the round
// trip v.round_trip_ms: a sample, or only an answer when the round trip is
// negative or longer than the time that really passed since that probe left.
void judge_round_trip(const run_state& run, reply_verdict& v, const receive_instant& at);

// The minima of the samples taken so far in one call.
struct sample_minima {
    int count = 0;
    std::int64_t least_forward_ms = unset_ms;
    std::int64_t least_backward_ms = unset_ms;
    std::int64_t least_sum_ms = unset_ms;
};
// Folds one sample into the smoothing, the minima and the run's measurement
// state and returns its offset, (forward - backward) / 2 after the one-day
// correction.
std::int64_t fold_sample(run_state& run, const reply_verdict& v, sample_minima& m);

// The probe loop shared by both methods: drains the socket, sends probes of
// the given ICMP type and lets judge read the replies.
measure_status run_probe_loop(run_state& run, const sockaddr_in& peer, std::uint8_t probe_type,
                              reply_judge judge);

}  // namespace skewprobe
