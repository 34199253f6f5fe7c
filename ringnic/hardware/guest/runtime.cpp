// The kernel interface that ringnic.o imports, on the bare machine.
#include "runtime.h"

#include "console.h"
#include "cpu.h"

#include <array>

extern "C" {
// Volatile because the timer interrupt advances it while other code reads it. At 100 ticks a
// second, one step is 10 ms.
volatile unsigned long jiffies = 0;
}

namespace guest {
namespace {

constexpr int irq_lines = 16;

// A line carries one handler, or several that all asked to share it (the
// PCI interrupt lines): each is called on every interrupt of the line, in
// the order they were requested, and must itself find out whether its
// device has anything pending.
constexpr int handlers_per_line = 4;

struct irq_action {
    irq_handler_t handler;
    void* cookie;
};

// The first count entries are kept packed without gaps, which run_handler relies on when it walks
// them.
struct irq_slot {
    std::array<irq_action, handlers_per_line> actions;
    int count;    // actions in use, from the first
    bool shared;  // every action asked for SA_SHIRQ
    int depth;    // disable_irq nesting; the line is masked while non-zero
};
constinit std::array<irq_slot, irq_lines> irqs{};

void tick()
{
    jiffies = jiffies + 1;
}

using irq_observer = void (*)(unsigned int irq, void* dev_id);
constinit irq_observer observer = nullptr;
constinit irq_observer after_observer = nullptr;

// The one function installed on every requested line; cookie is the line's irq_slot. The observers
// see each handler call separately, so a shared line with two handlers reports twice per
// interrupt.
void run_handler(int line, void* cookie)
{
    const irq_slot& slot = *static_cast<const irq_slot*>(cookie);
    for (int i = 0; i < slot.count; ++i) {
        // Copied so that the second observer gets the same cookie as the first, even if the
        // handler changes the slot.
        const irq_action action = slot.actions[static_cast<std::size_t>(i)];
        if (observer != nullptr) {
            observer(static_cast<unsigned int>(line), action.cookie);
        }
        action.handler(line, action.cookie, nullptr);
        if (after_observer != nullptr) {
            after_observer(static_cast<unsigned int>(line), action.cookie);
        }
    }
}

// --- memory: first fit over a fixed heap, neighbours merged on free --------
constexpr std::size_t heap_size = 4u << 20;
constexpr std::size_t heap_align = 16;
// Blocks lie one after another in address order and cover the whole heap, so the next header
// starts right after this block's bytes. heap_free depends on this when it merges.
struct block {
    std::size_t size;  // bytes after the header
    bool used;
    block* next;
};
// Rounded up to 16 so that the bytes after a header are as well aligned as the header: a 12-byte
// block struct takes 16.
constexpr std::size_t header_size = (sizeof(block) + heap_align - 1) & ~(heap_align - 1);
alignas(heap_align) constinit std::array<unsigned char, heap_size> heap{};
constinit block* heap_first = nullptr;
// Sums the sizes of used blocks without their headers, after rounding.
constinit std::size_t heap_used = 0;

// Makes the whole array one free block. It must run before the first allocation, since an empty
// list satisfies no request.
void heap_init()
{
    heap_first = reinterpret_cast<block*>(heap.data());
    heap_first->size = heap_size - header_size;
    heap_first->used = false;
    heap_first->next = nullptr;
}

// Takes the first free block that is large enough. A request for 100 bytes is rounded to 112; from
// the fresh heap that leaves a free block of 4194160 bytes behind it. A size of 0 still yields a
// block of its own, and null means that no block fits.
void* heap_alloc(std::size_t size)
{
    size = (size + heap_align - 1) & ~(heap_align - 1);
    for (block* b = heap_first; b != nullptr; b = b->next) {
        if (b->used || b->size < size) {
            continue;
        }
        // Split only if the remainder can hold a header and at least 16 bytes. A 128-byte block
        // asked for 112 is handed out whole, and all 128 count as used.
        if (b->size >= size + header_size + heap_align) {
            auto* rest =
                reinterpret_cast<block*>(reinterpret_cast<unsigned char*>(b) + header_size + size);
            rest->size = b->size - size - header_size;
            rest->used = false;
            rest->next = b->next;
            b->next = rest;
            b->size = size;
        }
        b->used = true;
        heap_used += b->size;
        return reinterpret_cast<unsigned char*>(b) + header_size;
    }
    return nullptr;
}

// Walks the list to find the block instead of trusting the pointer, so an unknown pointer or a
// second free is reported and changes nothing.
void heap_free(const void* p)
{
    if (p == nullptr) {
        return;
    }
    block* prev = nullptr;
    for (block* b = heap_first; b != nullptr; prev = b, b = b->next) {
        if (reinterpret_cast<const unsigned char*>(b) + header_size != p) {
            continue;
        }
        if (!b->used) {
            console_printf("guest: FATAL: kfree of a free block %p\n", p);
            return;
        }
        b->used = false;
        heap_used -= b->size;
        // The following block is absorbed first, so that the merge with the previous one below
        // takes in all three when both neighbours are free. No two free blocks are left side by
        // side.
        if (b->next != nullptr && !b->next->used) {
            b->size += header_size + b->next->size;
            b->next = b->next->next;
        }
        if (prev != nullptr && !prev->used) {
            prev->size += header_size + b->size;
            prev->next = b->next;
        }
        return;
    }
    console_printf("guest: FATAL: kfree of an unknown pointer %p\n", p);
}

// --- the receive log ---------------------------------------------------------
constexpr std::size_t rx_log_size = 4096;
constinit std::array<rx_record, rx_log_size> rx_log{};
// rx_written and rx_read count records and are never reduced; the array index is the count modulo
// 4096. Their difference is the number of unread records, and it stays right when the counters
// wrap, because 4096 divides 2^32.
constinit volatile std::uint32_t rx_written = 0;
constinit std::uint32_t rx_read = 0;
constinit std::uint32_t rx_lost = 0;

// --- the transmit watchdog ---------------------------------------------------
constinit std::uint32_t watchdog_count = 0;

constexpr std::uint32_t crc32_poly_reflected = 0xEDB88320u;

}  // namespace

void runtime_init()
{
    heap_init();
    set_tick_hook(tick);
}

// The start bit is set before the driver's open, so netif_running already holds while that runs,
// and is taken back on failure. IFF_UP appears only after success. A device without an open
// function counts as opened.
int dev_open(net_device* dev)
{
    dev->state |= LINK_STATE_START;
    const int rc = dev->open != nullptr ? dev->open(dev) : 0;
    if (rc != 0) {
        dev->state &= ~LINK_STATE_START;
        return rc;
    }
    dev->flags |= IFF_UP;
    return 0;
}

// The start bit goes first, so the device no longer counts as running while its stop function
// works. IFF_UP is cleared even if stop returns an error, which is passed on.
int dev_close(net_device* dev)
{
    dev->state &= ~LINK_STATE_START;
    const int rc = dev->stop != nullptr ? dev->stop(dev) : 0;
    dev->flags &= ~IFF_UP;
    return rc;
}

void set_irq_observer(void (*fn)(unsigned int irq, void* dev_id))
{
    observer = fn;
}

void set_irq_after_observer(void (*fn)(unsigned int irq, void* dev_id))
{
    after_observer = fn;
}

bool queue_stopped(const net_device* dev)
{
    return (dev->state & LINK_STATE_XOFF) != 0;
}

// Calls the driver's tx_timeout when a running device has had its queue stopped for longer than
// watchdog_timeo. Nothing here calls it from the tick, so it acts only when polled. A wait of
// exactly watchdog_timeo does not fire yet.
bool watchdog_poll(net_device* dev)
{
    if (netif_running(dev) == 0 || !queue_stopped(dev) || dev->tx_timeout == nullptr) {
        return false;
    }
    // Unsigned subtraction before the cast keeps the difference right when jiffies wraps past
    // zero.
    const long waited = static_cast<long>(jiffies - dev->trans_start);
    if (waited <= dev->watchdog_timeo) {
        return false;
    }
    ++watchdog_count;
    console_printf("guest: watchdog: %s: queue stopped for %ld ticks, calling tx_timeout\n",
                   dev->name, waited);
    dev->tx_timeout(dev);
    return true;
}

std::uint32_t watchdog_firings()
{
    return watchdog_count;
}

// Returns records oldest first, or null when none is unread. The pointer leads into the log
// itself, and the slot counts as free for netif_rx from this call on.
const rx_record* rx_log_next()
{
    if (rx_read == rx_written) {
        return nullptr;
    }
    return &rx_log[rx_read++ % rx_log_size];
}

std::uint32_t rx_log_lost()
{
    return rx_lost;
}

// Starts from all ones and inverts the result, which gives the usual Ethernet CRC-32: the ASCII
// digits 123456789 yield 0xCBF43926.
std::uint32_t crc32_frame(const std::uint8_t* p, std::size_t len)
{
    return ~crc32_le(0xFFFFFFFFu, p, len);
}

std::size_t heap_in_use()
{
    return heap_used;
}

}  // namespace guest

