// The core at work on the chip model: open, traffic both ways, a ring
// overflow and a transmit timeout, then the statistics and the kernel log.
#include <cstdio>

#include "test_board.h"

using namespace ringnic;
using namespace ringnic::model;

namespace {

// Reads up to f[13], so the frame must hold at least a 14-byte Ethernet header.
void show_frame(const char* what, const std::vector<u8>& f)
{
    std::printf("  %s %4zu bytes  dst %02x:%02x:%02x:%02x:%02x:%02x  type %02x%02x\n", what,
                f.size(), f[0], f[1], f[2], f[3], f[4], f[5], f[12], f[13]);
}

}  // namespace

// The exit status is 1 if a concurrency breach was recorded; the other printed figures are for
// reading and don't affect it.
int main()
{
    TestBoard board;
    hosted::set_auto_delivery(true);  // interrupts arrive as soon as the masks allow
    net_device* dev = board.dev();
    ChipModel& chip = board.chip();

    board.open();
    std::printf("%s opened: chip %s, IMR %#04x, RCR %#04x, ring pages %#04x-%#04x, tx at %#04x\n",
                dev->name, chip.started() ? "started" : "stopped", chip.imr(), chip.rcr(),
                chip.pstart(), chip.pstop() - 1, board.ei().tx_first_page);

    std::printf("\nsending three frames (the chip completes each):\n");
    for (std::size_t len : {std::size_t{42}, std::size_t{200}, std::size_t{1514}}) {
        std::vector<u8> f = frame_to_us(len, static_cast<u8>(len));
        const u8 peer[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        std::copy(peer, peer + 6, f.begin());
        board.send(f);
        // Prints the model's recorded copy, so the length shown is what TBCR held when sending
        // began, not f.size().
        show_frame("sent    ", chip.sent().back().bytes);
        // The model does not finish a transmission by itself; without this it would still be
        // sending when the next frame comes.
        chip.complete_tx(0x01);
        hosted::deliver_interrupts();
    }

    std::printf("\nthe peer sends frames (one to another host, one with a CRC error):\n");
    chip.receive(frame_to_us(64, 1));
    std::vector<u8> bcast = frame_to_us(300, 2);
    std::fill(bcast.begin(), bcast.begin() + 6, 0xFF);
    chip.receive(bcast);
    std::vector<u8> other = frame_to_us(100, 3);
    // One changed address byte is enough to fail the PAR comparison, so without PRO the model
    // filters this frame and stores nothing.
    other[5] = 0x99;
    chip.receive(other);
    chip.receive_bad(ChipModel::WireError::crc);
    chip.receive(frame_to_us(1514, 4));
    hosted::deliver_interrupts();
    for (const auto& f : hosted::received()) {
        show_frame("received", f.bytes);
    }
    // Emptied so that the size printed after the burst counts only the burst's frames.
    hosted::received().clear();

    std::printf(
        "\na burst of 12 full-size frames while interrupts are held off (ring overflow):\n");
    int stored = 0;
    unsigned long flags;
    local_irq_save(flags);
    // Each frame takes six ring pages. After the first overflow OVW stays set, as no handler runs
    // to acknowledge it, so the remaining frames count as missed and stored stops growing.
    for (int i = 0; i < 12; ++i) {
        stored += chip.receive(frame_to_us(1514, static_cast<u8>(i))) == RxOutcome::stored ? 1 : 0;
    }
    local_irq_restore(flags);  // the interrupt comes in here
    std::printf("  the chip stored %d, the core handed %zu to the stack\n", stored,
                hosted::received().size());

    dev->get_stats(dev);  // harvest the chip's tallies before the reset below clears them

    std::printf("\na transmission that never completes, then the watchdog:\n");
    // No complete_tx follows, so the transmission is still under way when tx_timeout is called.
    board.send(frame_to_us(100, 9));
    // Time is moved on by hand and the watchdog hook called directly.
    jiffies = jiffies + 25;
    dev->tx_timeout(dev);
    std::printf("  board reset %d time(s), chip %s again\n", board.rec()->resets,
                chip.started() ? "started" : "stopped");

    const net_device_stats& s = *dev->get_stats(dev);
    std::printf("\nstatistics of %s:\n", dev->name);
    std::printf("  rx_packets %lu  rx_bytes %lu  multicast %lu  rx_over_errors %lu\n", s.rx_packets,
                s.rx_bytes, s.multicast, s.rx_over_errors);
    std::printf("  rx_crc_errors %lu  rx_missed_errors %lu  rx_errors %lu  rx_dropped %lu\n",
                s.rx_crc_errors, s.rx_missed_errors, s.rx_errors, s.rx_dropped);
    std::printf("  tx_packets %lu  tx_bytes %lu  tx_errors %lu  collisions %lu\n", s.tx_packets,
                s.tx_bytes, s.tx_errors, s.collisions);

    board.close();
    std::printf("\nkernel log:\n");
    for (const auto& line : hosted::log()) {
        // No newline in the format: the logged text brings its own.
        std::printf("  %s%s", line.level.c_str(), line.text.c_str());
    }
    std::printf("\nconcurrency rule breaches: %zu\n", hosted::violations().size());
    return hosted::violations().empty() ? 0 : 1;
}
