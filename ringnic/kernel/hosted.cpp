// The hosted kernel stand-in; see hosted.h.
#include "hosted.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

extern "C" {
// Routes the driver's port accesses to an attached chip model and records what the driver did, so
// that a test can inspect it afterwards. State other than jiffies lives in one object reached
// through st(), which reset replaces. Interrupts are synchronous: with auto delivery on, a port
// write, a flag restore or enable_irq may run the handler before it returns. Broken rules are
// collected as text and the run goes on. A chip has to be attached before port use, or accesses
// become violations and reads give 0xFF.
volatile unsigned long jiffies = 0;
}

namespace ringnic::hosted {

namespace {

struct IrqLine {
    irq_handler_t handler = nullptr;
    void* dev_id = nullptr;
    // Nesting count: after two disable_irq_nosync calls the line opens only at the second
    // enable_irq.
    int disable_depth = 0;
};

struct State {
    unsigned long chip_base = 0;
    unsigned int chip_irq = 0;
    // Not owned: reset drops the pointer without deleting the chip.
    PortDevice* chip = nullptr;
    bool tracing = true;
    std::uint64_t accesses = 0;
    std::vector<PortAccess> trace;
    std::vector<LogLine> log;
    std::vector<RxFrame> received;
    std::vector<std::string> violations;
    bool irqs_enabled = true;
    bool in_irq = false;
    bool auto_delivery = false;
    std::map<unsigned int, IrqLine> lines;
    // How many coming allocations fail; alloc_netdev draws on this count as well as kmalloc.
    int kmalloc_failures = 0;
    int skb_failures = 0;
    int live_skbs = 0;
    unsigned long delayed_us = 0;
    std::map<const net_device*, int> schedules;
    std::map<const net_device*, std::vector<QueueOp>> queue_ops;
    int next_ifindex = 0;
};

State& st()
{
    static State s;
    return s;
}

void violation(const std::string& what)
{
    st().violations.push_back(what);
}

// Looks up with find, so that asking about an unknown line does not create an entry for it.
bool line_disabled(unsigned int irq)
{
    auto it = st().lines.find(irq);
    return it != st().lines.end() && it->second.disable_depth > 0;
}

bool deliverable()
{
    State& s = st();
    // The in_irq test keeps a handler's own port writes from entering the handler again.
    return s.chip != nullptr && s.auto_delivery && !s.in_irq && s.irqs_enabled &&
           !line_disabled(s.chip_irq) && s.chip->interrupt_asserted();
}

void call_handler(unsigned int irq)
{
    State& s = st();
    auto it = s.lines.find(irq);
    if (it == s.lines.end() || it->second.handler == nullptr) {
        violation("interrupt on line " + std::to_string(irq) + " without a handler");
        return;
    }
    // Saved and put back, not simply cleared, so a handler called inside run_in_interrupt leaves
    // the flag set for the rest of that function.
    const bool was_in_irq = s.in_irq;
    s.in_irq = true;
    it->second.handler(static_cast<int>(irq), it->second.dev_id, nullptr);
    s.in_irq = was_in_irq;
}

void maybe_deliver()
{
    // A chip that stays asserted after its handler ran would loop forever
    // here; a real line would too, so the bound only stops a broken test.
    for (int i = 0; i < 1000 && deliverable(); ++i) {
        call_handler(st().chip_irq);
    }
}

PortDevice* chip_for(unsigned short port, unsigned& offset)
{
    State& s = st();
    // The chip answers on 16 ports: a base of 0x300 covers 0x300 to 0x30F.
    if (s.chip == nullptr || port < s.chip_base || port >= s.chip_base + 16) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "access to port %#x where no chip is", port);
        violation(buf);
        return nullptr;
    }
    offset = static_cast<unsigned>(port - s.chip_base);
    return s.chip;
}

void record(unsigned offset, u8 value, bool write, bool pausing)
{
    State& s = st();
    ++s.accesses;
    // Any one of three conditions is enough to hold interrupts off: the local flag, the disabled
    // line, or already running as a handler.
    const bool held = !s.irqs_enabled || line_disabled(s.chip_irq) || s.in_irq;
    if (!held) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "chip %s at offset %#x with interrupts open",
                      write ? "write" : "read", offset);
        violation(buf);
    }
    if (s.tracing) {
        s.trace.push_back(PortAccess{offset, value, write, pausing, !s.irqs_enabled,
                                     line_disabled(s.chip_irq), s.in_irq});
    }
}

