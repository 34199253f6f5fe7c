// The transmit path: two 6-page buffers in board memory used in turn, so that
// the next frame is loaded while the chip sends the current one and the
// interrupt handler can start it the moment the first is done; and the
// recovery when a transmission never completes.
#include "core.h"

namespace ringnic {

namespace {

constexpr s16 on_the_wire = -1;

// The lasttx codes: the last start or finish of a transmit buffer. The
// record keeps the code as a plain 16-bit number.
enum class last_tx : s16 {
    entry_started_1 = -1,
    entry_started_2 = -2,
    handler_started_1 = 1,
    handler_started_2 = 2,
    finished_1_idle = 20,
    finished_2_idle = 10,
};

void note(ei_nic_state* ei, last_tx code)
{
    ei->lasttx = static_cast<s16>(code);
}

bool last_was(const ei_nic_state* ei, last_tx code)
{
    return ei->lasttx == static_cast<s16>(code);
}

// A frame aborted after excessive collisions collided on all 16 attempts.
constexpr unsigned long abort_collisions = 16;

// A timeout with nothing pending and nothing ever sent: the reset tries the
// board's other port.
constexpr u8 media_port_toggle = 0x01;

}  // namespace

void NS8390_trigger_send(net_device* dev, unsigned int length, int start_page)
{
    reg_write(dev, reg::CR, cr::page0);
    if ((reg_read(dev, reg::CR) & cr::TXP) != 0) {
        // Pinned text.
        printk(KERN_WARNING "%s: trigger_send() called with the transmitter busy.\n", dev->name);
        return;
    }
    reg_write(dev, reg::TBCR0, low_byte(static_cast<int>(length)));
    reg_write(dev, reg::TBCR1, low_byte(static_cast<int>(length >> 8)));
    reg_write(dev, reg::TPSR, low_byte(start_page));
    reg_write(dev, reg::CR, cr::page0_transmit);
}

int ei_start_xmit(sk_buff* skb, net_device* dev)
{
    ei_nic_state* ei = state_of(dev);
    const int length = static_cast<int>(skb->len);

    // A frame larger than a transmit buffer would spill into the other buffer
    // or the receive ring: it is counted as an error and dropped unsent.
    if (skb->len > static_cast<unsigned int>(tx_pages * page_size)) {
        ei->counters.tx_errors++;
        dev_kfree_skb(skb);
        return static_cast<int>(tx_result::taken);
    }

    // Mask the chip first, then its line, so that no interrupt handler runs
    // on the chip while this entry uses it.
    unsigned long flags;
    local_irq_save(flags);
    reg_write(dev, reg::IMR, isr::none);
    local_irq_restore(flags);
    disable_irq_nosync(dev->irq);
    ei->chip_irqs_masked = 1;

    const int send_length = length < eth_zlen ? eth_zlen : length;
    int start_page;
    if (ei->tx1 == 0) {
        start_page = ei->tx_first_page;
        ei->tx1 = static_cast<s16>(send_length);
        if (ei->tx2 > 0) {
            // Pinned text.
            printk(KERN_DEBUG "%s: idle transmitter tx2=%d, lasttx=%d, txing=%d.\n", dev->name,
                   ei->tx2, ei->lasttx, ei->txing);
        }
    } else if (ei->tx2 == 0) {
        start_page = ei->tx_first_page + tx_pages;
        ei->tx2 = static_cast<s16>(send_length);
        if (ei->tx1 > 0) {
            // Pinned text.
            printk(KERN_DEBUG "%s: idle transmitter, tx1=%d, lasttx=%d, txing=%d.\n", dev->name,
                   ei->tx1, ei->lasttx, ei->txing);
        }
    } else {
        // Pinned text.
        printk(KERN_DEBUG "%s: No Tx buffers free! tx1=%d tx2=%d last=%d\n", dev->name, ei->tx1,
               ei->tx2, ei->lasttx);
        ei->chip_irqs_masked = 0;
        netif_stop_queue(dev);
        reg_write(dev, reg::IMR, isr::enabled);
        enable_irq(dev->irq);
        ei->counters.tx_errors++;
        return static_cast<int>(tx_result::no_buffer);
    }

    if (length == send_length) {
        ei->write_tx_frame(dev, length, skb->data, start_page);
    } else {
        // Short frames go out padded with zeros to the Ethernet minimum.
        unsigned char padded[eth_zlen];
        for (int i = 0; i < eth_zlen; ++i) {
            padded[i] = i < length ? skb->data[i] : 0;
        }
        ei->write_tx_frame(dev, eth_zlen, padded, start_page);
    }

    if (!ei->txing) {
        ei->txing = 1;
        NS8390_trigger_send(dev, static_cast<unsigned int>(send_length), start_page);
        dev->trans_start = jiffies;
        if (start_page == ei->tx_first_page) {
            ei->tx1 = on_the_wire;
            note(ei, last_tx::entry_started_1);
        } else {
            ei->tx2 = on_the_wire;
            note(ei, last_tx::entry_started_2);
        }
    }

    if (ei->tx1 != 0 && ei->tx2 != 0) {
        netif_stop_queue(dev);
    } else {
        netif_start_queue(dev);
    }

    ei->chip_irqs_masked = 0;
    reg_write(dev, reg::IMR, isr::enabled);
    enable_irq(dev->irq);

    dev_kfree_skb(skb);
    ei->counters.tx_bytes += static_cast<unsigned long>(send_length);
    return static_cast<int>(tx_result::taken);
}

void ei_tx_intr(net_device* dev)
{
    ei_nic_state* ei = state_of(dev);
    const u8 status = reg_read_fast(dev, reg::TSR);
    reg_write(dev, reg::ISR, isr::PTX);

    // Start the waiting buffer before anything else; counting can wait.
    if (ei->tx1 < 0) {
        if (!last_was(ei, last_tx::handler_started_1) && !last_was(ei, last_tx::entry_started_1)) {
            // Pinned text.
            printk(KERN_ERR "%s: bogus last_tx_buffer %d, tx1=%d.\n", ei->board_name, ei->lasttx,
                   ei->tx1);
        }
        ei->tx1 = 0;
        if (ei->tx2 > 0) {
            ei->txing = 1;
            NS8390_trigger_send(dev, static_cast<unsigned int>(ei->tx2),
                                ei->tx_first_page + tx_pages);
            dev->trans_start = jiffies;
            ei->tx2 = on_the_wire;
            note(ei, last_tx::handler_started_2);
        } else {
            note(ei, last_tx::finished_1_idle);
            ei->txing = 0;
        }
    } else if (ei->tx2 < 0) {
        if (!last_was(ei, last_tx::handler_started_2) && !last_was(ei, last_tx::entry_started_2)) {
            // Pinned text.
            printk("%s: bogus last_tx_buffer %d, tx2=%d.\n", ei->board_name, ei->lasttx, ei->tx2);
        }
        ei->tx2 = 0;
        if (ei->tx1 > 0) {
            ei->txing = 1;
            NS8390_trigger_send(dev, static_cast<unsigned int>(ei->tx1), ei->tx_first_page);
            dev->trans_start = jiffies;
            ei->tx1 = on_the_wire;
            note(ei, last_tx::handler_started_1);
        } else {
            note(ei, last_tx::finished_2_idle);
            ei->txing = 0;
        }
    }

    net_device_stats& st = ei->counters;
    if ((status & tsr::COL) != 0) {
        st.collisions++;
    }
    if ((status & tsr::PTX) != 0) {
        st.tx_packets++;
    } else {
        st.tx_errors++;
        if ((status & tsr::ABT) != 0) {
            st.tx_aborted_errors++;
            st.collisions += abort_collisions;
        }
        if ((status & tsr::CRS) != 0) {
            st.tx_carrier_errors++;
        }
        if ((status & tsr::FU) != 0) {
            st.tx_fifo_errors++;
        }
        if ((status & tsr::CDH) != 0) {
            st.tx_heartbeat_errors++;
        }
        if ((status & tsr::OWC) != 0) {
            st.tx_window_errors++;
        }
    }
    netif_wake_queue(dev);
}

void ei_tx_err(net_device* dev)
{
    ei_nic_state* ei = state_of(dev);
    const u8 status = reg_read(dev, reg::TSR);
    reg_write(dev, reg::ISR, isr::TXE);

    // Aborted or underrun: the buffer on the wire is done with.
    if ((status & (tsr::ABT | tsr::FU)) != 0) {
        ei_tx_intr(dev);
        return;
    }
    net_device_stats& st = ei->counters;
    st.tx_errors++;
    if ((status & tsr::CRS) != 0) {
        st.tx_carrier_errors++;
    }
    if ((status & tsr::CDH) != 0) {
        st.tx_heartbeat_errors++;
    }
    if ((status & tsr::OWC) != 0) {
        st.tx_window_errors++;
    }
}

}  // namespace ringnic

