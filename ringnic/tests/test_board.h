// A test board: a shared-memory board built on the chip model. Its record
// embeds the core's ei_nic_state first and keeps its own fields after it;
// the four board operations work on the model's packet memory.
#pragma once

#include <functional>
#include <memory>

#include "chip_model.h"
#include "ns8390.h"

namespace ringnic::model {

struct board_record {
    ei_nic_state ei;  // first: the core reaches it through priv
    ChipModel* chip;
    int resets;
    u8 media_at_reset;
    std::function<void()>* during_tx_copy;  // test hook, run inside write_tx_frame
    std::function<void()>* during_rx_copy;  // test hook, run inside read_rx_frame
    int tx_copies;                          // write_tx_frame calls
    const unsigned char* last_tx_buf;       // what the last one was given
    int last_tx_count;
};

constexpr unsigned long test_base = 0x300;
constexpr unsigned int test_irq = 5;
constexpr u8 test_tx_first = 0x40;
constexpr u8 test_ring_first = 0x4C;
constexpr u8 test_ring_end = 0x80;
inline const u8 test_station[6] = {0x00, 0x00, 0xC0, 0x12, 0x34, 0x56};

// One board with its model and device, attached to the hosted kernel (which
// is reset). The device is set up but not opened.
class TestBoard {
public:
    TestBoard();
    ~TestBoard();
    TestBoard(const TestBoard&) = delete;
    TestBoard& operator=(const TestBoard&) = delete;

    // Marks the device running and calls ei_open, as the stack's open does.
    void open();
    void close();

    net_device* dev() { return dev_; }
    ei_nic_state& ei() { return rec()->ei; }
    board_record* rec() { return static_cast<board_record*>(dev_->priv); }
    ChipModel& chip() { return *chip_; }

    // Sends a frame through hard_start_xmit; returns its result.
    int send(const std::vector<u8>& frame);
    // A socket buffer holding the frame, as the stack hands it over.
    static sk_buff* make_skb(const std::vector<u8>& frame);

    std::function<void()> during_tx_copy;
    std::function<void()> during_rx_copy;

private:
    std::unique_ptr<ChipModel> chip_;
    net_device* dev_ = nullptr;
};

// Frame to our station from a fixed peer, with the given payload length.
std::vector<u8> frame_to_us(std::size_t length, u8 seed);

}  // namespace ringnic::model
