// Cost of deciding about one received message: an answer, and a message
// that answers nothing (the common case on a busy source address).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "reply.hpp"
#include "settings.hpp"
#include "state.hpp"

using namespace hopscan6;

namespace {

std::vector<std::uint8_t> answer(std::uint32_t seq)
{
    std::vector<std::uint8_t> m(72, 0);
    m[0] = 3;
    m[8] = 0x60;
    m[14] = 17;
    std::uint32_t id = htonl(state.probe_id), s = htonl(seq);
    std::memcpy(&m[56], &id, 4);
    std::memcpy(&m[60], &s, 4);
    return m;
}

void match_answer(benchmark::State& st)
{
    state.probe_id = 1234;
    auto msg = answer(7);
    timeval sent{};
    std::uint32_t seq = 0;
    awaited_probes awaited = awaited_probes::only(7);
    for (auto _ : st)
        benchmark::DoNotOptimize(match_reply(msg, awaited, seq, sent));
}
BENCHMARK(match_answer);

void match_other(benchmark::State& st)
{
    state.probe_id = 1234;
    auto msg = answer(6);
    timeval sent{};
    std::uint32_t seq = 0;
    awaited_probes awaited = awaited_probes::only(7);
    for (auto _ : st)
        benchmark::DoNotOptimize(match_reply(msg, awaited, seq, sent));
}
BENCHMARK(match_other);

}  // namespace

BENCHMARK_MAIN();
