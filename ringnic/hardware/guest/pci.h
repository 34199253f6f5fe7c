// PCI configuration space through configuration mechanism #1: an address
// written to port 0xCF8 selects bus, device, function and register; port
// 0xCFC then carries that register's 32 bits.
#pragma once

#include <cstdint>

namespace guest {

struct pci_function {
    std::uint8_t bus = 0;
    std::uint8_t device = 0;  // slot, 0 to 31
    std::uint8_t function = 0;
};

// Configuration registers the board drivers read.
namespace pci_reg {
constexpr std::uint8_t vendor_device = 0x00;  // vendor in the low half, device in the high
constexpr std::uint8_t command = 0x04;        // low half; the status register is the high half
constexpr std::uint8_t bar0 = 0x10;
constexpr std::uint8_t interrupt = 0x3C;  // byte 0: line (set by the firmware), byte 1: pin
}  // namespace pci_reg

constexpr std::uint32_t pci_bar_io = 0x1;         // BAR bit 0: an I/O space BAR
constexpr std::uint32_t pci_bar_io_mask = ~0x3u;  // an I/O BAR's address bits
constexpr std::uint16_t pci_command_io = 0x1;     // respond to I/O space accesses
constexpr std::uint16_t pci_no_vendor = 0xFFFF;   // an empty slot reads all ones

std::uint32_t pci_read32(const pci_function& f, std::uint8_t reg);
void pci_write32(const pci_function& f, std::uint8_t reg, std::uint32_t value);

// The index-th function (0 for the first) on bus 0 with this vendor and
// device id, in slot order; false when there are fewer.
bool pci_find(std::uint16_t vendor, std::uint16_t device, unsigned index, pci_function& found);

}  // namespace guest
