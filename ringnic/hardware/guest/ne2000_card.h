// The NE2000-style ISA board around the NS8390: its station-address PROM,
// its reset port and remote DMA through its data port. This is the board's
// half of the work; the chip-level logic lives in the ringnic core.
#pragma once

#include <cstddef>
#include <cstdint>

namespace guest {

struct ne2000_card {
    std::uint16_t base = 0;
    bool word_mode = true;  // a 16-bit board: data port moved a word at a time
};

// The board's packet memory: 16 KiB at buffer pages 0x40 to 0x7F.
constexpr std::uint8_t card_first_page = 0x40;
constexpr std::uint8_t card_end_page = 0x80;
constexpr std::uint8_t card_tx_pages = 12;  // two 6-page transmit buffers

enum class probe_result { found, no_card, reset_failed, bad_signature };

// Resets the board and reads its PROM: station address and NE2000 signature.
probe_result card_probe(ne2000_card& card, std::uint8_t (&station)[6]);
bool card_reset(const ne2000_card& card);

// Copies between host memory and the board's packet memory. Both leave the
// chip started with page 0 selected. In word mode odd counts are rounded up
// on the board side (the extra byte read is dropped, the extra byte written is 0).
void card_read(const ne2000_card& card, std::uint16_t addr, std::uint8_t* dst, std::size_t count);
void card_write(const ne2000_card& card, std::uint16_t addr, const std::uint8_t* src,
                std::size_t count);

// Number of remote writes that the chip did not confirm with RDC in time.
std::uint32_t card_rdc_timeouts();

}  // namespace guest
