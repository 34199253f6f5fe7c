// Basic types and result codes of the kernel driver interface.
#pragma once

#include <cstddef>
#include <cstdint>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using s16 = std::int16_t;

// Error numbers; the driver returns them negated. (Macros, as the C library
// has them too: the hosted build sees both, with the same values.)
#ifndef ENXIO
#define ENXIO 6
#endif
#ifndef ENOMEM
#define ENOMEM 12
#endif
