#include "cpu.h"

#include "console.h"
#include "port_io.h"
#include "verdict.h"

#include <array>
#include <cstdint>

extern "C" const std::uint32_t isr_stub_table[48];

namespace guest {
namespace {

constexpr std::uint16_t kernel_code_selector = 0x08;
constexpr std::uint8_t interrupt_gate = 0x8E;  // present, ring 0, 32-bit interrupt gate

constexpr std::uint16_t pic1_command = 0x20;
constexpr std::uint16_t pic1_data = 0x21;
constexpr std::uint16_t pic2_command = 0xA0;
constexpr std::uint16_t pic2_data = 0xA1;
constexpr std::uint8_t pic_eoi = 0x20;
constexpr std::uint8_t pic_vector_base = 0x20;
constexpr int cascade_line = 2;
// The edge/level control registers beside the two PICs, one bit per line:
// set for a level-triggered line.
constexpr std::uint16_t elcr1 = 0x4D0;
constexpr std::uint16_t elcr2 = 0x4D1;

constexpr std::uint16_t pit_channel0 = 0x40;
constexpr std::uint16_t pit_channel2 = 0x42;
constexpr std::uint16_t pit_command = 0x43;
// Port 0x61: bit 0 gates PIT channel 2, bit 1 feeds the speaker (kept off),
// bit 5 reads channel 2's output.
constexpr std::uint16_t system_port_b = 0x61;
constexpr std::uint8_t ch2_gate = 0x01;
constexpr std::uint8_t speaker_on = 0x02;
constexpr std::uint8_t ch2_out = 0x20;
constexpr std::uint32_t pit_hz = 1193182;
constexpr std::uint16_t pit_reload = static_cast<std::uint16_t>(pit_hz / clock_hz);

struct idt_entry {
    std::uint16_t offset_low;
    std::uint16_t selector;
    std::uint8_t zero;
    std::uint8_t type_attr;
    std::uint16_t offset_high;
};
static_assert(sizeof(idt_entry) == 8);

struct __attribute__((packed)) idt_pointer {
    std::uint16_t limit;
    std::uint32_t base;
};

constinit std::array<idt_entry, 48> idt{};

struct line_slot {
    line_handler fn;
    void* cookie;
};
constinit std::array<line_slot, 16> lines{};
constinit std::uint16_t line_mask_bits = 0xFFFF;
using tick_fn = void (*)();
constinit tick_fn tick_hook = nullptr;

constexpr std::uint8_t ocw3_read_isr = 0x0B;

// Whether the PIC has this line in service (its in-service register).
bool pic_in_service(int line)
{
    const std::uint16_t command = line < 8 ? pic1_command : pic2_command;
    port_out8(command, ocw3_read_isr);
    return (port_in8(command) & (1U << (line % 8))) != 0;
}

void write_masks()
{
    port_out8(pic1_data, static_cast<std::uint8_t>(line_mask_bits & 0xFF));
    port_out8(pic2_data, static_cast<std::uint8_t>(line_mask_bits >> 8));
}

void pic_init()
{
    // ICW1: edge triggered, cascade, ICW4 follows.
    port_out8(pic1_command, 0x11);
    io_pause();
    port_out8(pic2_command, 0x11);
    io_pause();
    port_out8(pic1_data, pic_vector_base);  // ICW2: vector bases
    io_pause();
    port_out8(pic2_data, pic_vector_base + 8);
    io_pause();
    port_out8(pic1_data, 1U << cascade_line);  // ICW3: slave on line 2
    io_pause();
    port_out8(pic2_data, cascade_line);
    io_pause();
    port_out8(pic1_data, 0x01);  // ICW4: 8086 mode
    io_pause();
    port_out8(pic2_data, 0x01);
    io_pause();
    // Every line masked except the cascade, which the slave's lines need.
    line_mask_bits = static_cast<std::uint16_t>(0xFFFF & ~(1U << cascade_line));
    write_masks();
}

void pit_init()
{
    port_out8(pit_command, 0x34);  // channel 0, lobyte/hibyte, rate generator
    port_out8(pit_channel0, static_cast<std::uint8_t>(pit_reload & 0xFF));
    port_out8(pit_channel0, static_cast<std::uint8_t>(pit_reload >> 8));
}

std::uint16_t pit_read()
{
    port_out8(pit_command, 0x00);  // latch channel 0
    const std::uint8_t lo = port_in8(pit_channel0);
    const std::uint8_t hi = port_in8(pit_channel0);
    return static_cast<std::uint16_t>(lo | (hi << 8));
}

void clock_tick(int, void*)
{
    if (tick_hook != nullptr) {
        tick_hook();
    }
}

}  // namespace

struct interrupt_frame {
    std::uint32_t edi, esi, ebp, esp, ebx, edx, ecx, eax;
    std::uint32_t vector, error;
    std::uint32_t eip, cs, eflags;
};

void cpu_init()
{
    for (std::size_t v = 0; v < idt.size(); ++v) {
        const std::uint32_t addr = isr_stub_table[v];
        idt[v] = idt_entry{static_cast<std::uint16_t>(addr & 0xFFFF), kernel_code_selector, 0,
                           interrupt_gate, static_cast<std::uint16_t>(addr >> 16)};
    }
    const idt_pointer ptr{static_cast<std::uint16_t>(sizeof(idt) - 1),
                          static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(idt.data()))};
    asm volatile("lidt %0" : : "m"(ptr));
    pic_init();
    pit_init();
    set_line_handler(0, clock_tick, nullptr);
    line_unmask(0);
}

