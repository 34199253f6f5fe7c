// The guest's scenario: the ringnic core drives the emulated card through
// open, transmission, reception with the multicast filter and promiscuous
// mode, close and reopen, a forced transmit timeout, and both directions at
// once. Every step reports
// on the serial console, where the host checks it against what it saw on
// the wire; what only the guest can see is checked here.
#include "console.h"
#include "cpu.h"
#include "ne2000_board.h"
#include "runtime.h"
#include "verdict.h"

#include <cstdint>

namespace guest {
namespace {

constexpr std::uint16_t card_base = 0x300;
constexpr unsigned int card_irq = 9;

// The host's end of the link, and the type field of our test frames.
constexpr std::uint8_t host_mac[6] = {0x02, 0x52, 0x4E, 0x00, 0x00, 0x02};
constexpr std::uint16_t type_test = 0x88B5;
// What the host types on the console: its frames to the closed card are
// sent; every frame of a receive phase has been reported.
constexpr int closed_go = 'c';
constexpr int phase_end = 'e';

constexpr std::uint32_t random_frames = 300;
constexpr std::uint32_t tx_min = 17;  // room for the header and the frame number
constexpr std::uint32_t tx_max = 1514;
constexpr std::uint32_t after_timeout_frames = 10;
constexpr std::uint32_t duplex_frames = 120;
constexpr std::uint32_t duplex_hold_us = 5000;
constexpr unsigned long host_wait_ticks = 15 * clock_hz;  // the host answers in milliseconds
constexpr unsigned udelay_check_us = 30000;
constexpr unsigned udelay_check_oneshot_ms = 25;      // a little less: the one-shot starts first
constexpr unsigned long settle_ticks = clock_hz / 5;  // for QEMU to deliver what the host sent

constinit net_device* dev = nullptr;
constinit std::uint32_t next_seq = 0;
constinit std::uint32_t both_buffers_used = 0;
constinit std::uint32_t random_state = 0x2545F491u;

void print_chip(const char* when);

[[noreturn]] void fail(const char* what)
{
    console_printf("guest: FAIL: %s\n", what);
    print_chip("at the failure");
    finish(verdict::fail);
}

void check(bool ok, const char* what)
{
    if (!ok)
        fail(what);
}

ei_nic_state* ei()
{
    return static_cast<ei_nic_state*>(dev->priv);
}

void print_chip(const char* when)
{
    if (dev == nullptr)
        return;
    const auto reg = [](unsigned r) { return static_cast<unsigned short>(dev->base_addr + r); };
    unsigned long flags;
    local_irq_save(flags);
    const std::uint8_t cr = inb_p(reg(ringnic::reg::CR));
    const std::uint8_t isr = inb_p(reg(ringnic::reg::ISR));
    const std::uint8_t bnry = inb_p(reg(ringnic::reg::BNRY));
    outb_p(ringnic::cr::page1, reg(ringnic::reg::CR));
    const std::uint8_t curr = inb_p(reg(ringnic::reg::CURR));
    outb_p(ringnic::cr::page0, reg(ringnic::reg::CR));
    local_irq_restore(flags);
    console_printf("chip %s: CR %#x ISR %#x BNRY %#x CURR %#x next_rx_page %#x tx1 %d tx2 %d txing "
                   "%u irq line %s\n",
                   when, cr, isr, bnry, curr, ei()->next_rx_page, ei()->tx1, ei()->tx2, ei()->txing,
                   line_masked(static_cast<int>(dev->irq)) ? "masked" : "open");
}

std::uint32_t next_random()
{
    // xorshift32: a fixed sequence, the same in every run
    random_state ^= random_state << 13;
    random_state ^= random_state >> 17;
    random_state ^= random_state << 5;
    return random_state;
}

// Test frame seq of len bytes: to the host, from us, type_test, the frame
// number in two bytes, then (seq * 31 + i * 7) mod 256 at offset i.
sk_buff* build_frame(std::uint32_t seq, std::uint32_t len)
{
    sk_buff* skb = alloc_skb(len, GFP_ATOMIC);
    check(skb != nullptr, "alloc_skb for a frame to send");
    std::uint8_t* p = skb_put(skb, len);
    for (std::uint32_t i = 0; i < len; ++i) {
        p[i] = static_cast<std::uint8_t>((seq * 31u + i * 7u) & 0xFFu);
    }
    for (std::size_t i = 0; i < 6; ++i) {
        p[i] = host_mac[i];
        p[6 + i] = dev->dev_addr[i];
    }
    p[12] = static_cast<std::uint8_t>(type_test >> 8);
    p[13] = static_cast<std::uint8_t>(type_test & 0xFF);
    p[14] = static_cast<std::uint8_t>(seq >> 8);
    p[15] = static_cast<std::uint8_t>(seq & 0xFF);
    skb->dev = dev;
    return skb;
}

// Hands one frame to the driver; true when it took it.
bool xmit(std::uint32_t len)
{
    const std::uint32_t seq = next_seq;
    sk_buff* skb = build_frame(seq, len);
    const int rc = dev->hard_start_xmit(skb, dev);
    if (rc != 0) {
        console_printf("tx-refused: %u %u\n", seq, len);
        dev_kfree_skb(skb);  // a refused frame stays with the caller
        return false;
    }
    console_printf("tx: %u %u\n", seq, len);
    ++next_seq;
    return true;
}

void wait_until(bool (*done)(), const char* what)
{
    const unsigned long deadline = jiffies + host_wait_ticks;
    while (!done()) {
        if (static_cast<long>(jiffies - deadline) > 0)
            fail(what);
        watchdog_poll(dev);
        idle();
    }
}

bool tx_idle()
{
    return ei()->txing == 0 && !queue_stopped(dev);
}

// Two frames back to back with local interrupts held off, so that the
// second is loaded while the first is on the wire and waits in buffer 2.
void xmit_pair(std::uint32_t len_a, std::uint32_t len_b)
{
    wait_until(tx_idle, "transmitter idle before a pair");
    const std::uint32_t flags = irq_save();
    check(xmit(len_a), "first frame of a pair taken");
    check(ei()->tx1 == -1 && ei()->lasttx == -1 && ei()->txing == 1,
          "first frame on the wire from buffer 1");
    check(xmit(len_b), "second frame of a pair taken");
    const bool waiting = ei()->tx2 > 0 && queue_stopped(dev);
    irq_restore(flags);
    wait_until(tx_idle, "both frames of a pair sent");
    // Buffer 2 was started by the completion of buffer 1 and finished last.
    if (waiting && ei()->lasttx == 10 && ei()->tx1 == 0 && ei()->tx2 == 0)
        ++both_buffers_used;
}

std::uint32_t random_length()
{
    return tx_min + next_random() % (tx_max - tx_min + 1);
}

void phase(const char* name)
{
    console_printf("phase: %s\n", name);
}

// Reports every frame handed up until the host, having seen all it sent
// reported, says so on the console.
void serve_rx(const char* name)
{
    phase(name);
    const unsigned long deadline = jiffies + host_wait_ticks;
    for (;;) {
        const bool last = console_poll_char() == phase_end;
        while (const rx_record* r = rx_log_next()) {
            console_printf("rx: %u %08x %u %u\n", r->length, r->crc, r->pkt_type,
                           r->head_ok ? 1U : 0U);
        }
        if (last) {
            console_printf("done: %s\n", name);
            return;
        }
        if (static_cast<long>(jiffies - deadline) > 0)
            fail("the host did not end the receive phase");
        watchdog_poll(dev);
        idle();
    }
}

// Busy-waits, at most us microseconds, for the chip to report a received frame.
void wait_for_frame_in(std::uint32_t us)
{
    const auto isr_port = static_cast<unsigned short>(dev->base_addr + ringnic::reg::ISR);
    for (std::uint32_t waited = 0; waited < us; waited += 100) {
        if ((inb(isr_port) & ringnic::isr::PRX) != 0)
            return;
        busy_wait_us(100);
    }
}

// Receives like serve_rx while sending frames of its own, one for each frame
// received, so that transmit completions and received frames meet in the
// same interrupts.
void duplex_phase(const char* name, std::uint32_t count)
{
    phase(name);
    const unsigned long deadline = jiffies + host_wait_ticks;
    bool host_done = false;
    std::uint32_t sent = 0;
    std::uint32_t received = 0;
    for (;;) {
        host_done = host_done || console_poll_char() == phase_end;
        while (const rx_record* r = rx_log_next()) {
            console_printf("rx: %u %08x %u %u\n", r->length, r->crc, r->pkt_type,
                           r->head_ok ? 1U : 0U);
            ++received;
        }
        // One frame out per frame in, so that both run through the whole phase.
        if (sent < count && (sent < received || host_done) && !queue_stopped(dev)) {
            // With local interrupts held off, the completion waits for the
            // next frame to come in: one interrupt then brings both.
            const std::uint32_t flags = irq_save();
            check(xmit(random_length()), "frame taken while receiving");
            wait_for_frame_in(duplex_hold_us);
            irq_restore(flags);
            ++sent;
            continue;
        }
        if (host_done && sent == count) {
            wait_until(tx_idle, "the last frames sent while receiving");
            console_printf("done: %s\n", name);
            return;
        }
        if (static_cast<long>(jiffies - deadline) > 0)
            fail("the host did not end the duplex phase");
        idle();
    }
}

// Counts, before the handler runs, the interrupts whose status holds both a
// transmit completion and a received frame.
constinit std::uint32_t card_interrupts = 0;
constinit std::uint32_t tx_rx_together = 0;

void observe_interrupt(unsigned int, void* dev_id)
{
    const auto* d = static_cast<const net_device*>(dev_id);
    if (ei()->chip_irqs_masked != 0)
        return;  // the transmit entry has the chip
    // Page 0 is selected outside the core's and the board's short sequences,
    // none of which this interrupt can break into; ISR reads have no effect.
    const std::uint8_t isr = inb(static_cast<unsigned short>(d->base_addr + ringnic::reg::ISR));
    ++card_interrupts;
    if ((isr & (ringnic::isr::PTX | ringnic::isr::PRX)) == (ringnic::isr::PTX | ringnic::isr::PRX))
        ++tx_rx_together;
}

void print_filter()
{
    // MAR0..MAR7 as the chip holds them (page 1), and the record's image.
    std::uint8_t mar[8];
    unsigned long flags;
    local_irq_save(flags);
    outb_p(ringnic::cr::page1, static_cast<unsigned short>(dev->base_addr + ringnic::reg::CR));
    for (unsigned i = 0; i < 8; ++i) {
        mar[i] = inb_p(static_cast<unsigned short>(dev->base_addr + ringnic::reg::MAR0 + i));
    }
    outb_p(ringnic::cr::page0, static_cast<unsigned short>(dev->base_addr + ringnic::reg::CR));
    local_irq_restore(flags);
    const std::uint8_t* h = ei()->multicast_hash;
    console_printf("filter: chip %02x %02x %02x %02x %02x %02x %02x %02x record %02x %02x %02x "
                   "%02x %02x %02x %02x %02x\n",
                   mar[0], mar[1], mar[2], mar[3], mar[4], mar[5], mar[6], mar[7], h[0], h[1], h[2],
                   h[3], h[4], h[5], h[6], h[7]);
}

void print_stats()
{
    const net_device_stats* s = dev->get_stats(dev);
    console_printf(
        "stats: rx_packets=%lu rx_bytes=%lu multicast=%lu tx_packets=%lu tx_bytes=%lu "
        "tx_errors=%lu "
        "rx_errors=%lu rx_dropped=%lu rx_over_errors=%lu rx_length_errors=%lu collisions=%lu "
        "rx_frame_errors=%lu rx_crc_errors=%lu rx_missed_errors=%lu tx_aborted_errors=%lu\n",
        s->rx_packets, s->rx_bytes, s->multicast, s->tx_packets, s->tx_bytes, s->tx_errors,
        s->rx_errors, s->rx_dropped, s->rx_over_errors, s->rx_length_errors, s->collisions,
        s->rx_frame_errors, s->rx_crc_errors, s->rx_missed_errors, s->tx_aborted_errors);
}

// The multicast list: one group we want, and one entry of a wrong length
// that the core must skip with a message.
constinit dev_mc_list mc_bad{nullptr, {0x01, 0x00, 0x5E, 0x7F, 0x00, 0x09, 0, 0}, 5, 1};
constinit dev_mc_list mc_group{&mc_bad, {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01, 0, 0}, 6, 1};

void transmit_phase()
{
    phase("tx");
    // The three sizes that matter: padded, minimum, maximum. A third frame
    // while both buffers are taken must be refused and stays ours.
    wait_until(tx_idle, "transmitter idle");
    {
        const std::uint32_t flags = irq_save();
        check(xmit(42), "42-byte frame taken");
        check(xmit(60), "60-byte frame taken");
        check(!xmit(1514), "a third frame refused while both buffers are taken");
        check(queue_stopped(dev), "queue stopped with both buffers taken");
        irq_restore(flags);
    }
    wait_until(tx_idle, "the first two frames sent");
    xmit_pair(1514, 42);
    for (std::uint32_t i = 0; i < random_frames; i += 2) {
        xmit_pair(random_length(), random_length());
    }
    console_printf("pairs: %u through both buffers\n", both_buffers_used);
    check(both_buffers_used == random_frames / 2 + 1, "every pair went through both buffers");
    phase("tx done");
}

void timeout_phase()
{
    // Hold the board's line so that the completion interrupt never comes: the
    // queue stays stopped until the watchdog calls the core's timeout handler.
    const std::uint8_t media_before = ei()->media_port;
    const std::uint32_t resets_before = board_resets();
    wait_until(tx_idle, "transmitter idle before the timeout");
    disable_irq_nosync(dev->irq);
    check(xmit(100), "frame before the timeout taken");
    check(xmit(200), "waiting frame before the timeout taken");
    check(queue_stopped(dev) && ei()->tx1 == -1 && ei()->tx2 == 200,
          "one buffer on the wire, one waiting");
    const unsigned long start = jiffies;
    while (watchdog_firings() == 0) {
        if (jiffies - start > host_wait_ticks)
            fail("the watchdog never fired");
        watchdog_poll(dev);
        idle();
    }
    enable_irq(dev->irq);
    check(board_resets() == resets_before + 1, "the timeout reset the board once");
    check(ei()->tx1 == 0 && ei()->tx2 == 0 && ei()->txing == 0 && !queue_stopped(dev),
          "transmit state idle after the timeout");
    check(ei()->media_port == media_before,
          "port selection kept (the chip had an interrupt pending)");
    console_printf("timeout: recovered after %lu ticks\n", jiffies - start);
    for (std::uint32_t i = 0; i < after_timeout_frames; i += 2) {
        xmit_pair(random_length(), random_length());
    }
    phase("tx after timeout done");
}

}  // namespace
}  // namespace guest