using namespace ringnic;

extern "C" void ei_tx_timeout(net_device* dev)
{
    ei_nic_state* ei = state_of(dev);
    const long ticks = static_cast<long>(jiffies - dev->trans_start);
    ei->counters.tx_errors++;

    unsigned long flags;
    local_irq_save(flags);
    const u8 status = reg_read_fast(dev, reg::TSR);
    const u8 pending = reg_read_fast(dev, reg::ISR);
    local_irq_restore(flags);

    const char* reason = "cable problem?";
    if ((status & tsr::ABT) != 0) {
        reason = "excess collisions.";
    } else if (pending != 0) {
        reason = "lost interrupt?";
    }
    // Pinned text.
    printk(KERN_DEBUG "%s: Tx timed out, %s TSR=%#2x, ISR=%#2x, t=%d.\n", dev->name, reason, status,
           pending, static_cast<int>(ticks));

    // Nothing pending and nothing ever sent: perhaps the wrong port is in use;
    // the reset below brings the board up on the other one.
    if (pending == 0 && ei->counters.tx_packets == 0) {
        ei->media_port = static_cast<u8>(ei->media_port ^ media_port_toggle);
    }

    disable_irq_nosync(dev->irq);
    ei->board_reset(dev);
    NS8390_init(dev, 1);
    enable_irq(dev->irq);
    netif_wake_queue(dev);
}
