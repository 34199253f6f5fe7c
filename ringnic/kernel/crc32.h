// CRC-32 helpers of the platform.
#pragma once

#include "types.h"

extern "C" {
// Bit-reflected CRC-32 (polynomial 0xEDB88320, low bit of each byte first),
// continued from crc; no final complement.
u32 crc32_le(u32 crc, const unsigned char* p, std::size_t len);
// The 32 bits of x in reverse order.
u32 bitreverse(u32 x);
}
