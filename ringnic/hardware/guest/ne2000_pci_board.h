// The PCI board driver for an NE2000-compatible card (vendor 0x10EC, device
// 0x8029): finds each card in PCI configuration space, takes its I/O base
// from BAR0 and its interrupt line from the configuration register the
// firmware set, and gives the core the same four board operations as the
// ISA driver, on remote DMA through the card's word-wide data port. The
// handler is requested at probe time, as a shared one: PCI cards share
// interrupt lines, so it runs for every interrupt of the line, the other
// cards' too, whether the card is open or not.
#pragma once

#include "ns8390.h"
#include "pci.h"

#include <cstdint>

namespace guest {

constexpr std::uint16_t ne2000_pci_vendor = 0x10EC;
constexpr std::uint16_t ne2000_pci_device = 0x8029;

// The driver's record: the core's first, then what this board keeps per card.
struct ne2000_pci_record {
    ei_nic_state ei;
    pci_function where;
    std::uint32_t rx_wraps;  // frames that read_rx_frame took in two parts
    std::uint32_t resets;    // board resets the core asked for
};

// Probes the index-th card (0 for the first); returns its device, stopped
// (NS8390_init(dev, 0)) with its handler on the line, or null with the
// reason printed.
net_device* ne2000_pci_probe(unsigned index);
// Takes the handler off the line again.
void ne2000_pci_remove(net_device* dev);

inline ne2000_pci_record* pci_record_of(const net_device* dev)
{
    return static_cast<ne2000_pci_record*>(dev->priv);
}

}  // namespace guest