u8 port_in(unsigned short port, bool pausing)
{
    unsigned offset = 0;
    PortDevice* chip = chip_for(port, offset);
    if (chip == nullptr) {
        return 0xFF;
    }
    const u8 value = chip->read(offset);
    record(offset, value, false, pausing);
    return value;
}

void port_out(unsigned char value, unsigned short port, bool pausing)
{
    unsigned offset = 0;
    PortDevice* chip = chip_for(port, offset);
    if (chip == nullptr) {
        return;
    }
    // Recorded before the chip acts and before delivery, so the accesses of a handler started by
    // this write come later in the trace.
    record(offset, value, true, pausing);
    chip->write(offset, value);
    maybe_deliver();
}

}  // namespace

void reset()
{
    // This also detaches the chip and forgets handlers, so both must be set up again. Call it with
    // no socket buffer outstanding: the live count restarts at 0, and freeing an older buffer
    // would take it to -1.
    st() = State{};
    jiffies = 0;
}

void attach_chip(unsigned long base, unsigned int irq, PortDevice* chip)
{
    st().chip_base = base;
    st().chip_irq = irq;
    st().chip = chip;
}

// Hands out the live vector, so the caller can clear it between steps; the reference survives
// reset, which assigns into the same object.
std::vector<PortAccess>& trace()
{
    return st().trace;
}
void set_tracing(bool on)
{
    st().tracing = on;
}
std::uint64_t port_accesses()
{
    return st().accesses;
}
std::vector<LogLine>& log()
{
    return st().log;
}
std::vector<RxFrame>& received()
{
    return st().received;
}
std::vector<std::string>& violations()
{
    return st().violations;
}
bool local_irqs_enabled()
{
    return st().irqs_enabled;
}
int line_disable_depth(unsigned int irq)
{
    auto it = st().lines.find(irq);
    return it == st().lines.end() ? 0 : it->second.disable_depth;
}
bool in_interrupt()
{
    return st().in_irq;
}
void set_auto_delivery(bool on)
{
    st().auto_delivery = on;
}

void deliver_interrupts()
{
    const bool was = st().auto_delivery;
    // Overrides just the auto delivery switch for this call; a closed local flag or a disabled
    // line still blocks the handler.
    st().auto_delivery = true;
    maybe_deliver();
    st().auto_delivery = was;
}

// Skips the deliverable checks, so the handler runs even with the line disabled or the chip not
// asserting.
void run_handler_now(unsigned int irq)
{
    call_handler(irq);
}

// While fn runs, port accesses count as held, netif_rx is accepted and nothing is delivered. An
// interrupt raised meanwhile waits for a later delivery point, as none follows here.
void run_in_interrupt(const std::function<void()>& fn)
{
    const bool was_in_irq = st().in_irq;
    st().in_irq = true;
    fn();
    st().in_irq = was_in_irq;
}
void fail_kmalloc(int n)
{
    st().kmalloc_failures = n;
}
void fail_alloc_skb(int n)
{
    st().skb_failures = n;
}
int alloc_skb_failures_left()
{
    return st().skb_failures;
}
int live_skbs()
{
    return st().live_skbs;
}
unsigned long delayed_us()
{
    return st().delayed_us;
}

int queue_schedules(const net_device* dev)
{
    auto it = st().schedules.find(dev);
    return it == st().schedules.end() ? 0 : it->second;
}

std::vector<QueueOp>& queue_ops(const net_device* dev)
{
    return st().queue_ops[dev];
}

void set_running(net_device* dev, bool running)
{
    if (running) {
        dev->state |= LINK_STATE_START;
    } else {
        dev->state &= ~LINK_STATE_START;
    }
}

void free_netdev(net_device* dev)
{
    std::free(dev->priv);
    std::free(dev);
}

}  // namespace ringnic::hosted

using namespace ringnic::hosted;

