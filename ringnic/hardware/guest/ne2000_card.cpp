/*
 * Drives the board's ports to reset the card, identify it and copy blocks to and from its memory
 * by remote DMA. Both copy functions round the length for the bus width, load address and count
 * through setup_remote, and then move the data through one port. card_probe builds on the same
 * read path to fetch the PROM after a reset. No card state is kept here: the caller passes port
 * base and width each time, and only the count of unconfirmed writes is shared.
 */
#include "ne2000_card.h"

#include "port_io.h"

namespace guest {
namespace {

// Page-0 registers and values that only the board side uses (remote DMA,
// data and reset ports); the core's map holds the rest.
constexpr std::uint16_t reg_cr = 0x00;
constexpr std::uint16_t reg_isr = 0x07;
constexpr std::uint16_t reg_rsar0 = 0x08;
constexpr std::uint16_t reg_rsar1 = 0x09;
constexpr std::uint16_t reg_rbcr0 = 0x0A;
constexpr std::uint16_t reg_rbcr1 = 0x0B;
constexpr std::uint16_t reg_rcr = 0x0C;
constexpr std::uint16_t reg_tcr = 0x0D;
constexpr std::uint16_t reg_dcr = 0x0E;
constexpr std::uint16_t reg_imr = 0x0F;
constexpr std::uint16_t data_port = 0x10;
constexpr std::uint16_t reset_port = 0x1F;

constexpr std::uint8_t cr_stop_nodma = 0x21;
constexpr std::uint8_t cr_start_nodma = 0x22;
constexpr std::uint8_t cr_remote_read = 0x0A;   // RD0 | STA
constexpr std::uint8_t cr_remote_write = 0x12;  // RD1 | STA
constexpr std::uint8_t isr_rdc = 0x40;
constexpr std::uint8_t isr_rst = 0x80;
constexpr std::uint8_t dcr_word_le = 0x49;
constexpr std::uint8_t dcr_byte = 0x48;
constexpr std::uint8_t rcr_monitor = 0x20;
constexpr std::uint8_t tcr_loopback = 0x02;
constexpr std::uint8_t ne2000_signature = 0x57;

constexpr unsigned reset_spins = 100000;
constexpr unsigned rdc_spins = 100000;

// Grows only in card_write, whose caller gets no error result; card_rdc_timeouts is the way to
// notice such writes.
constinit std::uint32_t rdc_timeouts = 0;

std::uint16_t port(const ne2000_card& card, std::uint16_t reg)
{
    return static_cast<std::uint16_t>(card.base + reg);
}

// Register accesses pause after each step; the transfers through the data port do not, which keeps
// block copies short.
void out_p(const ne2000_card& card, std::uint16_t reg, std::uint8_t v)
{
    port_out8(port(card, reg), v);
    io_pause();
}

std::uint8_t in_p(const ne2000_card& card, std::uint16_t reg)
{
    const std::uint8_t v = port_in8(port(card, reg));
    io_pause();
    return v;
}

// A word-wide board moves whole words, so 5 bytes become 6 while 6 stay 6. In byte mode the count
// is unchanged.
std::size_t board_count(const ne2000_card& card, std::size_t count)
{
    return card.word_mode ? (count + 1) & ~static_cast<std::size_t>(1) : count;
}

// The first command write selects page 0, where these offsets are the remote DMA registers. Count
// and address go in as low and high bytes, so 300 is written as 0x2C and 0x01. The transfer
// command must come last, because it starts the DMA with whatever the registers hold.
void setup_remote(const ne2000_card& card, std::uint16_t addr, std::size_t count,
                  std::uint8_t command)
{
    out_p(card, reg_cr, cr_start_nodma);
    out_p(card, reg_rbcr0, static_cast<std::uint8_t>(count & 0xFF));
    out_p(card, reg_rbcr1, static_cast<std::uint8_t>((count >> 8) & 0xFF));
    out_p(card, reg_rsar0, static_cast<std::uint8_t>(addr & 0xFF));
    out_p(card, reg_rsar1, static_cast<std::uint8_t>(addr >> 8));
    out_p(card, reg_cr, command);
}

}  // namespace

bool card_reset(const ne2000_card& card)
{
    // Reading the reset port and writing the value back pulses the board's reset.
    const std::uint8_t v = port_in8(port(card, reset_port));
    port_out8(port(card, reset_port), v);
    // The wait is bounded, so a card that never reports its reset state yields false instead of a
    // hang. On success, writing ones to the status register clears the pending bits.
    for (unsigned spin = 0; spin < reset_spins; ++spin) {
        if ((in_p(card, reg_isr) & isr_rst) != 0) {
            out_p(card, reg_isr, 0xFF);
            return true;
        }
    }
    return false;
}

// The empty-range test has to come before the reset: a status read of 0xFF has the reset bit set,
// so card_reset would succeed with no card there. station is filled in even when the signature
// turns out bad, so use it only after found.
probe_result card_probe(ne2000_card& card, std::uint8_t (&station)[6])
{
    // An empty ISA port range reads 0xFF.
    if (port_in8(port(card, reg_cr)) == 0xFF) {
        return probe_result::no_card;
    }
    if (!card_reset(card)) {
        return probe_result::reset_failed;
    }
    // Quiet the chip: stopped, receiver in monitor mode, transmitter looped back.
    out_p(card, reg_cr, cr_stop_nodma);
    // The bus width must be set before the PROM is read, as the remote DMA below depends on it.
    out_p(card, reg_dcr, card.word_mode ? dcr_word_le : dcr_byte);
    out_p(card, reg_rbcr0, 0);
    out_p(card, reg_rbcr1, 0);
    out_p(card, reg_imr, 0);
    out_p(card, reg_isr, 0xFF);
    out_p(card, reg_rcr, rcr_monitor);
    out_p(card, reg_tcr, tcr_loopback);
    // The PROM lies at buffer address 0; on a word-wide board each of its
    // 16 bytes appears twice, once in each half of a word.
    std::uint8_t prom[32];
    card_read(card, 0, prom, sizeof prom);
    // card_read leaves the chip started, so it is stopped again here.
    out_p(card, reg_cr, cr_stop_nodma);
    const std::size_t step = card.word_mode ? 2 : 1;
    for (std::size_t i = 0; i < 6; ++i) {
        station[i] = prom[i * step];
    }
    // In word mode the signature bytes 14 and 15 are found at prom[28] and prom[30].
    if (prom[14 * step] != ne2000_signature || prom[15 * step] != ne2000_signature) {
        return probe_result::bad_signature;
    }
    return probe_result::found;
}

void card_read(const ne2000_card& card, std::uint16_t addr, std::uint8_t* dst, std::size_t count)
{
    if (count == 0) {
        return;
    }
    const std::size_t n = board_count(card, count);
    setup_remote(card, addr, n, cr_remote_read);
    const std::uint16_t data = port(card, data_port);
    if (card.word_mode) {
        std::size_t i = 0;
        for (; i + 1 < count; i += 2) {
            const std::uint16_t w = port_in16(data);
            dst[i] = static_cast<std::uint8_t>(w & 0xFF);
            dst[i + 1] = static_cast<std::uint8_t>(w >> 8);
        }
        // For a count of 5 the loop has taken two words; the third holds the last byte in its low
        // half, and dst[5] is not touched.
        if (i < count) {
            dst[i] = static_cast<std::uint8_t>(port_in16(data) & 0xFF);
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            dst[i] = port_in8(data);
        }
    }
    out_p(card, reg_isr, isr_rdc);
}

void card_write(const ne2000_card& card, std::uint16_t addr, const std::uint8_t* src,
                std::size_t count)
{
    if (count == 0) {
        return;
    }
    const std::size_t n = board_count(card, count);
    out_p(card, reg_cr, cr_start_nodma);
    // A completion bit left from an earlier transfer would end the wait below at once, so it is
    // cleared before this one starts.
    out_p(card, reg_isr, isr_rdc);
    setup_remote(card, addr, n, cr_remote_write);
    const std::uint16_t data = port(card, data_port);
    if (card.word_mode) {
        std::size_t i = 0;
        for (; i + 1 < count; i += 2) {
            port_out16(data, static_cast<std::uint16_t>(src[i] | (src[i + 1] << 8)));
        }
        if (i < count) {
            port_out16(data, src[i]);
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            port_out8(data, src[i]);
        }
    }
    // The chip says RDC when the last byte is in its memory.
    bool done = false;
    for (unsigned spin = 0; spin < rdc_spins && !done; ++spin) {
        done = (in_p(card, reg_isr) & isr_rdc) != 0;
    }
    if (!done) {
        ++rdc_timeouts;
    }
    out_p(card, reg_isr, isr_rdc);
}

std::uint32_t card_rdc_timeouts()
{
    return rdc_timeouts;
}

}  // namespace guest
