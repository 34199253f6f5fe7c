// Interrupt control: the processor's local interrupt flag and the board's
// interrupt line.
#pragma once

#include "types.h"

struct pt_regs;  // the interrupted context; drivers never look inside

using irq_handler_t = void (*)(int irq, void* dev_id, pt_regs* regs);

// request_irq flags: the line may be shared with other devices' handlers
// (all of them must ask for it); each handler is then called on every
// interrupt of the line and must itself find out whether its device has
// anything pending.
constexpr unsigned long SA_SHIRQ = 0x04000000;

extern "C" {
// Masks the line without waiting for a handler that is already running.
// Calls nest: the line comes back after as many enable_irq calls.
void disable_irq_nosync(unsigned int irq);
void enable_irq(unsigned int irq);

// For board drivers: installs the handler of a line, dev_id is its cookie.
int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* name,
                void* dev_id);
void free_irq(unsigned int irq, void* dev_id);
}

#if defined(RINGNIC_HOSTED)

extern "C" {
unsigned long arch_local_irq_save();
void arch_local_irq_restore(unsigned long flags);
}

#else

// Saves EFLAGS and clears IF; restoring EFLAGS brings IF back as it was.
static inline unsigned long arch_local_irq_save()
{
    unsigned long flags;
    __asm__ __volatile__("pushfl\n\tpopl %0\n\tcli" : "=rm"(flags) : : "memory");
    return flags;
}

static inline void arch_local_irq_restore(unsigned long flags)
{
    __asm__ __volatile__("pushl %0\n\tpopfl" : : "g"(flags) : "memory", "cc");
}

#endif

#define local_irq_save(flags) ((flags) = arch_local_irq_save())
#define local_irq_restore(flags) arch_local_irq_restore(flags)