extern "C" {

unsigned char inb(unsigned short port)
{
    return port_in(port, false);
}
unsigned char inb_p(unsigned short port)
{
    return port_in(port, true);
}
void outb(unsigned char value, unsigned short port)
{
    port_out(value, port, false);
}
void outb_p(unsigned char value, unsigned short port)
{
    port_out(value, port, true);
}

unsigned long arch_local_irq_save()
{
    // The old state is returned so that pairs nest: an inner save returns 0, its restore keeps
    // interrupts closed, and the outer restore with 1 opens them.
    const unsigned long flags = st().irqs_enabled ? 1 : 0;
    st().irqs_enabled = false;
    return flags;
}

void arch_local_irq_restore(unsigned long flags)
{
    st().irqs_enabled = flags != 0;
    // An interrupt that became pending while the flag was closed is taken here, before the caller
    // goes on.
    maybe_deliver();
}

void disable_irq_nosync(unsigned int irq)
{
    st().lines[irq].disable_depth++;
}

void enable_irq(unsigned int irq)
{
    IrqLine& line = st().lines[irq];
    if (line.disable_depth == 0) {
        violation("enable_irq(" + std::to_string(irq) + ") on a line that is not disabled");
        return;
    }
    line.disable_depth--;
    maybe_deliver();
}

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long /*flags*/,
                const char* /*name*/, void* dev_id)
{
    // A line holds one handler: a second request replaces the first, and the disable depth is left
    // as it was.
    IrqLine& line = st().lines[irq];
    line.handler = handler;
    line.dev_id = dev_id;
    return 0;
}

void free_irq(unsigned int irq, void* /*dev_id*/)
{
    st().lines[irq].handler = nullptr;
    st().lines[irq].dev_id = nullptr;
}

int printk(const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // The result is the full formatted length, level prefix included, even when the text is cut to
    // 1023 characters.
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::string text(buf);
    LogLine line;
    // A prefix such as "<4>" is moved into level, so that text holds just the message.
    if (text.size() >= 3 && text[0] == '<' && text[1] >= '0' && text[1] <= '7' && text[2] == '>') {
        line.level = text.substr(0, 3);
        text.erase(0, 3);
    }
    line.text = text;
    st().log.push_back(line);
    return n;
}

void* kmalloc(std::size_t size, int /*flags*/)
{
    if (st().kmalloc_failures > 0) {
        st().kmalloc_failures--;
        return nullptr;
    }
    // Fresh memory is not cleared: fill it so that a reliance on zeros shows.
    void* p = std::malloc(size);
    if (p != nullptr) {
        std::memset(p, 0xA5, size);
    }
    return p;
}

void kfree(const void* p)
{
    std::free(const_cast<void*>(p));
}

