// The ISA board driver for an NE2000-compatible card: finds the card, sets
// up the network device and the core's per-device record, and supplies the
// four board operations on remote DMA. Open and stop go through the core's
// ei_open and ei_close with ei_interrupt on the board's line.
#pragma once

#include "ne2000_card.h"
#include "ns8390.h"

#include <cstdint>

namespace guest {

// The board's layout of its 16 KiB of packet memory.
constexpr std::uint8_t board_tx_first_page = card_first_page;  // two 6-page transmit buffers
constexpr std::uint8_t board_ring_first_page = card_first_page + card_tx_pages;  // 0x4C
constexpr std::uint8_t board_ring_end_page = card_end_page;                      // 0x80

// Probes the card at base; returns the device, stopped (NS8390_init(dev, 0)),
// or null with the reason printed.
net_device* ne2000_probe(std::uint16_t base, unsigned int irq);

// How often read_rx_frame had to wrap from the ring's end to its start, and
// how many board resets the core asked for.
std::uint32_t board_rx_wraps();
std::uint32_t board_resets();

}  // namespace guest