using namespace guest;

extern "C" {

// --- libc pieces that the compiler may call ---------------------------------
void* memcpy(void* dst, const void* src, std::size_t n)
{
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    for (std::size_t i = 0; i < n; ++i)
        d[i] = s[i];
    return dst;
}

void* memmove(void* dst, const void* src, std::size_t n)
{
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    // Copying upwards is right when the destination lies below the source; otherwise the copy runs
    // from the end, so that overlapping bytes are read before they are overwritten.
    if (d < s) {
        for (std::size_t i = 0; i < n; ++i)
            d[i] = s[i];
    } else {
        for (std::size_t i = n; i > 0; --i)
            d[i - 1] = s[i - 1];
    }
    return dst;
}

void* memset(void* dst, int c, std::size_t n)
{
    auto* d = static_cast<unsigned char*>(dst);
    for (std::size_t i = 0; i < n; ++i)
        d[i] = static_cast<unsigned char>(c);
    return dst;
}

int memcmp(const void* a, const void* b, std::size_t n)
{
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    for (std::size_t i = 0; i < n; ++i) {
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    }
    return 0;
}

// --- log ----------------------------------------------------------------------
int printk(const char* fmt, ...)
{
    char buf[512];
    std::va_list args;
    va_start(args, fmt);
    // A longer text is cut to 511 characters, which is also the most that is returned.
    std::size_t n = format_text(buf, sizeof buf, fmt, args);
    va_end(args);
    if (n >= sizeof buf)
        n = sizeof buf - 1;
    console_write("printk: ", 8);
    console_write(buf, n);
    // Ends the line when the text does not, including when it is empty.
    if (n == 0 || buf[n - 1] != '\n')
        console_write("\n", 1);
    return static_cast<int>(n);
}

// --- memory ---------------------------------------------------------------------
void* kmalloc(std::size_t size, int)
{
    // Interrupts stay off during the list walk because handlers allocate and free too; restoring
    // the saved flags lets this be called with interrupts already off.
    const std::uint32_t flags = irq_save();
    void* p = heap_alloc(size);
    irq_restore(flags);
    return p;
}

void kfree(const void* p)
{
    const std::uint32_t flags = irq_save();
    heap_free(p);
    irq_restore(flags);
}

// Needs two allocations, the descriptor and its data; if the second fails the first is given back,
// so null leaves nothing allocated.
sk_buff* alloc_skb(unsigned int size, int gfp_mask)
{
    auto* skb = static_cast<sk_buff*>(kmalloc(sizeof(sk_buff), gfp_mask));
    if (skb == nullptr)
        return nullptr;
    auto* data = static_cast<unsigned char*>(kmalloc(size, gfp_mask));
    if (data == nullptr) {
        kfree(skb);
        return nullptr;
    }
    *skb = sk_buff{};
    // The buffer starts empty: head, data and tail coincide, and end marks the limit of size
    // bytes.
    skb->head = skb->data = skb->tail = data;
    skb->end = data + size;
    return skb;
}

void dev_kfree_skb(sk_buff* skb)
{
    if (skb == nullptr)
        return;
    // Frees by head, because data moves forward when a header is pulled and would then not be the
    // address kmalloc returned.
    kfree(skb->head);
    kfree(skb);
}

// --- devices ---------------------------------------------------------------------
net_device* alloc_netdev(int sizeof_priv, const char* name_template, int (*setup)(net_device* dev))
{
    static int next_unit = 0;
    // Device and private area share one allocation, with the private part at a multiple of 32
    // bytes from its start. Freeing the device therefore frees both.
    constexpr std::size_t dev_room = (sizeof(net_device) + 31u) & ~std::size_t{31};
    const std::size_t total = dev_room + static_cast<std::size_t>(sizeof_priv);
    auto* mem = static_cast<unsigned char*>(kmalloc(total, GFP_KERNEL));
    if (mem == nullptr)
        return nullptr;
    // Clears the private area as well, so a driver's counters and pointers start at zero.
    memset(mem, 0, total);
    auto* dev = reinterpret_cast<net_device*>(mem);
    dev->priv = sizeof_priv > 0 ? mem + dev_room : nullptr;
    // The name: the template with its "%d" replaced by the unit number.
    std::size_t out = 0;
    // Copying stops one short of IFNAMSIZ to leave room for the terminator. With unit 12, eth%d
    // becomes eth12.
    for (const char* p = name_template; *p != '\0' && out + 1 < IFNAMSIZ; ++p) {
        if (p[0] == '%' && p[1] == 'd') {
            char digits[12];
            std::size_t nd = 0;
            int unit = next_unit;
            // Digits come out lowest first and are copied back in reverse; the do loop makes unit
            // 0 give one digit.
            do {
                digits[nd++] = static_cast<char>('0' + unit % 10);
                unit /= 10;
            } while (unit != 0);
            while (nd > 0 && out + 1 < IFNAMSIZ)
                dev->name[out++] = digits[--nd];
            ++p;
        } else {
            dev->name[out++] = *p;
        }
    }
    dev->name[out] = '\0';
    // The name is ready before setup runs. A failing setup releases the memory, and the unit
    // number is not used up, so the next device gets it.
    if (setup != nullptr && setup(dev) != 0) {
        kfree(mem);
        return nullptr;
    }
    ++next_unit;
    return dev;
}

void ether_setup(net_device* dev)
{
    dev->type = 1;  // Ethernet
    dev->hard_header_len = ETH_HLEN;
    dev->mtu = 1500;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 100;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    memset(dev->broadcast, 0xFF, ETH_ALEN);
}

// Records where the frame starts in mac, moves data past the 14-byte header and classifies the
// destination address. netif_rx later uses mac to find the whole frame again.
unsigned short eth_type_trans(sk_buff* skb, net_device* dev)
{
    constexpr unsigned char packet_host = 0, packet_broadcast = 1, packet_multicast = 2,
                            packet_otherhost = 3;
    skb->mac = skb->data;
    const unsigned char* eth = skb->data;
    skb_pull(skb, ETH_HLEN);
    // The lowest bit of the first address byte marks a group address; broadcast is the group
    // address of all ones.
    if ((eth[0] & 1) != 0) {
        skb->pkt_type =
            memcmp(eth, dev->broadcast, ETH_ALEN) == 0 ? packet_broadcast : packet_multicast;
    } else {
        skb->pkt_type = memcmp(eth, dev->dev_addr, ETH_ALEN) == 0 ? packet_host : packet_otherhost;
    }
    // The type field as it lies in the frame (network order), as the stack keeps it.
    unsigned short proto;
    // Copied bytewise, so the type field needs no alignment.
    memcpy(&proto, eth + 12, sizeof proto);
    return proto;
}

// Stands in for the network stack: logs a summary of the frame and frees the buffer, which belongs
// to this function from the call on. When the log is full the frame is counted as lost but still
// freed.
int netif_rx(sk_buff* skb)
{
    const std::uint32_t slot = rx_written;
    if (slot - rx_read >= rx_log_size) {
        ++rx_lost;
    } else {
        rx_record& r = rx_log[slot % rx_log_size];
        // Prefers mac, so that length and CRC cover the Ethernet header that eth_type_trans pulled
        // off.
        const unsigned char* frame = skb->mac != nullptr ? skb->mac : skb->data;
        const std::size_t len = static_cast<std::size_t>(skb->tail - frame);
        r.length = static_cast<std::uint32_t>(len);
        r.crc = crc32_frame(frame, len);
        r.pkt_type = skb->pkt_type;
        r.dev = skb->dev;
        // True only if exactly the header was pulled: a 60-byte frame must show 46 bytes in
        // skb->len.
        r.head_ok =
            skb->mac != nullptr && skb->data == skb->mac + ETH_HLEN && skb->len + ETH_HLEN == len;
        // Short frames are padded with zeros, so nothing of an older record stays in head.
        for (std::size_t i = 0; i < sizeof r.head; ++i)
            r.head[i] = i < len ? frame[i] : 0;
        // Published last, after the record is complete, because rx_log_next takes this count as
        // the sign that the slot can be read.
        rx_written = slot + 1;
    }
    dev_kfree_skb(skb);
    return 0;
}

void netif_start_queue(net_device* dev)
{
    dev->state &= ~LINK_STATE_XOFF;
}
void netif_stop_queue(net_device* dev)
{
    dev->state |= LINK_STATE_XOFF;
}
void netif_wake_queue(net_device* dev)
{
    dev->state &= ~LINK_STATE_XOFF;
}
int netif_running(const net_device* dev)
{
    return (dev->state & LINK_STATE_START) != 0 ? 1 : 0;
}

// --- interrupt lines ---------------------------------------------------------------
int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char*,
                void* dev_id)
{
    if (irq >= irq_lines || handler == nullptr)
        return -1;
    const bool shared = (flags & SA_SHIRQ) != 0;
    irq_slot& slot = irqs[irq];
    // A line is shared only when every handler on it agrees to share.
    if (slot.count != 0 && (!slot.shared || !shared))
        return -1;
    if (slot.count == handlers_per_line)
        return -1;
    // The entry is stored and counted with interrupts off, so run_handler never counts an entry
    // that is not yet filled in.
    const std::uint32_t saved = irq_save();
    slot.actions[static_cast<std::size_t>(slot.count++)] = irq_action{handler, dev_id};
    slot.shared = shared;
    irq_restore(saved);
    // Only the first handler installs run_handler and opens the line; later ones join the slot. A
    // line still held by disable_irq_nosync stays masked until enable_irq.
    if (slot.count == 1) {
        set_line_handler(static_cast<int>(irq), run_handler, &slot);
        if (slot.depth == 0)
            line_unmask(static_cast<int>(irq));
    }
    return 0;
}

