// The guest's side of the kernel driver interface that ringnic.o imports,
// plus what a tiny network stack would do around a driver: opening and
// closing a device, queueing a frame for transmission, the transmit
// watchdog, and a log of the frames that the driver handed up.
#pragma once

#include "ns8390.h"

#include <cstddef>
#include <cstdint>

namespace guest {

void runtime_init();

// dev_open sets the running state and calls the device's open; dev_close
// clears it and calls stop (the order of the 2.4 stack).
int dev_open(net_device* dev);
int dev_close(net_device* dev);
bool queue_stopped(const net_device* dev);

// Called on every interrupt of a requested line before each of its
// handlers, with that handler's cookie, for the scenario's own counting.
void set_irq_observer(void (*observer)(unsigned int irq, void* dev_id));
// Called after each handler, for checking what the handler did.
void set_irq_after_observer(void (*observer)(unsigned int irq, void* dev_id));

// Runs the transmit watchdog: a device whose queue has been stopped for
// longer than its watchdog_timeo gets its tx_timeout called. Returns true
// when it fired. Called from the guest's idle loop (process context).
bool watchdog_poll(net_device* dev);
std::uint32_t watchdog_firings();

// A frame that netif_rx received, as far as the scenario checks it.
struct rx_record {
    std::uint32_t length;   // whole frame, link-level header included
    std::uint32_t crc;      // CRC-32 (as zlib computes it) of those bytes
    std::uint8_t pkt_type;  // what eth_type_trans decided
    std::uint8_t head[20];  // the first bytes, for markers
    bool head_ok;           // the data pointer sat where eth_type_trans left it
    const net_device* dev;  // the device it came in on
};

// Next unread record, or null. Records are kept in order.
const rx_record* rx_log_next();
std::uint32_t rx_log_lost();  // records that did not fit the log

std::uint32_t crc32_frame(const std::uint8_t* p, std::size_t len);

// Bytes of the heap in use.
std::size_t heap_in_use();

}  // namespace guest
