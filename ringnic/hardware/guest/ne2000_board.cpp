/*
 * Supplies the core's board operations for an ISA NE2000 and builds the device that uses them.
 * ne2000_probe checks the card first, then allocates the device and fills in its record. From then
 * on, the core reaches packet memory through the function pointers stored there, each of which
 * rebuilds a small card description from the device and passes it to card_read, card_write or
 * card_reset. The interrupt line is held only between ne_open and ne_close. The two counters are
 * totals for all devices made here, not per card.
 */
#include "ne2000_board.h"

#include "console.h"
#include "ne2000_card.h"

namespace guest {
namespace {

constinit std::uint32_t rx_wraps = 0;
constinit std::uint32_t reset_count = 0;

// Rebuilt on each call from dev, so base_addr and word_transfers must be set before any board
// operation runs.
ne2000_card card_of(const net_device* dev)
{
    const auto* ei = static_cast<const ei_nic_state*>(dev->priv);
    return ne2000_card{static_cast<std::uint16_t>(dev->base_addr), ei->word_transfers != 0};
}

// Packet memory is addressed in bytes and the ring in pages: page 0x4C becomes address 0x4C00.
std::uint16_t page_addr(int page)
{
    return static_cast<std::uint16_t>(page * ringnic::page_size);
}

// A reset that times out is only logged, since the core gets no result back; the attempt is
// counted either way.
void ne_board_reset(net_device* dev)
{
    ++reset_count;
    if (!card_reset(card_of(dev))) {
        printk(KERN_WARNING "%s: board reset did not complete.\n", dev->name);
    }
}

// The header is fetched as four raw bytes and put together by hand: length bytes 0x40 and 0x01
// give 0x0140, or 320.
void ne_read_ring_header(net_device* dev, ei_ring_header* hdr, int ring_page)
{
    std::uint8_t raw[4];
    card_read(card_of(dev), page_addr(ring_page), raw, sizeof raw);
    hdr->rx_status = raw[0];
    hdr->next_page = raw[1];
    hdr->byte_count = static_cast<u16>(raw[2] | (raw[3] << 8));  // little-endian in board memory
}

void ne_write_tx_frame(net_device* dev, int count, const unsigned char* buf, int start_page)
{
    card_write(card_of(dev), page_addr(start_page), buf, static_cast<std::size_t>(count));
}

// Copies count bytes to skb->data, which must have room for them, in one or two remote reads. With
// the ring ending at 0x8000, a 300-byte frame at 0x7F04 takes 252 bytes up to the end and the
// other 48 from 0x4C00. A frame that ends exactly at 0x8000 does not wrap.
void ne_read_rx_frame(net_device* dev, int count, sk_buff* skb, int ring_offset)
{
    const auto* ei = static_cast<const ei_nic_state*>(dev->priv);
    const ne2000_card card = card_of(dev);
    const int ring_end = ei->ring_end_page * ringnic::page_size;
    auto* dst = skb->data;
    if (ring_offset + count > ring_end) {
        // The frame runs past the ring's last page and goes on at its first.
        // The part before the end is even: frames start 4 bytes into a page.
        const int first = ring_end - ring_offset;
        card_read(card, static_cast<std::uint16_t>(ring_offset), dst,
                  static_cast<std::size_t>(first));
        card_read(card, page_addr(ei->ring_first_page), dst + first,
                  static_cast<std::size_t>(count - first));
        ++rx_wraps;
    } else {
        card_read(card, static_cast<std::uint16_t>(ring_offset), dst,
                  static_cast<std::size_t>(count));
    }
}

// The handler goes on the line before ei_open runs, and comes off again if ei_open fails, so a
// failed open leaves no handler behind.
int ne_open(net_device* dev)
{
    if (request_irq(dev->irq, ei_interrupt, 0, dev->name, dev) != 0) {
        printk(KERN_WARNING "%s: cannot get irq %u.\n", dev->name, dev->irq);
        return -1;
    }
    const int rc = ei_open(dev);
    if (rc != 0) {
        free_irq(dev->irq, dev);
    }
    return rc;
}

// Undoes ne_open in reverse order: the core closes the device while its handler is still on the
// line. The line is given up even when ei_close reports an error.
int ne_close(net_device* dev)
{
    const int rc = ei_close(dev);
    free_irq(dev->irq, dev);
    return rc;
}

const char* probe_reason(probe_result r)
{
    switch (r) {
    case probe_result::found:
        return "found";
    case probe_result::no_card:
        return "no card answers";
    case probe_result::reset_failed:
        return "the card did not come out of reset";
    case probe_result::bad_signature:
        return "no NE2000 signature in the PROM";
    }
    return "?";
}

}  // namespace

net_device* ne2000_probe(std::uint16_t base, unsigned int irq)
{
    ne2000_card card{base, true};
    std::uint8_t station[6];
    // Probing comes before the allocation, so a missing card leaves nothing to release.
    const probe_result r = card_probe(card, station);
    if (r != probe_result::found) {
        console_printf("probe: nothing at %#x: %s\n", base, probe_reason(r));
        return nullptr;
    }
    net_device* dev = alloc_ei_netdev();
    if (dev == nullptr) {
        console_printf("probe: alloc_ei_netdev failed\n");
        return nullptr;
    }
    dev->base_addr = base;
    dev->irq = irq;
    for (std::size_t i = 0; i < 6; ++i)
        dev->dev_addr[i] = station[i];
    dev->open = ne_open;
    dev->stop = ne_close;
    auto* ei = static_cast<ei_nic_state*>(dev->priv);
    ei->board_name = "NE2000";
    ei->board_reset = ne_board_reset;
    ei->read_ring_header = ne_read_ring_header;
    ei->write_tx_frame = ne_write_tx_frame;
    ei->read_rx_frame = ne_read_rx_frame;
    ei->word_transfers = 1;
    ei->big_endian_bus = 0;
    ei->tx_first_page = board_tx_first_page;
    ei->ring_first_page = board_ring_first_page;
    ei->ring_end_page = board_ring_end_page;
    // Found and not yet opened: leave the chip stopped with its interrupts masked.
    unsigned long flags;
    local_irq_save(flags);
    NS8390_init(dev, 0);
    local_irq_restore(flags);
    console_printf("probe: %s: NE2000 at %#x irq %u station %02x:%02x:%02x:%02x:%02x:%02x\n",
                   dev->name, base, irq, station[0], station[1], station[2], station[3], station[4],
                   station[5]);
    return dev;
}

std::uint32_t board_rx_wraps()
{
    return rx_wraps;
}
std::uint32_t board_resets()
{
    return reset_count;
}

}  // namespace guest
