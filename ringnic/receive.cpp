// The receive ring: the walker that takes frames out of the ring in the
// board's packet memory and hands them to the stack, and the recovery from a
// ring overflow. Both run only inside the interrupt handler.
#include "core.h"

namespace ringnic {

namespace {

constexpr int max_rx_frames = 9;  // per walk: bounded work per interrupt
constexpr unsigned long overrun_settle_us = 10000;
constexpr int rx_header_size = 4;
constexpr unsigned int rx_align = 2;  // puts the IP header on a 4-byte boundary

// Copies a good frame into a fresh socket buffer and hands it to the stack.
enum class hand_up_result { handed, no_buffer };

hand_up_result hand_up(net_device* dev, ei_nic_state* ei, const ei_ring_header& hdr, int len,
                       int page)
{
    net_device_stats& st = ei->counters;
    sk_buff* skb = dev_alloc_skb(static_cast<unsigned int>(len) + rx_align);
    if (skb == nullptr) {
        st.rx_dropped++;
        return hand_up_result::no_buffer;
    }
    skb_reserve(skb, rx_align);
    skb->dev = dev;
    skb_put(skb, static_cast<unsigned int>(len));
    ei->read_rx_frame(dev, len, skb, page * page_size + rx_header_size);
    skb->protocol = eth_type_trans(skb, dev);
    netif_rx(skb);
    dev->last_rx = jiffies;
    st.rx_packets++;
    st.rx_bytes += static_cast<unsigned long>(len);
    if ((hdr.rx_status & rsr::PHY) != 0) {
        st.multicast++;
    }
    return hand_up_result::handed;
}

}  // namespace

void ei_receive(net_device* dev)
{
    ei_nic_state* ei = state_of(dev);
    net_device_stats& st = ei->counters;
    const int ring_pages = ei->ring_end_page - ei->ring_first_page;

    for (int taken = 0; taken < max_rx_frames; ++taken) {
        reg_write(dev, reg::CR, cr::page1);
        const int write_page = reg_read(dev, reg::CURR);
        reg_write(dev, reg::CR, cr::page0);

        int frame_page = (reg_read(dev, reg::BNRY) + 1) & page_mask;
        if (frame_page >= ei->ring_end_page) {
            frame_page = ei->ring_first_page;
        }
        if (frame_page != ei->next_rx_page && !(frame_page == 0 && write_page == floating_bus)) {
            // Pinned text.
            printk(KERN_ERR "%s: mismatched read page pointers %2x vs %2x.\n", dev->name,
                   frame_page, ei->next_rx_page);
        }
        if (frame_page == write_page) {
            break;
        }

        ei_ring_header hdr{};
        ei->read_ring_header(dev, &hdr, frame_page);

        // Kept at full width: a frame near the top of packet memory runs past
        // page 0xFF before it wraps to the ring's start, and reducing to 8
        // bits would make its genuine next page look implausible.
        const int expected = frame_page + 1 + (hdr.byte_count >> 8);
        const int next = hdr.next_page;
        // No frame can end below the ring: such a next page is garbage too,
        // and following it would put BNRY where the chip never writes.
        const bool plausible = next == expected || next == expected + 1 ||
                               next == expected - ring_pages || next == expected + 1 - ring_pages;
        if (!plausible || next < ei->ring_first_page) {
            // The header is garbage: drop everything up to the chip's write page.
            ei->next_rx_page = low_byte(write_page);
            reg_write_fast(dev, reg::BNRY, low_byte(write_page - 1));
            st.rx_errors++;
            continue;
        }

        const int len = hdr.byte_count - rx_header_size;
        if (len < rx_min_len || len > rx_max_len) {
            // Pinned text.
            printk(KERN_DEBUG "%s: bogus packet size: %d, status=%#2x nxpg=%#2x.\n", dev->name,
                   hdr.byte_count, hdr.rx_status, hdr.next_page);
            st.rx_errors++;
            st.rx_length_errors++;
        } else if ((hdr.rx_status & rsr::good_mask) == rsr::PRX) {
            if (hand_up(dev, ei, hdr, len, frame_page) == hand_up_result::no_buffer) {
                break;  // the frame waits in the ring
            }
        } else {
            // Pinned text.
            printk(KERN_DEBUG "%s: bogus packet: status=%#2x nxpg=%#2x size=%d\n", dev->name,
                   hdr.rx_status, hdr.next_page, hdr.byte_count);
            st.rx_errors++;
            if ((hdr.rx_status & rsr::FO) != 0) {
                st.rx_fifo_errors++;
            }
        }

        int following = hdr.next_page;
        if (following >= ei->ring_end_page) {
            // Pinned text.
            printk("%s: next frame inconsistency, %#2x\n", dev->name, following);
            following = ei->ring_first_page;
        }
        ei->next_rx_page = low_byte(following);
        reg_write(dev, reg::BNRY, low_byte(following - 1));
    }

    reg_write(dev, reg::ISR, isr::PRX | isr::RXE);
}

void ei_rx_overrun(net_device* dev)
{
    ei_nic_state* ei = state_of(dev);
    const bool was_transmitting = (reg_read(dev, reg::CR) & cr::TXP) != 0;

    reg_write(dev, reg::CR, cr::page0_stop);
    ei->counters.rx_over_errors++;
    udelay(overrun_settle_us);
    reg_write(dev, reg::RBCR0, 0x00);
    reg_write(dev, reg::RBCR1, 0x00);

    // A transmission the stop cut short must be sent again.
    bool resend = false;
    if (was_transmitting) {
        resend = (reg_read(dev, reg::ISR) & (isr::PTX | isr::TXE)) == 0;
    }

    // Restart with the transmitter looped back while the ring is emptied.
    reg_write(dev, reg::TCR, tcr::loopback);
    reg_write(dev, reg::CR, cr::page0_start);
    ei_receive(dev);
    reg_write(dev, reg::ISR, isr::OVW);
    reg_write(dev, reg::TCR, tcr::normal);
    if (resend) {
        reg_write(dev, reg::CR, cr::page0_transmit);
    }
}

}  // namespace ringnic
