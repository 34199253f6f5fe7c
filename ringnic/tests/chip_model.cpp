/*
 * Simulates an NS8390 at register level: port accesses come in through read and write, frames
 * through receive, and both sides meet in the same registers and packet memory. The command
 * register sits at offset 0 on each page, and the page it selects decides what the other offsets
 * mean. A command write starts a transmission, which stays under way until complete_tx, a stop or
 * a power-on reset ends it. Received frames go into the ring at CURR, so the ring must be set up
 * and the chip started first.
 */
#include "chip_model.h"

#include <cstdio>

namespace ringnic::model {

namespace {

constexpr u8 cr_stp = 0x01, cr_sta = 0x02, cr_txp = 0x04;
constexpr u8 isr_prx = 0x01, isr_ptx = 0x02, isr_rxe = 0x04, isr_txe = 0x08, isr_ovw = 0x10,
             isr_cnt = 0x20, isr_rst = 0x80;
constexpr u8 rcr_ab = 0x04, rcr_am = 0x08, rcr_pro = 0x10, rcr_mon = 0x20;
constexpr u8 rsr_prx = 0x01, rsr_phy = 0x20;

std::string hex(unsigned v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%#x", v);
    return buf;
}

}  // namespace

ChipModel::ChipModel()
{
    power_on_reset();
}

void ChipModel::power_on_reset()
{
    page_ = 0;
    started_ = false;
    transmitting_ = false;
    isr_ = isr_rst;
    imr_ = 0;
    rcr_ = 0;
    tcr_ = 0;
    dcr_ = 0;
    tsr_ = 0;
    cntr_ = {};
}

u8 ChipModel::cr() const
{
    u8 v = static_cast<u8>(page_ << 6);
    v = static_cast<u8>(v | (started_ ? cr_sta : cr_stp));
    if (transmitting_) {
        v = static_cast<u8>(v | cr_txp);
    }
    if (rd_bits_) {
        v = static_cast<u8>(v | 0x20);
    }
    return v;
}

u32 ChipModel::ethernet_fcs(const std::vector<u8>& frame)
{
    u32 crc = 0xFFFFFFFFu;
    for (u8 b : frame) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) {
            crc = (crc >> 1) ^ ((crc & 1u) != 0 ? 0xEDB88320u : 0u);
        }
    }
    return ~crc;
}

// Reads exactly six bytes at addr. The result splits into a MAR index and a bit: 31 means MAR3,
// bit 7, since 31 >> 3 = 3 and 31 & 7 = 7.
unsigned ChipModel::hash_bit(const u8* addr)
{
    // Most-significant-bit-first CRC register, as the chip's hash logic runs.
    u32 crc = 0xFFFFFFFFu;
    for (int i = 0; i < 6; ++i) {
        const unsigned b = addr[i];
        for (unsigned bit = 0; bit < 8; ++bit) {
            const bool in = ((b >> bit) & 1u) != 0;  // wire order: low bit first
            const bool top = (crc & 0x80000000u) != 0;
            crc <<= 1;
            if (in != top) {
                crc ^= 0x04C11DB7u;
            }
        }
    }
    return crc >> 26;
}

void ChipModel::write_cr(u8 value)
{
    page_ = (value >> 6) & 3u;
    rd_bits_ = (value & 0x20) != 0;
    // Stop wins if both bits are written; with neither, as in a pure page change such as 0x60, the
    // running state stays as it was.
    if ((value & cr_stp) != 0) {
        started_ = false;
        // complete_tx refuses when nothing is being sent, so it has to run before transmitting_ is
        // cleared.
        if (transmitting_ && tx_end_on_stop_) {
            complete_tx(*tx_end_on_stop_);
        }
        transmitting_ = false;  // a stop cuts a transmission short
    } else if ((value & cr_sta) != 0) {
        started_ = true;
    }
    // started_ is tested after the bits above took effect, so 0x06 starts the chip and transmits
    // in one write. TXP during a transmission is ignored.
    if ((value & cr_txp) != 0 && started_ && !transmitting_) {
        transmitting_ = true;
        SentFrame f;
        // The bytes are copied out now, so later writes to packet memory don't alter the recorded
        // frame. TPSR counts 256-byte pages: 0x40 means address 0x4000.
        const unsigned start = static_cast<unsigned>(tpsr_) * 256u;
        for (unsigned i = 0; i < tbcr_; ++i) {
            f.bytes.push_back(mem_[(start + i) & 0xFFFFu]);
        }
        f.tcr = tcr_;
        sent_.push_back(std::move(f));
    }
}

