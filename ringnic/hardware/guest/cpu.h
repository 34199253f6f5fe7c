// Processor and interrupt-controller set-up of the test guest: the IDT, the
// two 8259 PICs remapped to vectors 0x20-0x2F, the PIT as the jiffies clock,
// and a small table of interrupt handlers per line.
#pragma once

#include <cstdint>

namespace guest {

constexpr unsigned clock_hz = 100;  // jiffies per second, as on the 2.4 kernel

using line_handler = void (*)(int line, void* cookie);

void cpu_init();  // IDT, PICs (all lines masked), PIT
void set_line_handler(int line, line_handler fn, void* cookie);
void line_mask(int line);
void line_unmask(int line);
bool line_masked(int line);
// PCI interrupt lines are level-triggered and may be shared: a line that
// stays asserted (another device still waiting) interrupts again after the
// end of interrupt, where an edge would be lost.
void line_level_triggered(int line);
bool line_level(int line);

inline void irq_enable()
{
    asm volatile("sti" ::: "memory");
}
inline void irq_disable()
{
    asm volatile("cli" ::: "memory");
}
inline std::uint32_t irq_save()
{
    std::uint32_t flags;
    asm volatile("pushfl; popl %0; cli" : "=r"(flags) : : "memory");
    return flags;
}
inline void irq_restore(std::uint32_t flags)
{
    asm volatile("pushl %0; popfl" : : "r"(flags) : "memory", "cc");
}
inline bool irqs_on()
{
    std::uint32_t flags;
    asm volatile("pushfl; popl %0" : "=r"(flags));
    return (flags & 0x200U) != 0;
}
// Wait for the next interrupt with interrupts enabled.
inline void idle()
{
    asm volatile("sti; hlt" ::: "memory");
}

// Microseconds of busy waiting measured on the PIT; works with interrupts off.
void busy_wait_us(std::uint32_t us);

// A second clock for checking the first: PIT channel 2 as a one-shot of
// `clocks` PIT input clocks (at most 65535, about 55 ms). Its output, read
// straight from the chip, stays low while it runs and goes high at the end,
// whether or not any interrupt has been delivered meanwhile.
void pit_oneshot_start(std::uint16_t clocks);
bool pit_oneshot_done();
constexpr std::uint32_t pit_clocks_per_ms = 1193;

// Called from the PIT interrupt, clock_hz times a second.
void set_tick_hook(void (*hook)());

}  // namespace guest
