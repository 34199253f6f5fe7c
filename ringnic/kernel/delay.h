// Busy-wait delays.
#pragma once

#include "types.h"

// __const_udelay takes microseconds scaled by 2^32 / 10^6, so that the
// platform can turn them into loops with one multiplication.
constexpr unsigned long udelay_scale = 0x10C7;  // 2^32 / 10^6, rounded up

extern "C" void __const_udelay(unsigned long xloops);

static inline void udelay(unsigned long usecs)
{
    __const_udelay(usecs * udelay_scale);
}