void set_line_handler(int line, line_handler fn, void* cookie)
{
    const std::uint32_t flags = irq_save();
    lines[static_cast<std::size_t>(line)] = line_slot{fn, cookie};
    irq_restore(flags);
}

void set_tick_hook(void (*hook)())
{
    tick_hook = hook;
}

void line_mask(int line)
{
    const std::uint32_t flags = irq_save();
    line_mask_bits = static_cast<std::uint16_t>(line_mask_bits | (1U << line));
    write_masks();
    irq_restore(flags);
}

void line_unmask(int line)
{
    const std::uint32_t flags = irq_save();
    line_mask_bits = static_cast<std::uint16_t>(line_mask_bits & ~(1U << line));
    write_masks();
    irq_restore(flags);
}

void pit_oneshot_start(std::uint16_t clocks)
{
    const std::uint8_t b = port_in8(system_port_b);
    port_out8(system_port_b, static_cast<std::uint8_t>((b & ~speaker_on) | ch2_gate));
    port_out8(pit_command,
              0xB0);  // channel 2, lobyte/hibyte, mode 0: output high at terminal count
    port_out8(pit_channel2, static_cast<std::uint8_t>(clocks & 0xFF));
    port_out8(pit_channel2, static_cast<std::uint8_t>(clocks >> 8));
}

bool pit_oneshot_done()
{
    return (port_in8(system_port_b) & ch2_out) != 0;
}

void line_level_triggered(int line)
{
    const std::uint32_t flags = irq_save();
    const std::uint16_t port = line < 8 ? elcr1 : elcr2;
    const auto bit = static_cast<std::uint8_t>(1U << (line % 8));
    port_out8(port, static_cast<std::uint8_t>(port_in8(port) | bit));
    irq_restore(flags);
}

bool line_level(int line)
{
    const std::uint16_t port = line < 8 ? elcr1 : elcr2;
    return (port_in8(port) & (1U << (line % 8))) != 0;
}

bool line_masked(int line)
{
    return (line_mask_bits & (1U << line)) != 0;
}

void busy_wait_us(std::uint32_t us)
{
    // Count PIT input clocks; the counter runs down from pit_reload and reloads.
    std::uint64_t wanted = static_cast<std::uint64_t>(us) * pit_hz / 1000000U + 1U;
    std::uint16_t last = pit_read();
    while (wanted > 0) {
        const std::uint16_t now = pit_read();
        const std::uint32_t passed = now <= last
                                         ? static_cast<std::uint32_t>(last - now)
                                         : static_cast<std::uint32_t>(last) + pit_reload - now;
        last = now;
        wanted = passed >= wanted ? 0 : wanted - passed;
    }
}

}  // namespace guest

extern "C" void interrupt_entry(guest::interrupt_frame* frame)
{
    using namespace guest;
    const std::uint32_t vector = frame->vector;
    if (vector < pic_vector_base) {
        console_printf("guest: FATAL: cpu exception %u error %#x at eip %#x\n", vector,
                       frame->error, frame->eip);
        finish(verdict::fail);
    }
    const int line = static_cast<int>(vector - pic_vector_base);
    if ((line == 7 || line == 15) && !pic_in_service(line)) {
        // A request that went away before the processor took it (a level-
        // triggered line dropped meanwhile): the PIC reports its lowest line
        // without putting it in service. Only the master, for the cascade,
        // expects an end of interrupt.
        if (line == 15) {
            port_out8(pic1_command, pic_eoi);
        }
        return;
    }
    const line_slot slot = lines[static_cast<std::size_t>(line)];
    if (slot.fn != nullptr) {
        slot.fn(line, slot.cookie);
    } else {
        console_printf("guest: interrupt on line %d with no handler\n", line);
    }
    if (line >= 8) {
        port_out8(pic2_command, pic_eoi);
    }
    port_out8(pic1_command, pic_eoi);
}
