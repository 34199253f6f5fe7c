/*
 * Builds a simulated shared-memory network board that lets the driver core run against a chip
 * model. The constructor attaches the model to the hosted kernel and fills a record with four
 * board operations, which the core then calls through that record. Frames cross between socket
 * buffers and the model's packet memory, addressed as 256-byte pages. Misuse by the core is noted
 * in a shared violation list rather than thrown, and the fixture checks that list when a test
 * ends. A board must be constructed before it is opened, and its interrupt handler is released
 * before the chip is detached.
 */
#include "test_board.h"

#include <array>
#include <cstring>
#include <string>

namespace ringnic::model {

namespace {

board_record* board_of(net_device* dev)
{
    return static_cast<board_record*>(dev->priv);
}

// The core calls the board only while it holds the chip.
void check_held(const char* op)
{
    // One of three states is enough to count as holding the chip: local interrupts off, the
    // board's line disabled, or running inside an interrupt. A violation is recorded when none of
    // them applies.
    if (hosted::local_irqs_enabled() && hosted::line_disable_depth(test_irq) == 0 &&
        !hosted::in_interrupt()) {
        hosted::violations().push_back(std::string(op) + " called with the chip not held");
    }
}

void board_reset(net_device* dev)
{
    check_held("board_reset");
    board_record* b = board_of(dev);
    b->resets++;
    // The port is saved at the moment of reset, so a test can tell whether the core changed it
    // before resetting or after.
    b->media_at_reset = b->ei.media_port;
    b->chip->power_on_reset();
}

void read_ring_header(net_device* dev, ei_ring_header* hdr, int ring_page)
{
    check_held("read_ring_header");
    const auto& mem = board_of(dev)->chip->memory();
    // A page number is the high byte of the address, so page 0x4C starts at 0x4C00.
    const std::size_t at = static_cast<std::size_t>(ring_page & 0xFF) * 256;
    hdr->rx_status = mem[at];
    hdr->next_page = mem[at + 1];
    // The count is stored low byte first: 0x40 followed by 0x00 gives 64.
    hdr->byte_count = static_cast<u16>(mem[at + 2] | (mem[at + 3] << 8));
}

void write_tx_frame(net_device* dev, int count, const unsigned char* buf, int start_page)
{
    check_held("write_tx_frame");
    board_record* b = board_of(dev);
    auto& mem = b->chip->memory();
    const std::size_t at = static_cast<std::size_t>(start_page & 0xFF) * 256;
    // The negative test comes first because the cast would turn a negative count into a huge size.
    if (count < 0 || at + static_cast<std::size_t>(count) > mem.size()) {
        hosted::violations().push_back("write_tx_frame past the end of board memory");
        return;
    }
    std::memcpy(mem.data() + at, buf, static_cast<std::size_t>(count));
    b->tx_copies++;
    b->last_tx_buf = buf;
    b->last_tx_count = count;
    // The hook runs after the copy and its bookkeeping, so it sees this call already counted. An
    // empty function is skipped.
    if (b->during_tx_copy != nullptr && *b->during_tx_copy) {
        (*b->during_tx_copy)();
    }
}

void read_rx_frame(net_device* dev, int count, sk_buff* skb, int ring_offset)
{
    check_held("read_rx_frame");
    board_record* b = board_of(dev);
    const auto& mem = b->chip->memory();
    // The caller must already have extended the buffer with skb_put: the room is measured from
    // data to tail, not to end.
    if (count < 0 || skb->tail - skb->data < count || skb->tail > skb->end) {
        hosted::violations().push_back("read_rx_frame into a socket buffer without room");
        return;
    }
    const std::size_t end = static_cast<std::size_t>(b->ei.ring_end_page) * 256;
    const std::size_t first = static_cast<std::size_t>(b->ei.ring_first_page) * 256;
    std::size_t at = static_cast<std::size_t>(ring_offset);
    for (int i = 0; i < count; ++i) {
        // The test precedes each read, so a frame ending exactly at the ring's end does not wrap.
        // With the test ring, offset 0x8000 becomes 0x4C00.
        if (at >= end) {
            at = first;  // the frame continues at the ring's start
        }
        skb->data[i] = mem[at++];
    }
    if (b->during_rx_copy != nullptr && *b->during_rx_copy) {
        (*b->during_rx_copy)();
    }
}

int board_setup(net_device* dev)
{
    return ethdev_init(dev);
}

}  // namespace

TestBoard::TestBoard() : chip_(std::make_unique<ChipModel>())
{
    hosted::reset();
    hosted::attach_chip(test_base, test_irq, chip_.get());
    dev_ = alloc_netdev(static_cast<int>(sizeof(board_record)), "eth%d", board_setup);
    dev_->base_addr = test_base;
    dev_->irq = test_irq;
    std::memcpy(dev_->dev_addr, test_station, 6);
    board_record* b = rec();
    b->chip = chip_.get();
    // The record points at the members themselves, so a hook assigned later takes effect at once.
    // This also ties the record to this object's address.
    b->during_tx_copy = &during_tx_copy;
    b->during_rx_copy = &during_rx_copy;
    b->ei.board_name = "testboard";
    b->ei.board_reset = board_reset;
    b->ei.read_ring_header = read_ring_header;
    b->ei.write_tx_frame = write_tx_frame;
    b->ei.read_rx_frame = read_rx_frame;
    b->ei.tx_first_page = test_tx_first;
    b->ei.ring_first_page = test_ring_first;
    b->ei.ring_end_page = test_ring_end;
    // The handler is registered last, once the record it works on is complete.
    request_irq(test_irq, ei_interrupt, 0, "testboard", dev_);
}

// The handler goes first, while device and chip still exist. The chip model outlives this body, as
// its owner is a member.
TestBoard::~TestBoard()
{
    free_irq(test_irq, dev_);
    hosted::attach_chip(0, 0, nullptr);
    hosted::free_netdev(dev_);
}

void TestBoard::open()
{
    hosted::set_running(dev_, true);
    ei_open(dev_);
}

void TestBoard::close()
{
    ei_close(dev_);
    hosted::set_running(dev_, false);
}

sk_buff* TestBoard::make_skb(const std::vector<u8>& frame)
{
    sk_buff* skb = alloc_skb(static_cast<unsigned>(frame.size()) + 16, GFP_ATOMIC);
    skb_reserve(skb, 16);
    std::memcpy(skb_put(skb, static_cast<unsigned>(frame.size())), frame.data(), frame.size());
    return skb;
}

int TestBoard::send(const std::vector<u8>& frame)
{
    sk_buff* skb = make_skb(frame);
    const int result = dev_->hard_start_xmit(skb, dev_);
    if (result != 0) {
        // On success the core owns the buffer, and freeing it here would be a double free.
        dev_kfree_skb(skb);  // refused: still ours
    }
    return result;
}

std::vector<u8> frame_to_us(std::size_t length, u8 seed)
{
    // Our station, a fixed peer and IPv4, as far as the length reaches.
    const std::array<u8, 14> header = {test_station[0],
                                       test_station[1],
                                       test_station[2],
                                       test_station[3],
                                       test_station[4],
                                       test_station[5],
                                       0x02,
                                       0x11,
                                       0x22,
                                       0x33,
                                       0x44,
                                       0x55,
                                       0x08,
                                       0x00};
    std::vector<u8> f(length);
    for (std::size_t i = 0; i < length; ++i) {
        // The length covers the 14 header bytes too, and a shorter one cuts the header. From there
        // on bytes depend on the index: seed 9 gives 9 + 14 * 7 = 107 at index 14, so shifted data
        // shows up.
        f[i] = i < header.size() ? header[i] : static_cast<u8>(seed + i * 7);
    }
    return f;
}

}  // namespace ringnic::model