// Removes the first entry whose cookie is dev_id, so sharing handlers need distinct cookies. An
// unknown cookie removes nothing.
void free_irq(unsigned int irq, void* dev_id)
{
    if (irq >= irq_lines)
        return;
    irq_slot& slot = irqs[irq];
    const std::uint32_t saved = irq_save();
    for (int i = 0; i < slot.count; ++i) {
        if (slot.actions[static_cast<std::size_t>(i)].cookie != dev_id)
            continue;
        // Closes the gap and keeps the request order: with three entries, removing the first moves
        // the second and third down by one.
        for (int j = i + 1; j < slot.count; ++j)
            slot.actions[static_cast<std::size_t>(j - 1)] =
                slot.actions[static_cast<std::size_t>(j)];
        --slot.count;
        break;
    }
    irq_restore(saved);
    if (slot.count == 0) {
        line_mask(static_cast<int>(irq));
        set_line_handler(static_cast<int>(irq), nullptr, nullptr);
        slot = irq_slot{};
    }
}

// Calls nest: only the first masks the line, and it takes as many enable_irq calls to open it
// again. It does not wait for a handler to finish.
void disable_irq_nosync(unsigned int irq)
{
    if (irq >= irq_lines)
        return;
    const std::uint32_t flags = irq_save();
    if (irqs[irq].depth++ == 0)
        line_mask(static_cast<int>(irq));
    irq_restore(flags);
}