void ChipModel::write(unsigned offset, u8 value)
{
    ++writes_;
    if (offset == 0) {
        write_cr(value);
        return;
    }
    if (page_ == 0) {
        switch (offset) {
        case 0x01:
            pstart_ = value;
            break;
        case 0x02:
            pstop_ = value;
            break;
        case 0x03:
            bnry_ = value;
            break;
        case 0x04:
            tpsr_ = value;
            break;
        case 0x05:
            tbcr_ = (tbcr_ & 0xFF00u) | value;
            break;
        case 0x06:
            tbcr_ = (tbcr_ & 0x00FFu) | (static_cast<unsigned>(value) << 8);
            break;
        case 0x07:
            isr_ = static_cast<u8>(isr_ & ~value);
            break;
        case 0x0A:
            rbcr_ = (rbcr_ & 0xFF00u) | value;
            break;
        case 0x0B:
            rbcr_ = (rbcr_ & 0x00FFu) | (static_cast<unsigned>(value) << 8);
            break;
        case 0x0C:
            rcr_ = value;
            break;
        case 0x0D:
            tcr_ = value;
            break;
        case 0x0E:
            dcr_ = value;
            break;
        case 0x0F:
            imr_ = value;
            break;
        default:
            misuse_.push_back("page 0 write at " + hex(offset));
            break;
        }
    } else if (page_ == 1) {
        if (offset >= 0x01 && offset <= 0x06) {
            par_[offset - 1] = value;
        } else if (offset == 0x07) {
            curr_ = value;
        } else {
            mar_[offset - 8] = value;
        }
    } else {
        misuse_.push_back("write on page " + std::to_string(page_));
    }
}

u8 ChipModel::read(unsigned offset)
{
    ++reads_;
    if (offset == 0) {
        return cr();
    }
    if (page_ == 0) {
        switch (offset) {
        case 0x03:
            return bnry_;
        case 0x04:
            return tsr_;
        case 0x07:
            // A forced value hides the real ISR from port reads only; isr_ goes on changing
            // underneath and still drives interrupt_asserted.
            return stuck_isr_ ? *stuck_isr_ : isr_;
        case 0x0D:
        case 0x0E:
        case 0x0F: {
            const unsigned i = offset - 0x0D;
            const u8 v = cntr_[i];
            cntr_[i] = 0;
            return v;
        }
        default:
            misuse_.push_back("page 0 read at " + hex(offset));
            return 0;
        }
    }
    if (page_ == 1) {
        if (offset >= 0x01 && offset <= 0x06) {
            return static_cast<u8>(par_[offset - 1] ^ par_fault_[offset - 1]);
        }
        if (offset == 0x07) {
            return curr_;
        }
        return mar_[offset - 8];
    }
    misuse_.push_back("read on page " + std::to_string(page_));
    return 0;
}

// Tally 0 counts alignment errors, 1 CRC errors and 2 missed frames. A tally sticks at 255, and
// CNT is raised on each count from 128 on, so an acknowledged CNT returns unless the tally was
// read.
void ChipModel::bump_tally(unsigned i)
{
    if (cntr_[i] < 0xFF) {
        cntr_[i]++;
    }
    if ((cntr_[i] & 0x80) != 0) {
        isr_ = static_cast<u8>(isr_ | isr_cnt);
    }
}

