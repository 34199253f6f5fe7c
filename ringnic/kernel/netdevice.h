// Network devices as the 2.4 network stack sees them.
#pragma once

#include "skbuff.h"
#include "types.h"

constexpr std::size_t IFNAMSIZ = 16;
constexpr std::size_t ETH_ALEN = 6;
constexpr int ETH_HLEN = 14;

// Interface flags (net_device::flags).
constexpr unsigned int IFF_UP = 0x1;
constexpr unsigned int IFF_BROADCAST = 0x2;
constexpr unsigned int IFF_PROMISC = 0x100;
constexpr unsigned int IFF_ALLMULTI = 0x200;
constexpr unsigned int IFF_MULTICAST = 0x1000;

// Bits of net_device::state.
constexpr unsigned long LINK_STATE_XOFF = 1ul << 0;   // transmit queue stopped
constexpr unsigned long LINK_STATE_START = 1ul << 1;  // device opened (running)

struct net_device_stats {
    unsigned long rx_packets;
    unsigned long tx_packets;
    unsigned long rx_bytes;
    unsigned long tx_bytes;
    unsigned long rx_errors;
    unsigned long tx_errors;
    unsigned long rx_dropped;
    unsigned long tx_dropped;
    unsigned long multicast;
    unsigned long collisions;

    unsigned long rx_length_errors;
    unsigned long rx_over_errors;
    unsigned long rx_crc_errors;
    unsigned long rx_frame_errors;
    unsigned long rx_fifo_errors;
    unsigned long rx_missed_errors;

    unsigned long tx_aborted_errors;
    unsigned long tx_carrier_errors;
    unsigned long tx_fifo_errors;
    unsigned long tx_heartbeat_errors;
    unsigned long tx_window_errors;

    unsigned long rx_compressed;
    unsigned long tx_compressed;
};

// One multicast address the stack wants received.
struct dev_mc_list {
    dev_mc_list* next;
    unsigned char dmi_addr[8];
    unsigned char dmi_addrlen;
    int dmi_users;
};

struct net_device {
    char name[IFNAMSIZ];
    unsigned long base_addr;  // first I/O port of the chip
    unsigned int irq;         // interrupt line
    unsigned long state;      // LINK_STATE_* bits, kept by the netif_* calls
    unsigned int flags;       // IFF_* bits
    unsigned short type;
    unsigned short hard_header_len;
    unsigned int mtu;
    unsigned char addr_len;
    unsigned char dev_addr[ETH_ALEN];  // station address
    unsigned char broadcast[ETH_ALEN];
    unsigned long tx_queue_len;

    dev_mc_list* mc_list;
    int mc_count;

    unsigned long trans_start;  // jiffies at the last transmission start
    unsigned long last_rx;      // jiffies at the last frame received
    int watchdog_timeo;         // ticks before tx_timeout is called

    void* priv;  // the driver's per-device record

    int (*open)(net_device* dev);
    int (*stop)(net_device* dev);
    int (*hard_start_xmit)(sk_buff* skb, net_device* dev);
    net_device_stats* (*get_stats)(net_device* dev);
    void (*set_multicast_list)(net_device* dev);
    void (*tx_timeout)(net_device* dev);
};

extern "C" {
// A zero-filled device with a zero-filled private area of sizeof_priv bytes
// that priv points to; the name comes from the template ("eth%d"); setup runs
// on it and a non-zero result from setup discards it. Null on failure.
net_device* alloc_netdev(int sizeof_priv, const char* name_template, int (*setup)(net_device* dev));
// Fills in the Ethernet defaults; leaves the driver's operations alone.
void ether_setup(net_device* dev);
// Takes the link-level header off a received frame; returns its protocol.
unsigned short eth_type_trans(sk_buff* skb, net_device* dev);
// Hands a received frame to the stack, which owns it from then on.
int netif_rx(sk_buff* skb);

// Transmit queue: started, stopped, and woken (started and, if it was
// stopped, scheduled for transmission).
void netif_start_queue(net_device* dev);
void netif_stop_queue(net_device* dev);
void netif_wake_queue(net_device* dev);
// Non-zero while the device is open.
int netif_running(const net_device* dev);
}
