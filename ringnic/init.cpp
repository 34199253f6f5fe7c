// Bringing the chip into and out of service: the record's set-up, the chip
// initialisation sequence, open and close, statistics and the recovery from
// a transmit timeout.
#include "core.h"

namespace ringnic {

namespace {

void zero_fill(void* p, std::size_t n)
{
    auto* bytes = static_cast<unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = 0;
    }
}

// Adds the three tally counters (each cleared by its read) to the statistics.
void harvest_tallies(net_device* dev, ei_nic_state* ei)
{
    ei->counters.rx_frame_errors += reg_read(dev, reg::CNTR0);
    ei->counters.rx_crc_errors += reg_read(dev, reg::CNTR1);
    ei->counters.rx_missed_errors += reg_read(dev, reg::CNTR2);
}

}  // namespace

int __ethdev_init(net_device* dev)
{
    return ethdev_init(dev);
}

net_device_stats* get_stats(net_device* dev)
{
    ei_nic_state* ei = state_of(dev);
    if (!netif_running(dev)) {
        return &ei->counters;
    }
    unsigned long flags;
    local_irq_save(flags);
    harvest_tallies(dev, ei);
    local_irq_restore(flags);
    return &ei->counters;
}

}  // namespace ringnic

using namespace ringnic;

extern "C" int ethdev_init(net_device* dev)
{
    if (dev->priv == nullptr) {
        dev->priv = kmalloc(sizeof(ei_nic_state), GFP_KERNEL);
        if (dev->priv == nullptr) {
            return -ENOMEM;
        }
        zero_fill(dev->priv, sizeof(ei_nic_state));
    }
    dev->hard_start_xmit = ei_start_xmit;
    dev->get_stats = get_stats;
    dev->set_multicast_list = set_multicast_list;
    ether_setup(dev);
    return 0;
}

extern "C" net_device* alloc_ei_netdev()
{
    return alloc_netdev(static_cast<int>(sizeof(ei_nic_state)), "eth%d", __ethdev_init);
}

extern "C" void NS8390_init(net_device* dev, int startp)
{
    ei_nic_state* ei = state_of(dev);
    u8 data_config = dcr::bytes;
    if (ei->word_transfers) {
        data_config = ei->big_endian_bus ? dcr::words_be : dcr::words_le;
    }

    reg_write(dev, reg::CR, cr::page0_stop);
    reg_write(dev, reg::DCR, data_config);
    reg_write(dev, reg::RBCR0, 0x00);
    reg_write(dev, reg::RBCR1, 0x00);
    reg_write(dev, reg::RCR, rcr::monitor);
    reg_write(dev, reg::TCR, tcr::loopback);

    reg_write(dev, reg::TPSR, ei->tx_first_page);
    reg_write(dev, reg::PSTART, ei->ring_first_page);
    reg_write(dev, reg::BNRY, low_byte(ei->ring_end_page - 1));
    ei->next_rx_page = ei->ring_first_page;
    reg_write(dev, reg::PSTOP, ei->ring_end_page);

    reg_write(dev, reg::ISR, isr::all);
    reg_write(dev, reg::IMR, 0x00);

    reg_write(dev, reg::CR, cr::page1_stop);
    for (unsigned i = 0; i < ETH_ALEN; ++i) {
        reg_write(dev, reg::PAR0 + i, dev->dev_addr[i]);
        if (reg_read(dev, reg::PAR0 + i) != dev->dev_addr[i]) {
            printk(KERN_ERR "Hw. address read/write mismap %d\n", static_cast<int>(i));
        }
    }
    reg_write(dev, reg::CURR, ei->ring_first_page);
    reg_write(dev, reg::CR, cr::page0_stop);

    netif_start_queue(dev);
    ei->txing = 0;
    ei->tx1 = 0;
    ei->tx2 = 0;
    if (startp == 0) {
        return;
    }

    reg_write(dev, reg::ISR, isr::all);
    reg_write(dev, reg::IMR, isr::enabled);
    reg_write(dev, reg::CR, cr::page0_start);
    reg_write(dev, reg::TCR, tcr::normal);
    reg_write(dev, reg::RCR, rcr::broadcast);
    do_set_multicast_list(dev);
}

extern "C" int ei_open(net_device* dev)
{
    if (dev->priv == nullptr) {
        printk(KERN_EMERG "%s: ei_open passed a non-existent device!\n", dev->name);
        return -ENXIO;
    }
    if (dev->tx_timeout == nullptr) {
        dev->tx_timeout = ei_tx_timeout;
    }
    if (dev->watchdog_timeo <= 0) {
        dev->watchdog_timeo = 20;
    }
    unsigned long flags;
    local_irq_save(flags);
    NS8390_init(dev, 1);
    netif_start_queue(dev);
    local_irq_restore(flags);
    state_of(dev)->chip_irqs_masked = 0;
    return 0;
}

extern "C" int ei_close(net_device* dev)
{
    unsigned long flags;
    local_irq_save(flags);
    NS8390_init(dev, 0);
    local_irq_restore(flags);
    netif_stop_queue(dev);
    return 0;
}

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
    printk(KERN_DEBUG "%s: Tx timed out, %s TSR=%#2x, ISR=%#2x, t=%d.\n", dev->name, reason, status,
           pending, static_cast<int>(ticks));

    // Nothing pending and nothing ever sent: perhaps the wrong port is in use;
    // the reset below brings the board up on the other one.
    if (pending == 0 && ei->counters.tx_packets == 0) {
        ei->media_port = static_cast<u8>(ei->media_port ^ 0x01u);
    }

    disable_irq_nosync(dev->irq);
    ei->board_reset(dev);
    NS8390_init(dev, 1);
    enable_irq(dev->irq);
    netif_wake_queue(dev);
}
