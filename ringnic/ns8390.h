// The NS8390 as the core programs it, and what a board driver shares with the
// core: the per-device record with its four board operations and the 4-byte
// header the chip puts in front of every frame in the receive ring.
#pragma once

#include "kernel/kernel.h"

namespace ringnic {

// Register offsets from the device's base_addr. CR selects the page; the core
// keeps page 0 selected except inside its own short page-1 sequences.
namespace reg {
constexpr unsigned CR = 0x00;
// page 0
constexpr unsigned PSTART = 0x01;  // w: first ring page
constexpr unsigned PSTOP = 0x02;   // w: page just past the ring
constexpr unsigned BNRY = 0x03;    // r/w: one page behind the oldest frame not taken
constexpr unsigned TSR = 0x04;     // r: transmit status
constexpr unsigned TPSR = 0x04;    // w: transmit page start
constexpr unsigned TBCR0 = 0x05;   // w: transmit byte count, low
constexpr unsigned TBCR1 = 0x06;   // w: transmit byte count, high
constexpr unsigned ISR = 0x07;     // r/w: interrupt status, write 1s to acknowledge
constexpr unsigned RBCR0 = 0x0A;   // w: remote byte count, low
constexpr unsigned RBCR1 = 0x0B;   // w: remote byte count, high
constexpr unsigned RCR = 0x0C;     // w: receive configuration
constexpr unsigned CNTR0 = 0x0D;   // r: frame alignment errors, cleared on read
constexpr unsigned TCR = 0x0D;     // w: transmit configuration
constexpr unsigned CNTR1 = 0x0E;   // r: CRC errors, cleared on read
constexpr unsigned DCR = 0x0E;     // w: data configuration
constexpr unsigned CNTR2 = 0x0F;   // r: missed frames, cleared on read
constexpr unsigned IMR = 0x0F;     // w: interrupt mask
// page 1
constexpr unsigned PAR0 = 0x01;  // PAR0..PAR5: station address
constexpr unsigned CURR = 0x07;  // the chip's write page
constexpr unsigned MAR0 = 0x08;  // MAR0..MAR7: multicast hash filter
}  // namespace reg

// CR bits and the values the core writes.
namespace cr {
constexpr u8 STP = 0x01;
constexpr u8 STA = 0x02;
constexpr u8 TXP = 0x04;                        // read back: transmitter busy
constexpr u8 RD2 = 0x20;                        // abort/complete remote DMA
constexpr u8 PS0 = 0x40;                        // page 1
constexpr u8 page0 = RD2;                       // 0x20
constexpr u8 page0_stop = RD2 | STP;            // 0x21
constexpr u8 page0_start = RD2 | STA;           // 0x22
constexpr u8 page0_transmit = RD2 | TXP | STA;  // 0x26
constexpr u8 page1 = PS0 | RD2;                 // 0x60
constexpr u8 page1_stop = PS0 | RD2 | STP;      // 0x61
}  // namespace cr

// Interrupt bits, alike in ISR and IMR.
namespace isr {
constexpr u8 PRX = 0x01;
constexpr u8 PTX = 0x02;
constexpr u8 RXE = 0x04;
constexpr u8 TXE = 0x08;
constexpr u8 OVW = 0x10;
constexpr u8 CNT = 0x20;
constexpr u8 RDC = 0x40;
constexpr u8 RST = 0x80;
constexpr u8 all = 0xFF;      // every event: written to clear them all
constexpr u8 enabled = 0x3F;  // IMR while running: all but RDC and RST
constexpr u8 none = 0x00;     // IMR while the chip's interrupts are masked
}  // namespace isr

// Transmit status bits.
namespace tsr {
constexpr u8 PTX = 0x01;
constexpr u8 COL = 0x04;
constexpr u8 ABT = 0x08;
constexpr u8 CRS = 0x10;
constexpr u8 FU = 0x20;
constexpr u8 CDH = 0x40;
constexpr u8 OWC = 0x80;
}  // namespace tsr

// Receive status bits (a copy heads every ring frame).
namespace rsr {
constexpr u8 PRX = 0x01;
constexpr u8 CRC = 0x02;
constexpr u8 FAE = 0x04;
constexpr u8 FO = 0x08;
constexpr u8 MPA = 0x10;
constexpr u8 PHY = 0x20;
constexpr u8 DIS = 0x40;
constexpr u8 DFR = 0x80;
constexpr u8 good_mask = 0x0F;  // status & good_mask == PRX: received intact
}  // namespace rsr

// RCR bits and the values the core writes.
namespace rcr {
constexpr u8 AB = 0x04;                    // accept broadcast (and, as always, the station address)
constexpr u8 AM = 0x08;                    // accept multicast that passes the hash filter
constexpr u8 PRO = 0x10;                   // accept every destination
constexpr u8 MON = 0x20;                   // monitor: frames are examined but not stored
constexpr u8 monitor = MON;                // 0x20
constexpr u8 broadcast = AB;               // 0x04
constexpr u8 multicast = AB | AM;          // 0x0C
constexpr u8 promiscuous = AB | AM | PRO;  // 0x1C
}  // namespace rcr

// TCR bits and the values the core writes.
namespace tcr {
constexpr u8 LB0 = 0x02;      // internal loopback: the transmitter is off the wire
constexpr u8 loopback = LB0;  // 0x02
constexpr u8 normal = 0x00;
}  // namespace tcr

// DCR bits and the values the core writes.
namespace dcr {
constexpr u8 WTS = 0x01;                       // word-wide transfers
constexpr u8 BOS = 0x02;                       // with WTS: big-endian byte order
constexpr u8 LS = 0x08;                        // normal operation, not loopback
constexpr u8 FT1 = 0x40;                       // FIFO threshold 4 words (8 bytes)
constexpr u8 bytes = FT1 | LS;                 // 0x48
constexpr u8 words_le = FT1 | LS | WTS;        // 0x49
constexpr u8 words_be = FT1 | LS | WTS | BOS;  // 0x4B
}  // namespace dcr

// Packet-buffer memory comes in 256-byte pages; each transmit buffer takes 6.
constexpr int page_size = 256;
// Page numbers are 8 bits wide: page arithmetic wraps at 256.
constexpr int page_mask = 0xFF;
constexpr int tx_pages = 6;
constexpr int eth_zlen = 60;    // shortest frame sent (without FCS)
constexpr int rx_min_len = 60;  // accepted receive lengths
constexpr int rx_max_len = 1518;
// What a register reads when no chip answers: the bus floats high. An
// interrupt status or a pair of ring pointers of all ones is a card gone
// from the bus, not a fault worth a message.
constexpr u8 floating_bus = 0xFF;

}  // namespace ringnic

