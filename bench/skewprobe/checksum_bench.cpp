// The Internet checksum over a probe (20 bytes) and over a full receive
// buffer (1024 bytes), at an even and an odd start address.
#include "measurement.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <numeric>

namespace {

void checksum(benchmark::State& state)
{
    std::array<std::uint8_t, 1025> data{};
    std::iota(data.begin(), data.end(), std::uint8_t{7});
    const auto length = static_cast<std::size_t>(state.range(0));
    const auto start = static_cast<std::size_t>(state.range(1));
    for (auto _ : state) {
        benchmark::DoNotOptimize(data.data());
        benchmark::DoNotOptimize(
            skewprobe::internet_checksum(std::span(data.data() + start, length)));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(checksum)
    ->ArgNames({"bytes", "offset"})
    ->Args({20, 0})
    ->Args({20, 1})
    ->Args({1024, 0})
    ->Args({1024, 1});

}  // namespace

BENCHMARK_MAIN();
