// What the core's own files share: register access and the internal
// operations that the exports and the installed device operations call.
//
// Errors and the log: the exports return 0 or a negative error number
// (-ENXIO, -ENOMEM); internal operations return an enum class where there is
// more than one outcome. Every diagnostic goes through printk with its level
// as the prefix of the format string. The texts are pinned: log watchers and
// board-driver authors match them word for word, spelling and "%#2x" forms
// included, so each is marked where it is printed and is never reworded.
#pragma once

#include "ns8390.h"

namespace ringnic {

inline ei_nic_state* state_of(net_device* dev)
{
    return static_cast<ei_nic_state*>(dev->priv);
}

inline unsigned short port_of(const net_device* dev, unsigned offset)
{
    return static_cast<unsigned short>(dev->base_addr + offset);
}

// Pausing accessors: the rule for every register access.
inline u8 reg_read(const net_device* dev, unsigned offset)
{
    return inb_p(port_of(dev, offset));
}

inline void reg_write(const net_device* dev, unsigned offset, u8 value)
{
    outb_p(value, port_of(dev, offset));
}

// Plain accessors, for the few places that do without the pause.
inline u8 reg_read_fast(const net_device* dev, unsigned offset)
{
    return inb(port_of(dev, offset));
}

inline void reg_write_fast(const net_device* dev, unsigned offset, u8 value)
{
    outb(value, port_of(dev, offset));
}

// The low byte of a value, for register writes.
constexpr u8 low_byte(int v)
{
    return static_cast<u8>(static_cast<unsigned>(v) & 0xFFu);
}

// Adds the three tally counters (each cleared by its read) to the statistics.
inline void harvest_tallies(net_device* dev, ei_nic_state* ei)
{
    ei->counters.rx_frame_errors += reg_read(dev, reg::CNTR0);
    ei->counters.rx_crc_errors += reg_read(dev, reg::CNTR1);
    ei->counters.rx_missed_errors += reg_read(dev, reg::CNTR2);
}

// Initialisation, filter and statistics (init.cpp, filter.cpp).
// __ethdev_init is the set-up routine handed to alloc_netdev.
int __ethdev_init(net_device* dev);
net_device_stats* get_stats(net_device* dev);
void set_multicast_list(net_device* dev);
void do_set_multicast_list(net_device* dev);
// Hash filter bit (0..63) of a 6-byte multicast address.
unsigned multicast_hash_bit(const unsigned char* addr);

// Transmit path and its timeout recovery (transmit.cpp; ei_tx_timeout is
// exported). ei_start_xmit is the device's hard_start_xmit, whose int result
// the stack reads: a tx_result's value.
enum class tx_result : int {
    taken = 0,      // copied and released
    no_buffer = 1,  // both buffers taken: the frame stays with the caller
};
int ei_start_xmit(sk_buff* skb, net_device* dev);
void NS8390_trigger_send(net_device* dev, unsigned int length, int start_page);
void ei_tx_intr(net_device* dev);
void ei_tx_err(net_device* dev);

// Receive ring walker and overflow recovery (receive.cpp), run from the
// interrupt dispatch (interrupt.cpp).
void ei_receive(net_device* dev);
void ei_rx_overrun(net_device* dev);

}  // namespace ringnic
