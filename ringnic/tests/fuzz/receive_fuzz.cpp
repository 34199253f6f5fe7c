// The receive walker over a ring of arbitrary headers and bytes, through
// the interrupt handler, the test board and the chip model. Invariants:
// every header and frame read lies inside the ring, BNRY and the expected
// page stay inside it, every frame handed up has a sane length, and each
// interrupt ends within the handler's bounds.
//
// Input: ring first page, ring end page, BNRY's place, CURR's place, a
// flags byte, the expected page's place, then 4 header bytes for each ring
// page from the oldest frame's page on, then bytes for the pages' bodies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "test_board.h"

using namespace ringnic;
using namespace ringnic::model;

namespace {

constexpr int max_header_reads = 11 * 9;  // dispatch passes times frames per walk

struct Walk {
    TestBoard* board = nullptr;
    int first = 0;
    int end = 0;
    int header_reads = 0;
};

Walk walk;

bool in_ring_page(int page)
{
    return page >= walk.first && page < walk.end;
}

// One page behind a page of the ring: the ring's end page minus one, or the
// page before the oldest frame, ring_first_page - 1 included.
bool boundary_ok(u8 bnry)
{
    const int after = (bnry + 1) & 0xFF;
    return bnry == walk.end - 1 || in_ring_page(after);
}

void check_pointers()
{
    ChipModel& chip = walk.board->chip();
    if (!boundary_ok(chip.bnry()) || !in_ring_page(walk.board->ei().next_rx_page)) {
        std::abort();
    }
}

void checked_header(net_device* /*dev*/, ei_ring_header* hdr, int page)
{
    if (!in_ring_page(page) || ++walk.header_reads > max_header_reads) {
        std::abort();
    }
    check_pointers();
    const auto& mem = walk.board->chip().memory();
    const std::size_t at = static_cast<std::size_t>(page) * 256;
    hdr->rx_status = mem[at];
    hdr->next_page = mem[at + 1];
    hdr->byte_count = static_cast<u16>(mem[at + 2] | (mem[at + 3] << 8));
}

void checked_frame(net_device* /*dev*/, int count, sk_buff* skb, int ring_offset)
{
    const int ring_start = walk.first * 256;
    const int ring_stop = walk.end * 256;
    if (ring_offset < ring_start || ring_offset >= ring_stop || count < 60 || count > 1518 ||
        skb->tail - skb->data != count || skb->tail > skb->end) {
        std::abort();
    }
    const auto& mem = walk.board->chip().memory();
    int at = ring_offset;
    for (int i = 0; i < count; ++i) {
        if (at >= ring_stop) {
            at = ring_start;  // on from the ring's start, never past its end
        }
        skb->data[i] = mem[static_cast<std::size_t>(at++)];
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 6) {
        return 0;
    }
    int first = data[0];
    int end = data[1];
    if (first >= end) {
        first = test_ring_first;
        end = test_ring_end;
    }
    const int pages = end - first;
    const u8 flags = data[4];

    TestBoard board;
    walk = Walk{&board, first, end, 0};
    board.ei().ring_first_page = static_cast<u8>(first);
    board.ei().ring_end_page = static_cast<u8>(end);
    board.ei().read_ring_header = checked_header;
    board.ei().read_rx_frame = checked_frame;
    board.open();

    // The chip's pointers where the chip keeps them: CURR inside the ring,
    // BNRY one page behind a ring page or at the ring's last page.
    const int bnry = first - 1 + data[2] % (pages + 1);
    const int curr = first + data[3] % pages;
    board.chip().place_ring(static_cast<u8>(bnry), static_cast<u8>(curr));
    int oldest = bnry + 1 >= end ? first : bnry + 1;
    board.ei().next_rx_page =
        static_cast<u8>((flags & 0x08) != 0 ? first + data[5] % pages : oldest);

    // Headers for each page from the oldest on, then the bodies.
    auto& mem = board.chip().memory();
    std::size_t in = 6;
    for (int i = 0; i < pages && in + 4 <= size; ++i, in += 4) {
        const std::size_t at = static_cast<std::size_t>(first + (oldest - first + i) % pages) * 256;
        for (std::size_t k = 0; k < 4; ++k) {
            mem[at + k] = data[in + k];
        }
    }
    for (std::size_t at = static_cast<std::size_t>(oldest) * 256 + 4; in < size; ++in) {
        if (at >= static_cast<std::size_t>(end) * 256) {
            at = static_cast<std::size_t>(first) * 256 + 4;
        }
        mem[at] = data[in];
        at += (at + 1) % 256 == 0 ? 5 : 1;  // past the next page's header
    }

    hosted::fail_alloc_skb((flags >> 1) & 0x03);
    const int interrupts = 1 + ((flags >> 4) & 0x03);
    for (int i = 0; i < interrupts; ++i) {
        board.chip().raise((flags & 0x01) != 0 && i == 0 ? 0x10 : 0x01);  // OVW, or PRX
        walk.header_reads = 0;
        hosted::run_handler_now(test_irq);
        check_pointers();
        if (board.chip().isr() != 0 || !hosted::violations().empty()) {
            std::abort();
        }
    }

    const net_device_stats& st = board.ei().counters;
    if (st.rx_packets != hosted::received().size() || hosted::live_skbs() != 0) {
        std::abort();
    }
    for (const hosted::RxFrame& f : hosted::received()) {
        if (f.bytes.size() < 60 || f.bytes.size() > 1518) {
            std::abort();
        }
    }
    board.close();
    return 0;
}
