#include "ne2000_pci_board.h"

#include "console.h"
#include "ne2000_card.h"

namespace guest {
namespace {

// The card's 16 KiB of packet memory, laid out as on the ISA board.
constexpr std::uint8_t tx_first_page = card_first_page;                    // two 6-page buffers
constexpr std::uint8_t ring_first_page = card_first_page + card_tx_pages;  // 0x4C
constexpr std::uint8_t ring_end_page = card_end_page;                      // 0x80

constexpr std::uint8_t interrupt_line_none = 0xFF;  // the firmware routed no line

ne2000_card card_of(const net_device* dev)
{
    // The PCI card's data port is word-wide.
    return ne2000_card{static_cast<std::uint16_t>(dev->base_addr), true};
}

std::uint16_t page_addr(int page)
{
    return static_cast<std::uint16_t>(page * ringnic::page_size);
}

void pci_board_reset(net_device* dev)
{
    ++pci_record_of(dev)->resets;
    if (!card_reset(card_of(dev))) {
        printk(KERN_WARNING "%s: board reset did not complete.\n", dev->name);
    }
}

void pci_read_ring_header(net_device* dev, ei_ring_header* hdr, int ring_page)
{
    std::uint8_t raw[4];
    card_read(card_of(dev), page_addr(ring_page), raw, sizeof raw);
    hdr->rx_status = raw[0];
    hdr->next_page = raw[1];
    hdr->byte_count = static_cast<u16>(raw[2] | (raw[3] << 8));  // little-endian in board memory
}

void pci_write_tx_frame(net_device* dev, int count, const unsigned char* buf, int start_page)
{
    card_write(card_of(dev), page_addr(start_page), buf, static_cast<std::size_t>(count));
}

void pci_read_rx_frame(net_device* dev, int count, sk_buff* skb, int ring_offset)
{
    ne2000_pci_record* rec = pci_record_of(dev);
    const ne2000_card card = card_of(dev);
    const int ring_end = rec->ei.ring_end_page * ringnic::page_size;
    auto* dst = skb->data;
    if (ring_offset + count > ring_end) {
        // The frame runs past the ring's last page and goes on at its first.
        // The part before the end is even: frames start 4 bytes into a page.
        const int first = ring_end - ring_offset;
        card_read(card, static_cast<std::uint16_t>(ring_offset), dst,
                  static_cast<std::size_t>(first));
        card_read(card, page_addr(rec->ei.ring_first_page), dst + first,
                  static_cast<std::size_t>(count - first));
        ++rec->rx_wraps;
    } else {
        card_read(card, static_cast<std::uint16_t>(ring_offset), dst,
                  static_cast<std::size_t>(count));
    }
}

int pci_open(net_device* dev)
{
    return ei_open(dev);
}

int pci_close(net_device* dev)
{
    return ei_close(dev);
}

// Sets the record up on the device that alloc_netdev made: the core's
// operations and the Ethernet defaults.
int pci_setup(net_device* dev)
{
    return ethdev_init(dev);
}

}  // namespace

net_device* ne2000_pci_probe(unsigned index)
{
    pci_function where;
    if (!pci_find(ne2000_pci_vendor, ne2000_pci_device, index, where)) {
        console_printf("pci: no card %u with id %04x:%04x\n", index, ne2000_pci_vendor,
                       ne2000_pci_device);
        return nullptr;
    }
    const std::uint32_t bar0 = pci_read32(where, pci_reg::bar0);
    if ((bar0 & pci_bar_io) == 0) {
        console_printf("pci: card %u: BAR0 %#x is not an I/O range\n", index, bar0);
        return nullptr;
    }
    const auto base = static_cast<std::uint16_t>(bar0 & pci_bar_io_mask);
    const auto line = static_cast<std::uint8_t>(pci_read32(where, pci_reg::interrupt) & 0xFFu);
    if (line == interrupt_line_none || line >= 16) {
        console_printf("pci: card %u: no interrupt line (%u)\n", index, line);
        return nullptr;
    }
    // The firmware enables I/O decoding of the cards it set up; make sure.
    const std::uint32_t command = pci_read32(where, pci_reg::command);
    if ((command & pci_command_io) == 0) {
        // Zeros in the status half (the high 16 bits) clear nothing there.
        pci_write32(where, pci_reg::command, (command & 0xFFFFu) | pci_command_io);
    }

    ne2000_card card{base, true};
    std::uint8_t station[6];
    const probe_result r = card_probe(card, station);
    if (r != probe_result::found) {
        console_printf("pci: card %u at %#x: no NE2000 answers (%d)\n", index, base,
                       static_cast<int>(r));
        return nullptr;
    }
    net_device* dev = alloc_netdev(static_cast<int>(sizeof(ne2000_pci_record)), "eth%d", pci_setup);
    if (dev == nullptr) {
        console_printf("pci: alloc_netdev failed\n");
        return nullptr;
    }
    dev->base_addr = base;
    dev->irq = line;
    for (std::size_t i = 0; i < 6; ++i)
        dev->dev_addr[i] = station[i];
    dev->open = pci_open;
    dev->stop = pci_close;
    ne2000_pci_record* rec = pci_record_of(dev);
    rec->where = where;
    ei_nic_state* ei = &rec->ei;
    ei->board_name = "PCI NE2000";
    ei->board_reset = pci_board_reset;
    ei->read_ring_header = pci_read_ring_header;
    ei->write_tx_frame = pci_write_tx_frame;
    ei->read_rx_frame = pci_read_rx_frame;
    ei->word_transfers = 1;
    ei->big_endian_bus = 0;
    ei->tx_first_page = tx_first_page;
    ei->ring_first_page = ring_first_page;
    ei->ring_end_page = ring_end_page;
    // Found and not yet opened: the chip stopped with its interrupts masked,
    // before its handler goes on the line.
    unsigned long flags;
    local_irq_save(flags);
    NS8390_init(dev, 0);
    local_irq_restore(flags);
    if (request_irq(dev->irq, ei_interrupt, SA_SHIRQ, dev->name, dev) != 0) {
        console_printf("pci: %s: cannot share irq %u\n", dev->name, dev->irq);
        return nullptr;
    }
    console_printf("pci: %s: slot %u at %#x irq %u station %02x:%02x:%02x:%02x:%02x:%02x\n",
                   dev->name, where.device, base, line, station[0], station[1], station[2],
                   station[3], station[4], station[5]);
    return dev;
}

void ne2000_pci_remove(net_device* dev)
{
    free_irq(dev->irq, dev);
}

}  // namespace guest