net_device* alloc_netdev(int sizeof_priv, const char* name_template, int (*setup)(net_device*))
{
    if (st().kmalloc_failures > 0) {
        st().kmalloc_failures--;
        return nullptr;
    }
    auto* dev = static_cast<net_device*>(std::calloc(1, sizeof(net_device)));
    void* priv = std::calloc(1, static_cast<std::size_t>(sizeof_priv));
    if (dev == nullptr || priv == nullptr) {
        // Either allocation may have succeeded alone; free accepts null, so both can be passed.
        std::free(dev);
        std::free(priv);
        return nullptr;
    }
    dev->priv = priv;
    std::snprintf(dev->name, sizeof dev->name, "%s", name_template);
    if (char* pct = std::strstr(dev->name, "%d")) {
        // The text after %d is copied out first because the number is printed over it in place.
        // With index 0, "eth%d" becomes "eth0".
        char rest[IFNAMSIZ];
        std::snprintf(rest, sizeof rest, "%s", pct + 2);
        std::snprintf(pct, sizeof dev->name - static_cast<std::size_t>(pct - dev->name), "%d%s",
                      st().next_ifindex++, rest);
    }
    // A failed setup releases the device and its private record together; the interface number
    // stays used up.
    if (setup(dev) != 0) {
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

void ether_setup(net_device* dev)
{
    dev->type = 1;  // Ethernet
    dev->hard_header_len = ETH_HLEN;
    dev->mtu = 1500;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 100;
    std::memset(dev->broadcast, 0xFF, ETH_ALEN);
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
}

sk_buff* alloc_skb(unsigned int size, int /*gfp_mask*/)
{
    if (st().skb_failures > 0) {
        st().skb_failures--;
        return nullptr;
    }
    auto* skb = new sk_buff{};
    skb->head = new unsigned char[size];
    // The buffer starts empty with no headroom, and its bytes are left uninitialised.
    skb->data = skb->head;
    skb->tail = skb->head;
    skb->end = skb->head + size;
    st().live_skbs++;
    return skb;
}

void dev_kfree_skb(sk_buff* skb)
{
    // An overrun is noticed when the buffer is freed, by comparing the pointers, not at the write
    // that caused it.
    if (skb->tail > skb->end) {
        violation("socket buffer filled past its end");
    }
    delete[] skb->head;
    delete skb;
    st().live_skbs--;
}

unsigned short eth_type_trans(sk_buff* skb, net_device* dev)
{
    skb->mac = skb->data;
    if (skb->len < static_cast<unsigned>(ETH_HLEN)) {
        violation("eth_type_trans on a frame shorter than its header");
        return 0;
    }
    const unsigned char* h = skb->data;
    // The low bit of the first address byte marks a group address: 1 is broadcast, 2 multicast, 0
    // this host and 3 another host.
    if ((h[0] & 1) != 0) {
        skb->pkt_type = std::memcmp(h, dev->broadcast, ETH_ALEN) == 0 ? 1 : 2;
    } else {
        skb->pkt_type = std::memcmp(h, dev->dev_addr, ETH_ALEN) == 0 ? 0 : 3;
    }
    skb_pull(skb, ETH_HLEN);
    // h was taken before the pull, so it still points at the header; bytes 0x08 and 0x00 give
    // 0x0800.
    return static_cast<unsigned short>((h[12] << 8) | h[13]);
}

int netif_rx(sk_buff* skb)
{
    if (!st().in_irq) {
        violation("netif_rx outside the interrupt handler");
    }
    if (skb->tail > skb->end || skb->mac == nullptr) {
        violation("netif_rx given a malformed socket buffer");
    } else {
        RxFrame f;
        // Copying from mac, not data, brings back the Ethernet header that eth_type_trans pulled
        // off.
        f.bytes.assign(skb->mac, skb->tail);
        f.protocol = skb->protocol;
        f.dev = skb->dev;
        f.headroom = static_cast<std::size_t>(skb->mac - skb->head);
        f.buffer_size = static_cast<std::size_t>(skb->end - skb->head);
        st().received.push_back(std::move(f));
    }
    // The buffer is consumed even when malformed, so the caller must not touch it after this call.
    dev_kfree_skb(skb);
    return 0;
}

void netif_start_queue(net_device* dev)
{
    st().queue_ops[dev].push_back(QueueOp::start);
    dev->state &= ~LINK_STATE_XOFF;
}

void netif_stop_queue(net_device* dev)
{
    st().queue_ops[dev].push_back(QueueOp::stop);
    dev->state |= LINK_STATE_XOFF;
}

void netif_wake_queue(net_device* dev)
{
    st().queue_ops[dev].push_back(QueueOp::wake);
    // Tested before the bit is cleared: waking a queue that was not stopped is logged but counts
    // as no schedule.
    if ((dev->state & LINK_STATE_XOFF) != 0) {
        st().schedules[dev]++;
    }
    dev->state &= ~LINK_STATE_XOFF;
}

int netif_running(const net_device* dev)
{
    return (dev->state & LINK_STATE_START) != 0 ? 1 : 0;
}

u32 crc32_le(u32 crc, const unsigned char* p, std::size_t len)
{
    // Feeding one call's result in as the next call's crc equals a single pass over the joined
    // data, and a zero length returns crc unchanged. From crc 0, byte 0x01 gives 0xEDB88320 after
    // its first bit.
    for (std::size_t i = 0; i < len; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ ((crc & 1u) != 0 ? 0xEDB88320u : 0u);
        }
    }
    return crc;
}

u32 bitreverse(u32 x)
{
    u32 r = 0;
    for (int i = 0; i < 32; ++i) {
        // Bits leave x at the low end and enter r there, so the first one ends up highest: 6
        // becomes 0x60000000.
        r = (r << 1) | (x & 1u);
        x >>= 1;
    }
    return r;
}

void __const_udelay(unsigned long xloops)
{
    // Turns the scaled value back into microseconds without waiting. Half the scale is added to
    // round to nearest: udelay(10) passes 42950, and (42950 + 2147) / 4295 gives 10.
    st().delayed_us += (xloops + udelay_scale / 2) / udelay_scale;
}

}  // extern "C"
