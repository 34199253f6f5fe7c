// Bringing the chip into and out of service: the record's set-up, the chip
// initialisation sequence, open and close, and the statistics entry. (The
// recovery from a transmit timeout lives with the transmit path.)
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

// The transmit watchdog's period when the board driver set none.
constexpr int default_watchdog_ticks = 20;

}  // namespace

// The set-up routine that alloc_ei_netdev hands to alloc_netdev, which runs it
// on the new device with priv already pointing at the zero-filled record.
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
    reg_write(dev, reg::IMR, isr::none);

    reg_write(dev, reg::CR, cr::page1_stop);
    for (unsigned i = 0; i < ETH_ALEN; ++i) {
        reg_write(dev, reg::PAR0 + i, dev->dev_addr[i]);
        if (reg_read(dev, reg::PAR0 + i) != dev->dev_addr[i]) {
            // Pinned text (its spelling too).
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
        // Pinned text.
        printk(KERN_EMERG "%s: ei_open passed a non-existent device!\n", dev->name);
        return -ENXIO;
    }
    if (dev->tx_timeout == nullptr) {
        dev->tx_timeout = ei_tx_timeout;
    }
    if (dev->watchdog_timeo <= 0) {
        dev->watchdog_timeo = default_watchdog_ticks;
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
