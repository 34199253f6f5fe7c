// Socket buffers: one frame with room in front (headroom) and behind.
#pragma once

#include "slab.h"
#include "types.h"

struct net_device;

struct sk_buff {
    net_device* dev;          // device the frame came in on or goes out of
    unsigned short protocol;  // link-level protocol, as eth_type_trans gives it
    unsigned int len;         // bytes from data to tail
    unsigned char* head;      // start of the buffer
    unsigned char* data;      // start of the frame
    unsigned char* tail;      // end of the frame
    unsigned char* end;       // end of the buffer
    unsigned char* mac;       // link-level header, set by eth_type_trans
    unsigned char pkt_type;   // to us, broadcast, multicast or other host
};

extern "C" {
// A buffer of size bytes, empty (data == tail == head); null when none can be had.
sk_buff* alloc_skb(unsigned int size, int gfp_mask);
// Releases a buffer that the driver owns.
void dev_kfree_skb(sk_buff* skb);
}

// Moves the empty buffer's start on by len bytes of headroom.
static inline void skb_reserve(sk_buff* skb, unsigned int len)
{
    skb->data += len;
    skb->tail += len;
}

// Extends the frame by len bytes at its end; returns where they begin.
static inline unsigned char* skb_put(sk_buff* skb, unsigned int len)
{
    unsigned char* old_tail = skb->tail;
    skb->tail += len;
    skb->len += len;
    return old_tail;
}

// Removes len bytes from the frame's front; returns the new start.
static inline unsigned char* skb_pull(sk_buff* skb, unsigned int len)
{
    skb->len -= len;
    skb->data += len;
    return skb->data;
}

// Receive buffers: 16 bytes of headroom for the stack's use.
constexpr unsigned int dev_alloc_skb_headroom = 16;

// A receive buffer for length bytes, taken in atomic mode, with the headroom
// already reserved; null when none can be had.
static inline sk_buff* dev_alloc_skb(unsigned int length)
{
    sk_buff* skb = alloc_skb(length + dev_alloc_skb_headroom, GFP_ATOMIC);
    if (skb != nullptr) {
        skb_reserve(skb, dev_alloc_skb_headroom);
    }
    return skb;
}