// The 4 bytes at the start of each received frame's first ring page, as the
// board's read_ring_header delivers them (byte_count in host order).
struct ei_ring_header {
    u8 rx_status;    // copy of RSR
    u8 next_page;    // ring page where the following frame begins
    u16 byte_count;  // the chip's receive count; the frame is byte_count - 4
};

// Board operations; the core passes the device first and ignores any result.
// They run in interrupt context or with the board's line disabled and must
// not sleep; each returns with register page 0 selected.
using ei_board_reset_fn = void (*)(net_device* dev);
// Fill *hdr from the 4 bytes at buffer address ring_page * 256.
using ei_read_ring_header_fn = void (*)(net_device* dev, ei_ring_header* hdr, int ring_page);
// Copy count bytes from buf into buffer memory from start_page * 256.
using ei_write_tx_frame_fn = void (*)(net_device* dev, int count, const unsigned char* buf,
                                      int start_page);
// Copy count bytes from buffer address ring_offset into skb->data (already
// extended by count), wrapping from ring_end_page * 256 to ring_first_page * 256.
using ei_read_rx_frame_fn = void (*)(net_device* dev, int count, sk_buff* skb, int ring_offset);

// The per-device record, reached through net_device::priv. Board drivers set
// board_name, the four operations, the two bus flags, the three page numbers
// and media_port; the rest belongs to the core. A board may keep fields of its
// own after the record (embed it first in a larger one).
struct ei_nic_state {
    const char* board_name;
    ei_board_reset_fn board_reset;
    ei_read_ring_header_fn read_ring_header;
    ei_write_tx_frame_fn write_tx_frame;
    ei_read_rx_frame_fn read_rx_frame;
    u8 multicast_hash[8];     // image of MAR0..MAR7
    u8 word_transfers : 1;    // 16-bit data path: DCR 0x49 or 0x4B
    u8 big_endian_bus : 1;    // with word_transfers: DCR 0x4B
    u8 txing : 1;             // a transmit buffer is on the wire
    u8 chip_irqs_masked : 1;  // the transmit entry holds the chip with IMR 0
    u8 tx_first_page;         // transmit buffer 1; buffer 2 is 6 pages on
    u8 ring_first_page;       // PSTART
    u8 ring_end_page;         // PSTOP
    u8 next_rx_page;          // where the next frame to take should begin
    u8 media_port;            // board's port selection; timeouts flip bit 0
    s16 tx1;                  // 0 free, n > 0 loaded with n bytes, -1 on the wire
    s16 tx2;
    s16 lasttx;  // last start or finish of a transmit buffer
    net_device_stats counters;
};

// The seven exports.
extern "C" {
int ethdev_init(net_device* dev);
net_device* alloc_ei_netdev();
void NS8390_init(net_device* dev, int startp);
int ei_open(net_device* dev);
int ei_close(net_device* dev);
void ei_tx_timeout(net_device* dev);
void ei_interrupt(int irq, void* dev_id, pt_regs* regs);
}
