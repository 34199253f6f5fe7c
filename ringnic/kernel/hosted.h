// The hosted stand-in for the kernel, for tests on the build machine: it does
// what the core expects of each kernel call and records what the core did.
// Port I/O goes to an attached chip (a model); every access is checked
// against the rule that the chip is touched only with local interrupts off,
// with the board's line disabled, or from the interrupt handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kernel.h"

namespace ringnic::hosted {

// What sits behind the sixteen ports from base_addr on.
class PortDevice {
public:
    virtual ~PortDevice() = default;
    virtual u8 read(unsigned offset) = 0;
    virtual void write(unsigned offset, u8 value) = 0;
    // The chip's interrupt output.
    virtual bool interrupt_asserted() const = 0;
};

struct PortAccess {
    unsigned offset;  // from the chip's base
    u8 value;
    bool write;
    bool pausing;
    bool local_irqs_off;
    bool line_disabled;
    bool in_irq;
};

struct LogLine {
    std::string level;  // "<0>".."<7>", or "" for the default level
    std::string text;   // the message without its level prefix
};

struct RxFrame {
    std::vector<u8> bytes;  // the whole frame, link-level header included
    unsigned short protocol;
    net_device* dev;
    std::size_t headroom;     // bytes of the buffer before the frame's first byte
    std::size_t buffer_size;  // what alloc_skb was asked for
};

// The transmit-queue calls, in order, per device.
enum class QueueOp { start, stop, wake };

// Clears every record and setting (attached chip, log, frames, failures).
void reset();

void attach_chip(unsigned long base, unsigned int irq, PortDevice* chip);

std::vector<PortAccess>& trace();
void set_tracing(bool on);      // on by default
std::uint64_t port_accesses();  // all accesses since reset, traced or not

std::vector<LogLine>& log();
std::vector<RxFrame>& received();
// Breaches of the concurrency rule and other misuse seen by the layer.
std::vector<std::string>& violations();

bool local_irqs_enabled();
int line_disable_depth(unsigned int irq);
bool in_interrupt();

// Interrupts: with automatic delivery on, the handler of the chip's line runs
// as soon as the chip asserts its output and the line and the processor
// accept interrupts (after a port write, enable_irq, a restore of the local
// state, or a call of deliver_interrupts).
void set_auto_delivery(bool on);
void deliver_interrupts();
// Runs the line's handler now, in interrupt context, whatever the masks say
// (a handler already under way, or another device on a shared line).
void run_handler_now(unsigned int irq);
// Runs fn in interrupt context (for calling the handler's helpers directly).
void run_in_interrupt(const std::function<void()>& fn);

// The next n allocations of each kind fail.
void fail_kmalloc(int n);
void fail_alloc_skb(int n);
int alloc_skb_failures_left();
int live_skbs();
unsigned long delayed_us();                  // busy-wait time asked for since reset
int queue_schedules(const net_device* dev);  // wakes that scheduled the queue
std::vector<QueueOp>& queue_ops(const net_device* dev);

// Marks the device open or closed, as the stack does around open and stop.
void set_running(net_device* dev, bool running);
void free_netdev(net_device* dev);

}  // namespace ringnic::hosted
