// The judging of a received datagram by the timestamp-option exchange, with
// the four-slot (-o) or the three-slot (-o1) option, against the probe
// state of a run, and the fold of every sample it yields.
#include "option_exchange.hpp"
#include "probe_run.hpp"

#include <cstdio>

using namespace skewprobe;
using namespace skewprobe::fuzzing;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The exchange's own diagnostics would drown the fuzzer's report;
    // libFuzzer and the sanitizers keep the real standard error.
    stderr = std::fopen("/dev/null", "w");
    return 0;
}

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
        const reply_verdict v = judge_echo_reply(run.state, d, run.at);
        check_verdict(d, v, run, minima);
        if (v.kind != verdict_kind::ignore) {
            const std::size_t icmp = 4U * (d[0] & 0x0FU);
            require(icmp > 23 && d[20] == timestamp_option_type && d[icmp] == icmp_echo_reply,
                    "an Echo Reply with the option first");
            require(load_host16(d, icmp + 4) == fuzz_ident, "our identifier");
        }
        advance(run);
    }
    return 0;
}