bool ChipModel::accepts(const std::vector<u8>& frame) const
{
    const u8* dest = frame.data();
    bool broadcast = true;
    for (int i = 0; i < 6; ++i) {
        broadcast = broadcast && dest[i] == 0xFF;
    }
    // Broadcast comes first because its address also has the group bit set; it depends on AB
    // alone, without hash or PRO.
    if (broadcast) {
        return (rcr_ & rcr_ab) != 0;
    }
    if ((dest[0] & 1) != 0) {
        if ((rcr_ & rcr_pro) != 0) {
            return true;
        }
        const unsigned bit = hash_bit(dest);
        return (rcr_ & rcr_am) != 0 && ((mar_[bit >> 3] >> (bit & 7)) & 1) != 0;
    }
    bool ours = true;
    for (unsigned i = 0; i < 6; ++i) {
        ours = ours && dest[i] == par_[i];
    }
    return ours || (rcr_ & rcr_pro) != 0;
}

RxOutcome ChipModel::receive(const std::vector<u8>& frame)
{
    if (!started_) {
        return RxOutcome::not_running;
    }
    if (frame.size() < 60) {
        return RxOutcome::bad_frame;  // a runt: the chip does not store it
    }
    if (!accepts(frame)) {
        return RxOutcome::filtered;
    }
    if ((rcr_ & rcr_mon) != 0 || (isr_ & isr_ovw) != 0) {
        bump_tally(2);  // monitor mode, or the ring still overflowed: missed
        return RxOutcome::missed;
    }
    const unsigned count = static_cast<unsigned>(frame.size()) + 4;  // with its FCS
    // The 4-byte ring header counts too, rounded up to whole pages: 60 bytes give (64 + 4 + 255) /
    // 256 = 1, and 1514 give 1777 / 256 = 6.
    const int pages = static_cast<int>((count + 4 + 255) / 256);
    const int r = ring_pages();
    // CURR equal to BNRY counts as no free page. With PSTART 0x40, PSTOP 0x80, CURR 0x7E and BNRY
    // 0x45, r is 64 and (5 - 62 + 64) % 64 = 7 pages are free. PSTOP must differ from PSTART, as r
    // is the divisor.
    const int free_pages = ((bnry_ - pstart_) - (curr_ - pstart_) + r) % r;
    if (pages > free_pages) {
        // Nothing is stored and CURR stays; OVW then makes later accepted frames count as missed
        // until it is acknowledged.
        isr_ = static_cast<u8>(isr_ | isr_ovw);
        bump_tally(2);
        return RxOutcome::overflow;
    }

    std::vector<u8> stored = frame;
    const u32 fcs = ethernet_fcs(frame);
    for (int i = 0; i < 4; ++i) {
        stored.push_back(static_cast<u8>(fcs >> (8 * i)));
    }
    int next = curr_ + pages;
    // Six pages from 0x7E reach 0x84, past a PSTOP of 0x80, so next becomes 0x44.
    if (next >= pstop_) {
        next -= r;
    }
    const bool group = (frame[0] & 1) != 0;
    std::vector<u8> bytes = {static_cast<u8>(rsr_prx | (group ? rsr_phy : 0)),
                             static_cast<u8>(next), static_cast<u8>(count & 0xFF),
                             static_cast<u8>(count >> 8)};
    bytes.insert(bytes.end(), stored.begin(), stored.end());
    unsigned addr = static_cast<unsigned>(curr_) * 256u;
    for (u8 b : bytes) {
        // Frames start on a page boundary, so the 4-byte header is never split; only the data can
        // wrap.
        if (addr >= static_cast<unsigned>(pstop_) * 256u) {
            addr = static_cast<unsigned>(pstart_) * 256u;
        }
        mem_[addr++] = b;
    }
    curr_ = static_cast<u8>(next);
    isr_ = static_cast<u8>(isr_ | isr_prx);
    return RxOutcome::stored;
}

void ChipModel::receive_bad(WireError kind)
{
    bump_tally(kind == WireError::crc ? 1 : 0);
    isr_ = static_cast<u8>(isr_ | isr_rxe);
}

bool ChipModel::complete_tx(u8 tsr)
{
    if (!transmitting_) {
        return false;
    }
    transmitting_ = false;
    tsr_ = tsr;
    isr_ = static_cast<u8>(isr_ | ((tsr & 0x01) != 0 ? isr_ptx : isr_txe));
    return true;
}

}  // namespace ringnic::model
