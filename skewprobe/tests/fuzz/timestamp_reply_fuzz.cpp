// The judging of a received datagram by the Timestamp exchange, against the
// probe state of a run, and the fold of every sample it yields.
#include "probe_run.hpp"
#include "timestamp_exchange.hpp"

using namespace skewprobe;
using namespace skewprobe::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // On the heap: the record holds a probe time per sequence number.
    const auto fresh = std::make_unique<probe_run>();
    probe_run& run = *fresh;
    if (!set_up({data, size}, run))
        return 0;
    sample_minima minima;
    std::span<const std::uint8_t> d;
    while (next_datagram(run, d)) {
        const reply_verdict v = judge_timestamp_reply(run.state, d, run.at);
        check_verdict(d, v, run, minima);
        if (v.kind != verdict_kind::ignore) {
            const std::size_t icmp = 4U * (d[0] & 0x0FU);
            require(d.size() >= icmp + 20 && d[icmp] == icmp_timestamp_reply,
                    "a whole Timestamp Reply");
            require(load_host16(d, icmp + 4) == fuzz_ident, "our identifier");
        }
        if (v.kind == verdict_kind::finish)
            require(v.status == status_nonstandard_stamp, "only a non-standard stamp ends the run");
        if (v.kind == verdict_kind::sample) {
            // Both legs come from one stamp, so the corrected pair adds up
            // to the round trip itself.
            require(run.state.least_rtt_ms >= 0 && run.state.least_rtt_ms <= v.round_trip_ms,
                    "a least round trip that was seen");
        }
        advance(run);
    }
    return 0;
}
