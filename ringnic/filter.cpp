// The receive filter: the 64-bit multicast hash in MAR0..MAR7 and the
// receive configuration that goes with the interface flags.
#include "core.h"

namespace ringnic {

namespace {

constexpr u8 all_hash_bits = 0xFF;  // a MAR byte that passes every hash value

}  // namespace

unsigned multicast_hash_bit(const unsigned char* addr)
{
    // The chip hashes with the Ethernet CRC taken most significant bit first,
    // which is the reflected CRC with its bits reversed; it uses the top six.
    const u32 crc = crc32_le(0xFFFFFFFFu, addr, ETH_ALEN);
    return bitreverse(crc) >> 26;
}

void do_set_multicast_list(net_device* dev)
{
    ei_nic_state* ei = state_of(dev);
    const bool promiscuous = (dev->flags & IFF_PROMISC) != 0;
    const bool all_multicast = (dev->flags & IFF_ALLMULTI) != 0;

    if (promiscuous || all_multicast) {
        for (u8& b : ei->multicast_hash) {
            b = all_hash_bits;
        }
    } else {
        for (u8& b : ei->multicast_hash) {
            b = 0x00;
        }
        for (const dev_mc_list* mc = dev->mc_list; mc != nullptr; mc = mc->next) {
            if (mc->dmi_addrlen != ETH_ALEN) {
                // Pinned text.
                printk(KERN_INFO "%s: invalid multicast address length given.\n", dev->name);
                continue;
            }
            const unsigned bit = multicast_hash_bit(mc->dmi_addr);
            ei->multicast_hash[bit >> 3] =
                static_cast<u8>(ei->multicast_hash[bit >> 3] | (1u << (bit & 7u)));
        }
    }

    // Only broadcast and our own address while the hash changes under the chip.
    if (netif_running(dev)) {
        reg_write(dev, reg::RCR, rcr::broadcast);
    }
    reg_write(dev, reg::CR, cr::page1);
    for (unsigned i = 0; i < sizeof ei->multicast_hash; ++i) {
        reg_write(dev, reg::MAR0 + i, ei->multicast_hash[i]);
    }
    reg_write(dev, reg::CR, cr::page0);

    if (promiscuous) {
        reg_write(dev, reg::RCR, rcr::promiscuous);
    } else if (all_multicast || dev->mc_list != nullptr) {
        reg_write(dev, reg::RCR, rcr::multicast);
    } else {
        reg_write(dev, reg::RCR, rcr::broadcast);
    }
}

void set_multicast_list(net_device* dev)
{
    unsigned long flags;
    local_irq_save(flags);
    do_set_multicast_list(dev);
    local_irq_restore(flags);
}

}  // namespace ringnic
