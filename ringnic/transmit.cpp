// The transmit path: two 6-page buffers in board memory used in turn, so that
// the next frame is loaded while the chip sends the current one and the
// interrupt handler can start it the moment the first is done.
#include "core.h"

namespace ringnic {

namespace {

constexpr s16 on_the_wire = -1;

// lasttx codes
constexpr s16 entry_started_1 = -1;
constexpr s16 entry_started_2 = -2;
constexpr s16 handler_started_1 = 1;
constexpr s16 handler_started_2 = 2;
constexpr s16 finished_1_idle = 20;
constexpr s16 finished_2_idle = 10;

}  // namespace

void NS8390_trigger_send(net_device* dev, unsigned int length, int start_page)
{
    reg_write(dev, reg::CR, cr::page0);
    if ((reg_read(dev, reg::CR) & cr::TXP) != 0) {
        printk(KERN_WARNING "%s: trigger_send() called with the transmitter busy.\n", dev->name);
        return;
    }
    reg_write(dev, reg::TBCR0, static_cast<u8>(length & 0xFFu));
    reg_write(dev, reg::TBCR1, static_cast<u8>((length >> 8) & 0xFFu));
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
        return 0;
    }

    // Mask the chip first, then its line, so that no interrupt handler runs
    // on the chip while this entry uses it.
    unsigned long flags;
    local_irq_save(flags);
    reg_write(dev, reg::IMR, 0x00);
    local_irq_restore(flags);
    disable_irq_nosync(dev->irq);
    ei->chip_irqs_masked = 1;

    const int send_length = length < eth_zlen ? eth_zlen : length;
    int start_page;
    if (ei->tx1 == 0) {
        start_page = ei->tx_first_page;
        ei->tx1 = static_cast<s16>(send_length);
        if (ei->tx2 > 0) {
            printk(KERN_DEBUG "%s: idle transmitter tx2=%d, lasttx=%d, txing=%d.\n", dev->name,
                   ei->tx2, ei->lasttx, ei->txing);
        }
    } else if (ei->tx2 == 0) {
        start_page = ei->tx_first_page + tx_pages;
        ei->tx2 = static_cast<s16>(send_length);
        if (ei->tx1 > 0) {
            printk(KERN_DEBUG "%s: idle transmitter, tx1=%d, lasttx=%d, txing=%d.\n", dev->name,
                   ei->tx1, ei->lasttx, ei->txing);
        }
    } else {
        printk(KERN_DEBUG "%s: No Tx buffers free! tx1=%d tx2=%d last=%d\n", dev->name, ei->tx1,
               ei->tx2, ei->lasttx);
        ei->chip_irqs_masked = 0;
        netif_stop_queue(dev);
        reg_write(dev, reg::IMR, isr::enabled);
        enable_irq(dev->irq);
        ei->counters.tx_errors++;
        return 1;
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
            ei->lasttx = entry_started_1;
        } else {
            ei->tx2 = on_the_wire;
            ei->lasttx = entry_started_2;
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
    return 0;
}

void ei_tx_intr(net_device* dev)
{
    ei_nic_state* ei = state_of(dev);
    const u8 status = reg_read_fast(dev, reg::TSR);
    reg_write(dev, reg::ISR, isr::PTX);

    // Start the waiting buffer before anything else; counting can wait.
    if (ei->tx1 < 0) {
        if (ei->lasttx != handler_started_1 && ei->lasttx != entry_started_1) {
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
            ei->lasttx = handler_started_2;
        } else {
            ei->lasttx = finished_1_idle;
            ei->txing = 0;
        }
    } else if (ei->tx2 < 0) {
        if (ei->lasttx != handler_started_2 && ei->lasttx != entry_started_2) {
            printk("%s: bogus last_tx_buffer %d, tx2=%d.\n", ei->board_name, ei->lasttx, ei->tx2);
        }
        ei->tx2 = 0;
        if (ei->tx1 > 0) {
            ei->txing = 1;
            NS8390_trigger_send(dev, static_cast<unsigned int>(ei->tx1), ei->tx_first_page);
            dev->trans_start = jiffies;
            ei->tx1 = on_the_wire;
            ei->lasttx = handler_started_1;
        } else {
            ei->lasttx = finished_2_idle;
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
            st.collisions += 16;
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
