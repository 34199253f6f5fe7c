/*
 * Reads and writes PCI configuration registers and searches bus 0 for a card by its ids. Each
 * access first writes the address port and then uses the data port, which refers to the address
 * written last.
 */
#include "pci.h"

#include "port_io.h"

namespace guest {
namespace {

constexpr std::uint16_t config_address_port = 0xCF8;
constexpr std::uint16_t config_data_port = 0xCFC;
constexpr std::uint32_t config_enable = 0x80000000u;
constexpr unsigned slots = 32;
constexpr unsigned functions = 8;
constexpr std::uint32_t header_type_reg = 0x0C;       // byte 2 of this dword
constexpr std::uint32_t multifunction = 0x00800000u;  // header type bit 7

// Slot 3, function 0, register 0x3C gives 0x8000183C. The low two bits of reg are dropped, so an
// access covers the whole aligned dword.
std::uint32_t config_address(const pci_function& f, std::uint8_t reg)
{
    return config_enable | static_cast<std::uint32_t>(f.bus) << 16 |
           static_cast<std::uint32_t>(f.device) << 11 |
           static_cast<std::uint32_t>(f.function) << 8 | (reg & 0xFCu);
}

}  // namespace

std::uint32_t pci_read32(const pci_function& f, std::uint8_t reg)
{
    port_out32(config_address_port, config_address(f, reg));
    return port_in32(config_data_port);
}

void pci_write32(const pci_function& f, std::uint8_t reg, std::uint32_t value)
{
    port_out32(config_address_port, config_address(f, reg));
    port_out32(config_data_port, value);
}

// A slot is left early when function 0 is absent or not multifunction; gaps among the higher
// functions are skipped. found is written only on success.
bool pci_find(std::uint16_t vendor, std::uint16_t device, unsigned index, pci_function& found)
{
    for (unsigned slot = 0; slot < slots; ++slot) {
        for (unsigned fn = 0; fn < functions; ++fn) {
            const pci_function f{0, static_cast<std::uint8_t>(slot), static_cast<std::uint8_t>(fn)};
            const std::uint32_t id = pci_read32(f, pci_reg::vendor_device);
            if ((id & 0xFFFFu) == pci_no_vendor) {
                if (fn == 0) {
                    break;  // no device in this slot
                }
                continue;
            }
            // The decrement comes last in the condition, so only matching functions use up index.
            if ((id & 0xFFFFu) == vendor && (id >> 16) == device && index-- == 0) {
                found = f;
                return true;
            }
            if (fn == 0 && (pci_read32(f, header_type_reg) & multifunction) == 0) {
                break;  // a single-function device
            }
        }
    }
    return false;
}

}  // namespace guest
