// Byte-order aware loads and stores on raw message bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace skewprobe {

inline std::uint32_t load_be32(std::span<const std::uint8_t> b, std::size_t at)
{
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

inline void store_be32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v)
{
    b[at] = static_cast<std::uint8_t>(v >> 24);
    b[at + 1] = static_cast<std::uint8_t>(v >> 16);
    b[at + 2] = static_cast<std::uint8_t>(v >> 8);
    b[at + 3] = static_cast<std::uint8_t>(v);
}

// Identifier, sequence number and checksum travel in the machine's own order:
// the peer only echoes them, and the checksum is computed over memory words.
inline std::uint16_t load_host16(std::span<const std::uint8_t> b, std::size_t at)
{
    std::uint16_t v;
    std::memcpy(&v, &b[at], sizeof v);
    return v;
}

inline void store_host16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v)
{
    std::memcpy(&b[at], &v, sizeof v);
}

}  // namespace skewprobe
