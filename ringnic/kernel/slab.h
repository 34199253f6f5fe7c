// Kernel memory allocation.
#pragma once

#include "types.h"

// Allocation modes: GFP_KERNEL may sleep, GFP_ATOMIC never does.
constexpr int GFP_ATOMIC = 0x01;
constexpr int GFP_KERNEL = 0x02;

extern "C" {
// Returns null when no memory can be had; the memory is not cleared.
void* kmalloc(std::size_t size, int flags);
void kfree(const void* p);
}
