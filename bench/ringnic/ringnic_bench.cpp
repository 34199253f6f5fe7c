// Per-frame cost of the core: received and transmitted frames, one per
// interrupt, through the test board and the chip model.
//
//   ringnic_bench rx|tx FRAMES LENGTH
//
// prints the chip's register accesses per frame (and how many of them are
// pausing ones, each of which costs a second I/O instruction on x86) and the
// wall time per frame. The frame work itself happens in bench_rx_frame and
// bench_tx_frame so that callgrind can count just those.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "test_board.h"

using namespace ringnic;
using namespace ringnic::model;

namespace {
TestBoard* board;
std::vector<u8> frame;
}  // namespace

extern "C" __attribute__((noinline)) void bench_rx_frame()
{
    board->chip().receive(frame);
    hosted::run_handler_now(test_irq);
}

extern "C" __attribute__((noinline)) void bench_tx_frame()
{
    board->send(frame);
    board->chip().complete_tx(0x01);
    hosted::run_handler_now(test_irq);
}

int main(int argc, char** argv)
{
    if (argc != 4 || (std::strcmp(argv[1], "rx") != 0 && std::strcmp(argv[1], "tx") != 0)) {
        std::fprintf(stderr, "usage: ringnic_bench rx|tx FRAMES LENGTH\n");
        return 2;
    }
    const bool rx = std::strcmp(argv[1], "rx") == 0;
    const long frames = std::strtol(argv[2], nullptr, 10);
    const long length = std::strtol(argv[3], nullptr, 10);
    if (frames <= 0 || length < 60 || length > 1514) {
        std::fprintf(stderr, "ringnic_bench: FRAMES > 0, LENGTH 60..1514\n");
        return 2;
    }
    TestBoard b;
    board = &b;
    frame = frame_to_us(static_cast<std::size_t>(length), 1);
    b.open();
    hosted::trace().clear();
    hosted::log().clear();

    const std::uint64_t before = b.chip().reads() + b.chip().writes();
    const auto t0 = std::chrono::steady_clock::now();
    std::uint64_t pausing = 0;
    for (long i = 0; i < frames; ++i) {
        rx ? bench_rx_frame() : bench_tx_frame();
        for (const auto& a : hosted::trace()) {
            pausing += a.pausing ? 1 : 0;
        }
        hosted::trace().clear();
        hosted::received().clear();
    }
    const auto t1 = std::chrono::steady_clock::now();
    const std::uint64_t accesses = b.chip().reads() + b.chip().writes() - before;

    const auto& st = b.ei().counters;
    const unsigned long done = rx ? st.rx_packets : st.tx_packets;
    if (done != static_cast<unsigned long>(frames) || !hosted::violations().empty() ||
        !hosted::log().empty()) {
        std::fprintf(stderr, "ringnic_bench: run went wrong (%lu of %ld frames)\n", done, frames);
        return 1;
    }
    const double n = static_cast<double>(frames);
    std::printf(
        "%s %ld-byte frames: %.2f port accesses per frame (%.2f pausing), %.0f ns per frame\n",
        rx ? "receive" : "transmit", length, static_cast<double>(accesses) / n,
        static_cast<double>(pausing) / n,
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) /
            n);
    return 0;
}