void enable_irq(unsigned int irq)
{
    if (irq >= irq_lines)
        return;
    const std::uint32_t flags = irq_save();
    // A surplus call is reported and leaves depth at 0. The last matching call unmasks only if a
    // handler is installed; otherwise request_irq does so later.
    if (irqs[irq].depth == 0) {
        console_printf("guest: unbalanced enable_irq(%u)\n", irq);
    } else if (--irqs[irq].depth == 0 && irqs[irq].count != 0) {
        line_unmask(static_cast<int>(irq));
    }
    irq_restore(flags);
}

// --- helpers -------------------------------------------------------------------------
u32 crc32_le(u32 crc, const unsigned char* p, std::size_t len)
{
    // Works a bit at a time, lowest bit first, without inverting at either end. The caller
    // supplies the start value, so a result can be passed back in to continue over further data.
    for (std::size_t i = 0; i < len; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) != 0 ? (crc >> 1) ^ crc32_poly_reflected : crc >> 1;
        }
    }
    return crc;
}

// Bit 0 moves to bit 31 and so on: 0x00000001 becomes 0x80000000.
u32 bitreverse(u32 x)
{
    u32 r = 0;
    for (int i = 0; i < 32; ++i) {
        r = (r << 1) | (x & 1u);
        x >>= 1;
    }
    return r;
}

void __const_udelay(unsigned long xloops)
{
    // Rounds up, so that a fraction of a microsecond waits a whole one; 0 stays 0.
    const unsigned long us = (xloops + udelay_scale - 1) / udelay_scale;
    busy_wait_us(static_cast<std::uint32_t>(us));
}

}  // extern "C"
