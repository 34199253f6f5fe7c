// What the core's own files share: register access and the internal
// operations that the exports and the installed device operations call.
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

// Initialisation, filter and statistics (init.cpp, filter.cpp).
int __ethdev_init(net_device* dev);
net_device_stats* get_stats(net_device* dev);
void set_multicast_list(net_device* dev);
void do_set_multicast_list(net_device* dev);
// Hash filter bit (0..63) of a 6-byte multicast address.
unsigned multicast_hash_bit(const unsigned char* addr);

// Transmit path (transmit.cpp).
int ei_start_xmit(sk_buff* skb, net_device* dev);
void NS8390_trigger_send(net_device* dev, unsigned int length, int start_page);
void ei_tx_intr(net_device* dev);
void ei_tx_err(net_device* dev);

// Receive ring (interrupt.cpp).
void ei_receive(net_device* dev);
void ei_rx_overrun(net_device* dev);

}  // namespace ringnic