using namespace guest;

extern "C" [[noreturn]] void guest_main(std::uint32_t magic, std::uint32_t)
{
    console_init();
    console_printf("guest: boot (multiboot magic %#x)\n", magic);
    check(magic == 0x2BADB002u, "started by a multiboot loader");
    cpu_init();
    runtime_init();
    irq_enable();
    check(init_module() == 0, "init_module");
    {
        // The core's delay (the overflow recovery waits 10 ms) against a
        // one-shot on PIT channel 2, read straight from the chip: a loaded
        // host may hold the clock interrupts (and so jiffies) back for longer
        // than the delay, but not the counter.
        bool counting = false;
        for (int attempt = 0; attempt < 5 && !counting; ++attempt) {
            pit_oneshot_start(udelay_check_oneshot_ms * pit_clocks_per_ms);
            counting = !pit_oneshot_done();
        }
        check(counting, "the one-shot timer runs");
        const unsigned long before = jiffies;
        udelay(udelay_check_us);
        const bool outlasted = pit_oneshot_done();
        const unsigned long took = jiffies - before;
        console_printf("runtime: udelay(%u) took %lu ticks and %s a %u ms one-shot\n",
                       udelay_check_us, took, outlasted ? "outlasted" : "ended before",
                       udelay_check_oneshot_ms);
        check(outlasted, "udelay waits");
    }

    dev = ne2000_probe(card_base, card_irq);
    check(dev != nullptr, "the card was found");
    set_irq_observer(observe_interrupt);
    const std::size_t heap_base = heap_in_use();

    check(dev_open(dev) == 0, "open");
    console_printf("open: %s watchdog_timeo %d running %d\n", dev->name, dev->watchdog_timeo,
                   netif_running(dev));
    check(dev->tx_timeout == ei_tx_timeout && dev->watchdog_timeo == 20,
          "open installed the watchdog");

    transmit_phase();

    dev->mc_list = &mc_group;
    dev->mc_count = 2;
    dev->set_multicast_list(dev);
    print_filter();
    serve_rx("rx filter");

    dev->flags |= IFF_PROMISC;
    dev->set_multicast_list(dev);
    print_filter();
    serve_rx("rx promiscuous");
    dev->flags &= ~IFF_PROMISC;
    dev->set_multicast_list(dev);
    print_filter();
    print_stats();

    check(dev_close(dev) == 0, "close");
    check(netif_running(dev) == 0 && queue_stopped(dev), "closed: not running, queue stopped");
    // The host sends frames to the closed device and says so on the console;
    // a little later none of them may have come up.
    phase("closed");
    const unsigned long closed_at = jiffies;
    while (console_poll_char() != closed_go) {
        if (jiffies - closed_at > host_wait_ticks)
            fail("the host did not confirm its frames to the closed card");
        idle();
    }
    const unsigned long confirmed_at = jiffies;
    while (jiffies - confirmed_at < settle_ticks)
        idle();
    check(rx_log_next() == nullptr, "nothing received while closed");
    check(dev_open(dev) == 0, "reopen");
    serve_rx("rx reopened");

    timeout_phase();
    serve_rx("rx after timeout");
    duplex_phase("rx duplex", duplex_frames);
    console_printf("interrupts: %u, with PTX and PRX together %u\n", card_interrupts,
                   tx_rx_together);
    print_stats();

    check(dev_close(dev) == 0, "final close");
    check(rx_log_lost() == 0, "receive log kept every frame");
    check(heap_in_use() == heap_base, "every socket buffer released");
    console_printf("guest: ring wraps %u, board resets %u, rdc timeouts %u\n", board_rx_wraps(),
                   board_resets(), card_rdc_timeouts());
    cleanup_module();
    finish(verdict::pass);
}
