// Port I/O. The module build uses the x86 in/out instructions themselves; the
// hosted test build (RINGNIC_HOSTED) routes every access to a chip model.
// The pausing forms follow each access with a dummy write to port 0x80, which
// gives slow ISA chips time between two accesses.
#pragma once

#include "types.h"

constexpr unsigned short io_pause_port = 0x80;

#if defined(RINGNIC_HOSTED)

extern "C" {
unsigned char inb(unsigned short port);
void outb(unsigned char value, unsigned short port);
unsigned char inb_p(unsigned short port);
void outb_p(unsigned char value, unsigned short port);
}

#else

static inline unsigned char inb(unsigned short port)
{
    unsigned char value;
    __asm__ __volatile__("inb %w1, %b0" : "=a"(value) : "Nd"(port));
    return value;
}

static inline void outb(unsigned char value, unsigned short port)
{
    __asm__ __volatile__("outb %b0, %w1" : : "a"(value), "Nd"(port));
}

static inline void io_pause()
{
    __asm__ __volatile__("outb %%al, $0x80" : : : "memory");
}

static inline unsigned char inb_p(unsigned short port)
{
    unsigned char value = inb(port);
    io_pause();
    return value;
}

static inline void outb_p(unsigned char value, unsigned short port)
{
    outb(value, port);
    io_pause();
}

#endif
