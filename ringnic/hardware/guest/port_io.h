// Real x86 port I/O for the test guest. The pausing forms follow each access
// with a write to port 0x80, the unused POST-code port, as slow ISA cards
// expect between back-to-back accesses.
#pragma once

#include <cstdint>

namespace guest {

inline std::uint8_t port_in8(std::uint16_t port)
{
    std::uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

inline void port_out8(std::uint16_t port, std::uint8_t v)
{
    asm volatile("outb %0, %1" : : "a"(v), "Nd"(port));
}

inline std::uint16_t port_in16(std::uint16_t port)
{
    std::uint16_t v;
    asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

inline void port_out16(std::uint16_t port, std::uint16_t v)
{
    asm volatile("outw %0, %1" : : "a"(v), "Nd"(port));
}

inline std::uint32_t port_in32(std::uint16_t port)
{
    std::uint32_t v;
    asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

inline void port_out32(std::uint16_t port, std::uint32_t v)
{
    asm volatile("outl %0, %1" : : "a"(v), "Nd"(port));
}

inline void io_pause()
{
    port_out8(0x80, 0);
}

}  // namespace guest
