// A register-level model of the NS8390 for the tests: register pages 0 and
// 1, the command register's start/stop/transmit/page bits, ISR acknowledged
// by writing 1s, IMR and the interrupt output, 64 KiB of packet memory with
// the receive ring as the chip fills it, transmission from TPSR/TBCR with a
// completion status of the test's choosing, and the three tally counters.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/hosted.h"

namespace ringnic::model {

enum class RxOutcome { stored, filtered, missed, overflow, not_running, bad_frame };

struct SentFrame {
    std::vector<u8> bytes;
    u8 tcr;  // TCR when it started: 0x02 means looped back, not on the wire
};

class ChipModel : public hosted::PortDevice {
public:
    ChipModel();

    u8 read(unsigned offset) override;
    void write(unsigned offset, u8 value) override;
    bool interrupt_asserted() const override { return (isr_ & imr_) != 0; }

    // Power-on state: stopped, every register cleared, ISR showing RST.
    void power_on_reset();

    // A frame (without FCS) arrives from the wire; it is filtered and stored
    // as the chip stores it (runts under 60 bytes are not). With crc_error or alignment_error the
    // chip counts it in its tallies and raises RXE instead.
    RxOutcome receive(const std::vector<u8>& frame);
    enum class WireError { crc, alignment };
    void receive_bad(WireError kind);

    // The transmission under way ends with this TSR (PTX sets ISR PTX,
    // anything else ISR TXE). False when nothing was being sent.
    bool complete_tx(u8 tsr);
    bool transmitting() const { return transmitting_; }
    std::vector<SentFrame>& sent() { return sent_; }

    // Test controls.
    void force_isr(std::optional<u8> stuck) { stuck_isr_ = stuck; }  // ISR reads this
    void raise(u8 bits) { isr_ = static_cast<u8>(isr_ | bits); }
    void set_par_fault(unsigned i, u8 xor_mask) { par_fault_.at(i) = xor_mask; }
    void set_tally(unsigned i, u8 v) { cntr_.at(i) = v; }
    void set_tsr(u8 v) { tsr_ = v; }
    // A stop lets the transmission under way end with this TSR instead of
    // cutting it short.
    void set_tx_end_on_stop(std::optional<u8> tsr) { tx_end_on_stop_ = tsr; }
    void place_ring(u8 bnry, u8 curr)
    {
        bnry_ = bnry;
        curr_ = curr;
    }

    std::array<u8, 65536>& memory() { return mem_; }

    // Register contents, for assertions.
    u8 cr() const;
    unsigned page() const { return page_; }
    bool started() const { return started_; }
    u8 pstart() const { return pstart_; }
    u8 pstop() const { return pstop_; }
    u8 bnry() const { return bnry_; }
    u8 curr() const { return curr_; }
    u8 tpsr() const { return tpsr_; }
    unsigned tbcr() const { return tbcr_; }
    u8 isr() const { return isr_; }
    u8 imr() const { return imr_; }
    u8 rcr() const { return rcr_; }
    u8 tcr() const { return tcr_; }
    u8 dcr() const { return dcr_; }
    u8 par(unsigned i) const { return par_.at(i); }
    u8 mar(unsigned i) const { return mar_.at(i); }
    u8 tally(unsigned i) const { return cntr_.at(i); }

    // Register accesses since construction (each port access counts once).
    std::uint64_t reads() const { return reads_; }
    std::uint64_t writes() const { return writes_; }
    // Accesses the chip would not understand (page 2/3, write-only reads).
    std::vector<std::string>& misuse() { return misuse_; }

    // The chip's own multicast hash bit (0..63): top six bits of the
    // Ethernet CRC register, taken most significant bit first.
    static unsigned hash_bit(const u8* addr);
    static u32 ethernet_fcs(const std::vector<u8>& frame);

private:
    void write_cr(u8 value);
    void bump_tally(unsigned i);
    bool accepts(const std::vector<u8>& frame) const;
    int ring_pages() const { return pstop_ - pstart_; }

    std::array<u8, 65536> mem_{};
    unsigned page_ = 0;
    bool started_ = false;
    bool rd_bits_ = false;
    bool transmitting_ = false;
    std::optional<u8> tx_end_on_stop_;
    u8 pstart_ = 0, pstop_ = 0, bnry_ = 0, curr_ = 0, tpsr_ = 0;
    unsigned tbcr_ = 0, rbcr_ = 0;
    u8 isr_ = 0, imr_ = 0, rcr_ = 0, tcr_ = 0, dcr_ = 0, tsr_ = 0;
    std::array<u8, 6> par_{};
    std::array<u8, 6> par_fault_{};
    std::array<u8, 8> mar_{};
    std::array<u8, 3> cntr_{};
    std::optional<u8> stuck_isr_;
    std::vector<SentFrame> sent_;
    std::uint64_t reads_ = 0, writes_ = 0;
    std::vector<std::string> misuse_;
};

}  // namespace ringnic::model
