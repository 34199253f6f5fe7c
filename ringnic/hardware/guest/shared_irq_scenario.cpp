// The guest's two-card scenario: the ringnic core drives two PCI NE2000
// cards that share one interrupt line, each on its own wire to the host:
// transmission through both buffers on both cards, reception with a
// multicast filter that differs between them, one card closed while the
// other works, a transmit timeout on one card while the other keeps
// receiving, and both cards in both directions at once. Every handler call
// is watched: whether its card had anything pending, and, while a card is
// quiet, that the call left its ring, its transmit state and its statistics
// as they were.
#include "console.h"
#include "cpu.h"
#include "ne2000_card.h"
#include "ne2000_pci_board.h"
#include "runtime.h"
#include "verdict.h"

#include <cstdint>

namespace guest {
namespace {

constexpr int cards = 2;

// The host's end of each card's wire, and the type field of our test frames.
constexpr std::uint8_t host_mac[cards][6] = {{0x02, 0x52, 0x4E, 0x00, 0x00, 0x21},
                                             {0x02, 0x52, 0x4E, 0x00, 0x00, 0x22}};
constexpr std::uint16_t type_test = 0x88B5;
constexpr int phase_end = 'e';  // the host typed it: every frame of the phase is reported

constexpr std::uint32_t tx_pairs = 40;  // per card
constexpr std::uint32_t tx_min = 17;    // room for the header and the frame number
constexpr std::uint32_t tx_max = 1514;
constexpr std::uint32_t after_timeout_pairs = 5;
constexpr std::uint32_t duplex_frames = 60;  // per card
constexpr std::uint32_t completion_wait_us = 50000;
constexpr unsigned long host_wait_ticks = 15 * clock_hz;  // the host answers in milliseconds

// Each card gets a group of its own; their filter bits differ.
constinit dev_mc_list mc_group[cards] = {
    {nullptr, {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01, 0, 0}, 6, 1},
    {nullptr, {0x01, 0x00, 0x5E, 0x00, 0x00, 0x02, 0, 0}, 6, 1}};

// What a handler call must leave alone on a quiet card.
struct card_snapshot {
    net_device_stats counters;
    u8 next_rx_page;
    s16 tx1, tx2, lasttx;
    u8 txing;
    u8 bnry;
};

struct card_run {
    net_device* dev;
    std::uint32_t next_seq;
    std::uint32_t both_buffers_used;
    // Handler calls: with this card's interrupt status non-zero at entry
    // (the card raised the line), with nothing pending (another card did).
    std::uint32_t raised;
    std::uint32_t nothing_pending;
    // While quiet (no traffic of its own, nothing may change): the calls
    // checked, and those that found something pending or changed something.
    bool quiet;
    std::uint32_t quiet_calls;
    std::uint32_t quiet_touched;
    bool watching;  // a snapshot was taken at entry
    bool pending_at_entry;
    card_snapshot at_entry;
};

constinit card_run run[cards] = {};
constinit std::uint32_t random_state = 0x2545F491u;

ei_nic_state* ei(int c)
{
    return static_cast<ei_nic_state*>(run[c].dev->priv);
}

unsigned short port(int c, unsigned reg)
{
    return static_cast<unsigned short>(run[c].dev->base_addr + reg);
}

void print_interrupts();

[[noreturn]] void fail(const char* what)
{
    console_printf("guest: FAIL: %s\n", what);
    print_interrupts();
    finish(verdict::fail);
}

void check(bool ok, const char* what)
{
    if (!ok)
        fail(what);
}

std::uint32_t next_random()
{
    // xorshift32: a fixed sequence, the same in every run
    random_state ^= random_state << 13;
    random_state ^= random_state >> 17;
    random_state ^= random_state << 5;
    return random_state;
}

std::uint32_t random_length()
{
    return tx_min + next_random() % (tx_max - tx_min + 1);
}

// --- watching the handler calls ------------------------------------------

int card_of(const void* dev_id)
{
    for (int c = 0; c < cards; ++c) {
        if (run[c].dev == dev_id)
            return c;
    }
    return -1;
}

card_snapshot snapshot(int c)
{
    const ei_nic_state* e = ei(c);
    return card_snapshot{e->counters,
                         e->next_rx_page,
                         e->tx1,
                         e->tx2,
                         e->lasttx,
                         e->txing,
                         inb(port(c, ringnic::reg::BNRY))};
}

bool same_counters(const net_device_stats& a, const net_device_stats& b)
{
    const auto* x = reinterpret_cast<const unsigned char*>(&a);
    const auto* y = reinterpret_cast<const unsigned char*>(&b);
    for (std::size_t i = 0; i < sizeof a; ++i) {
        if (x[i] != y[i])
            return false;
    }
    return true;
}

bool same(const card_snapshot& a, const card_snapshot& b)
{
    return same_counters(a.counters, b.counters) && a.next_rx_page == b.next_rx_page &&
           a.tx1 == b.tx1 && a.tx2 == b.tx2 && a.lasttx == b.lasttx && a.txing == b.txing &&
           a.bnry == b.bnry;
}

void before_handler(unsigned int, void* dev_id)
{
    const int c = card_of(dev_id);
    if (c < 0)
        fail("a handler call for a device that is not ours");
    card_run& r = run[c];
    r.watching = false;
    if (ei(c)->chip_irqs_masked != 0)
        return;  // the transmit entry has the chip
    // Page 0 is selected outside the core's and the board's short sequences,
    // none of which a handler call can break into; ISR reads have no effect.
    const std::uint8_t isr = inb(port(c, ringnic::reg::ISR));
    if (isr != 0) {
        ++r.raised;
    } else {
        ++r.nothing_pending;
    }
    if (r.quiet) {
        ++r.quiet_calls;
        r.pending_at_entry = isr != 0;
        r.at_entry = snapshot(c);
        r.watching = true;
    }
}

void after_handler(unsigned int, void* dev_id)
{
    const int c = card_of(dev_id);
    card_run& r = run[c];
    if (r.watching && (r.pending_at_entry || !same(r.at_entry, snapshot(c))))
        ++r.quiet_touched;
    r.watching = false;
}

// --- frames out -------------------------------------------------------------

// Test frame seq of len bytes on card c: to the host's end of the card's
// wire, from the card, type_test, the frame number in two bytes, then
// (seq * 31 + i * 7 + c * 101) mod 256 at offset i.
sk_buff* build_frame(int c, std::uint32_t seq, std::uint32_t len)
{
    sk_buff* skb = alloc_skb(len, GFP_ATOMIC);
    check(skb != nullptr, "alloc_skb for a frame to send");
    std::uint8_t* p = skb_put(skb, len);
    for (std::uint32_t i = 0; i < len; ++i) {
        p[i] = static_cast<std::uint8_t>((seq * 31u + i * 7u + static_cast<unsigned>(c) * 101u) &
                                         0xFFu);
    }
    for (std::size_t i = 0; i < 6; ++i) {
        p[i] = host_mac[c][i];
        p[6 + i] = run[c].dev->dev_addr[i];
    }
    p[12] = static_cast<std::uint8_t>(type_test >> 8);
    p[13] = static_cast<std::uint8_t>(type_test & 0xFF);
    p[14] = static_cast<std::uint8_t>(seq >> 8);
    p[15] = static_cast<std::uint8_t>(seq & 0xFF);
    skb->dev = run[c].dev;
    return skb;
}

bool xmit(int c, std::uint32_t len)
{
    net_device* dev = run[c].dev;
    const std::uint32_t seq = run[c].next_seq;
    sk_buff* skb = build_frame(c, seq, len);
    if (dev->hard_start_xmit(skb, dev) != 0) {
        console_printf("tx-refused: %d %u %u\n", c, seq, len);
        dev_kfree_skb(skb);  // a refused frame stays with the caller
        return false;
    }
    console_printf("tx: %d %u %u\n", c, seq, len);
    ++run[c].next_seq;
    return true;
}

void poll_watchdogs()
{
    for (int c = 0; c < cards; ++c)
        watchdog_poll(run[c].dev);
}

bool tx_idle(int c)
{
    return ei(c)->txing == 0 && !queue_stopped(run[c].dev);
}

void wait_tx_idle(int c, const char* what)
{
    const unsigned long deadline = jiffies + host_wait_ticks;
    while (!tx_idle(c)) {
        if (static_cast<long>(jiffies - deadline) > 0)
            fail(what);
        poll_watchdogs();
        idle();
    }
}

// Two frames back to back with local interrupts held off, so that the
// second is loaded while the first is on the wire and waits in buffer 2.
void xmit_pair(int c)
{
    wait_tx_idle(c, "transmitter idle before a pair");
    const std::uint32_t flags = irq_save();
    check(xmit(c, random_length()), "first frame of a pair taken");
    check(xmit(c, random_length()), "second frame of a pair taken");
    const bool waiting = ei(c)->tx2 > 0 && queue_stopped(run[c].dev);
    irq_restore(flags);
    wait_tx_idle(c, "both frames of a pair sent");
    if (waiting && ei(c)->lasttx == 10 && ei(c)->tx1 == 0 && ei(c)->tx2 == 0)
        ++run[c].both_buffers_used;
}

// --- frames in ----------------------------------------------------------------

void report_rx()
{
    while (const rx_record* r = rx_log_next()) {
        const int c = card_of(r->dev);
        console_printf("rx: %d %u %08x %u %u\n", c, r->length, r->crc, r->pkt_type,
                       r->head_ok ? 1U : 0U);
    }
}

void phase(const char* name)
{
    console_printf("phase: %s\n", name);
}

// Reports every frame handed up until the host, having seen all it sent
// reported, says so. With a card under a transmit timeout, also runs the
// watchdog and reports the recovery.
void serve_rx(const char* name, int timeout_card = -1)
{
    phase(name);
    const unsigned long deadline = jiffies + host_wait_ticks;
    const std::uint32_t fired = watchdog_firings();
    const unsigned long start = jiffies;
    for (;;) {
        const bool last = console_poll_char() == phase_end;
        report_rx();
        if (last) {
            console_printf("done: %s\n", name);
            return;
        }
        if (static_cast<long>(jiffies - deadline) > 0)
            fail("the host did not end the receive phase");
        poll_watchdogs();
        if (timeout_card >= 0 && run[timeout_card].quiet && watchdog_firings() != fired) {
            run[timeout_card].quiet = false;
            console_printf("timeout: %s recovered after %lu ticks\n", run[timeout_card].dev->name,
                           jiffies - start);
        }
        idle();
    }
}

// Both cards receive and send at once, one frame out for each frame in.
void duplex_phase(const char* name)
{
    phase(name);
    const unsigned long deadline = jiffies + host_wait_ticks;
    bool host_done = false;
    std::uint32_t sent[cards] = {};
    std::uint32_t received[cards] = {};
    for (;;) {
        host_done = host_done || console_poll_char() == phase_end;
        while (const rx_record* r = rx_log_next()) {
            const int c = card_of(r->dev);
            console_printf("rx: %d %u %08x %u %u\n", c, r->length, r->crc, r->pkt_type,
                           r->head_ok ? 1U : 0U);
            if (c >= 0)
                ++received[c];
        }
        bool all_sent = true;
        for (int c = 0; c < cards; ++c) {
            if (sent[c] < duplex_frames && (sent[c] < received[c] || host_done) &&
                !queue_stopped(run[c].dev)) {
                check(xmit(c, random_length()), "frame taken while receiving");
                ++sent[c];
            }
            all_sent = all_sent && sent[c] == duplex_frames;
        }
        if (host_done && all_sent) {
            for (int c = 0; c < cards; ++c)
                wait_tx_idle(c, "the last frames sent while receiving");
            console_printf("done: %s\n", name);
            return;
        }
        if (static_cast<long>(jiffies - deadline) > 0)
            fail("the host did not end the duplex phase");
        poll_watchdogs();
        idle();
    }
}

// --- what the host checks besides the frames ----------------------------------

void print_filter(int c)
{
    // MAR0..MAR7 as the chip holds them (page 1), and the record's image.
    std::uint8_t mar[8];
    unsigned long flags;
    local_irq_save(flags);
    outb_p(ringnic::cr::page1, port(c, ringnic::reg::CR));
    for (unsigned i = 0; i < 8; ++i)
        mar[i] = inb_p(port(c, ringnic::reg::MAR0 + i));
    outb_p(ringnic::cr::page0, port(c, ringnic::reg::CR));
    local_irq_restore(flags);
    const std::uint8_t* h = ei(c)->multicast_hash;
    console_printf("filter: %d chip %02x %02x %02x %02x %02x %02x %02x %02x record %02x %02x %02x "
                   "%02x %02x %02x %02x %02x\n",
                   c, mar[0], mar[1], mar[2], mar[3], mar[4], mar[5], mar[6], mar[7], h[0], h[1],
                   h[2], h[3], h[4], h[5], h[6], h[7]);
}

void print_stats(int c)
{
    net_device* dev = run[c].dev;
    const net_device_stats* s = dev->get_stats(dev);
    console_printf(
        "stats: %d rx_packets=%lu rx_bytes=%lu multicast=%lu tx_packets=%lu tx_bytes=%lu "
        "tx_errors=%lu rx_errors=%lu rx_dropped=%lu rx_over_errors=%lu rx_length_errors=%lu "
        "rx_fifo_errors=%lu collisions=%lu rx_frame_errors=%lu rx_crc_errors=%lu "
        "rx_missed_errors=%lu tx_aborted_errors=%lu\n",
        c, s->rx_packets, s->rx_bytes, s->multicast, s->tx_packets, s->tx_bytes, s->tx_errors,
        s->rx_errors, s->rx_dropped, s->rx_over_errors, s->rx_length_errors, s->rx_fifo_errors,
        s->collisions, s->rx_frame_errors, s->rx_crc_errors, s->rx_missed_errors,
        s->tx_aborted_errors);
}

// --- the phases ----------------------------------------------------------------

void transmit_phase()
{
    phase("tx");
    for (std::uint32_t i = 0; i < tx_pairs; ++i) {
        for (int c = 0; c < cards; ++c)
            xmit_pair(c);
    }
    for (int c = 0; c < cards; ++c) {
        console_printf("pairs: %d %u through both buffers\n", c, run[c].both_buffers_used);
        check(run[c].both_buffers_used == tx_pairs, "every pair went through both buffers");
    }
    phase("tx done");
}

// Card 1 closed, its handler still on the line: every interrupt of card 0
// enters it, and it must find nothing pending and leave the card alone.
void closed_phase()
{
    check(dev_close(run[1].dev) == 0, "close card 1");
    run[1].quiet = true;
    serve_rx("rx card 1 closed");
    run[1].quiet = false;
    check(dev_open(run[1].dev) == 0, "reopen card 1");
}

// Card 0 loses a completion: its frame went out, but the interrupt that says
// so is taken away before anyone sees it, with the second frame waiting in
// buffer 2. Card 0 stays quiet until the watchdog resets it; card 1 keeps
// receiving meanwhile, and every one of its interrupts enters card 0's
// handler, which must find nothing pending and touch nothing.
void timeout_phase()
{
    constexpr int c = 0;
    const std::uint8_t media_before = ei(c)->media_port;
    const std::uint32_t resets_before = pci_record_of(run[c].dev)->resets;
    wait_tx_idle(c, "transmitter idle before the timeout");
    const std::uint32_t flags = irq_save();
    check(xmit(c, 100), "frame before the timeout taken");
    check(xmit(c, 200), "waiting frame before the timeout taken");
    bool completed = false;
    for (std::uint32_t waited = 0; waited < completion_wait_us && !completed; waited += 100) {
        completed = (inb(port(c, ringnic::reg::ISR)) & ringnic::isr::PTX) != 0;
        if (!completed)
            busy_wait_us(100);
    }
    check(completed, "the card completed the first frame");
    outb(ringnic::isr::PTX, port(c, ringnic::reg::ISR));  // the completion is lost
    check(queue_stopped(run[c].dev) && ei(c)->tx1 == -1 && ei(c)->tx2 == 200,
          "one buffer on the wire, one waiting");
    run[c].quiet = true;
    irq_restore(flags);

    serve_rx("rx card 0 timeout", c);
    check(!run[c].quiet, "the watchdog fired");
    check(pci_record_of(run[c].dev)->resets == resets_before + 1,
          "the timeout reset the board once");
    check(tx_idle(c) && ei(c)->tx1 == 0 && ei(c)->tx2 == 0,
          "transmit state idle after the timeout");
    check(ei(c)->media_port == media_before, "port selection kept (frames had gone out)");
    for (std::uint32_t i = 0; i < after_timeout_pairs; ++i)
        xmit_pair(c);
    phase("tx after timeout done");
}

void print_interrupts()
{
    for (int c = 0; c < cards; ++c) {
        const card_run& r = run[c];
        if (r.dev == nullptr)
            continue;
        console_printf("interrupts: %d raised %u nothing-pending %u quiet %u touched %u\n", c,
                       r.raised, r.nothing_pending, r.quiet_calls, r.quiet_touched);
    }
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

    for (int c = 0; c < cards; ++c) {
        run[c].dev = ne2000_pci_probe(static_cast<unsigned>(c));
        check(run[c].dev != nullptr, "a PCI card found");
    }
    check(ne2000_pci_probe(cards) == nullptr, "no third card");
    const unsigned int line = run[0].dev->irq;
    console_printf("pci: irq lines %u and %u (level-triggered as found: %s)\n", run[0].dev->irq,
                   run[1].dev->irq, line_level(static_cast<int>(line)) ? "yes" : "no");
    check(run[1].dev->irq == line, "both cards report the same interrupt line");
    line_level_triggered(static_cast<int>(line));
    check(line_level(static_cast<int>(line)), "the shared line is level-triggered");
    set_irq_observer(before_handler);
    set_irq_after_observer(after_handler);
    const std::size_t heap_base = heap_in_use();

    for (int c = 0; c < cards; ++c) {
        net_device* dev = run[c].dev;
        check(dev_open(dev) == 0, "open");
        dev->mc_list = &mc_group[c];
        dev->mc_count = 1;
        dev->set_multicast_list(dev);
        print_filter(c);
    }

    transmit_phase();
    serve_rx("rx filter");
    closed_phase();
    serve_rx("rx reopened");
    timeout_phase();
    duplex_phase("rx duplex");

    print_interrupts();
    for (int c = 0; c < cards; ++c)
        print_stats(c);
    for (int c = 0; c < cards; ++c) {
        check(dev_close(run[c].dev) == 0, "final close");
        ne2000_pci_remove(run[c].dev);
        const ne2000_pci_record* rec = pci_record_of(run[c].dev);
        console_printf("guest: %d ring wraps %u, board resets %u\n", c, rec->rx_wraps, rec->resets);
    }
    check(rx_log_lost() == 0, "receive log kept every frame");
    check(heap_in_use() == heap_base, "every socket buffer released");
    console_printf("guest: rdc timeouts %u\n", card_rdc_timeouts());
    cleanup_module();
    finish(verdict::pass);
}
