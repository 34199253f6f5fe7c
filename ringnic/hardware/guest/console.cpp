/*
 * Drives a serial port by polling and formats printf-style text for it without a C library
 * formatter. Formatted output runs from console_printf through format_text, which fills a stack
 * buffer, to console_write, which sends it byte by byte. Inside the formatter, numbers are first
 * turned into digits and a prefix, then share one padding routine with strings and characters, and
 * a bounded sink takes the result. The port must be set up by console_init before text is sent or
 * input polled. The only state kept between calls is in the UART itself.
 */
#include "console.h"

#include "cpu.h"
#include "port_io.h"
#include "verdict.h"

#include <cstdint>

namespace guest {
namespace {

constexpr std::uint16_t com1 = 0x3F8;
// Offsets 0 and 1 reach the divisor latch instead of data and interrupt enable while bit 7 of the
// line control register is set.
constexpr std::uint16_t reg_data = 0;
constexpr std::uint16_t reg_ier = 1;
constexpr std::uint16_t reg_fcr = 2;
constexpr std::uint16_t reg_lcr = 3;
constexpr std::uint16_t reg_mcr = 4;
constexpr std::uint16_t reg_lsr = 5;
constexpr std::uint8_t lsr_data_ready = 0x01;
constexpr std::uint8_t lsr_thr_empty = 0x20;
constexpr std::uint16_t debug_exit_port = 0xF4;

void put_raw(char c)
{
    // The wait is bounded, so a transmitter that never reports empty slows output down but cannot
    // hang the guest; the byte is then written regardless.
    for (unsigned spin = 0; spin < 100000U; ++spin) {
        if ((port_in8(com1 + reg_lsr) & lsr_thr_empty) != 0) {
            break;
        }
    }
    port_out8(com1 + reg_data, static_cast<std::uint8_t>(c));
}

struct sink {
    char* buf;
    std::size_t cap;
    std::size_t len;
    void put(char c)
    {
        // The last byte of the buffer is kept for the terminator, and with cap 0 the buffer is
        // never touched.
        if (len + 1 < cap) {
            buf[len] = c;
        }
        // Counts dropped characters too, which is how format_text can return the untruncated
        // length.
        ++len;
    }
};

struct conversion {
    bool alt = false, zero = false, left = false, plus = false, space = false;
    int width = 0;
    // Negative means no precision was given, which differs from an explicit 0.
    int precision = -1;
};

void put_padded(sink& out, const conversion& s, const char* prefix, const char* digits,
                std::size_t ndigits, bool numeric)
{
    std::size_t nprefix = 0;
    while (prefix[nprefix] != '\0') {
        ++nprefix;
    }
    std::size_t zeros = 0;
    if (numeric && s.precision >= 0 && static_cast<std::size_t>(s.precision) > ndigits) {
        zeros = static_cast<std::size_t>(s.precision) - ndigits;
    }
    const std::size_t body = nprefix + zeros + ndigits;
    std::size_t pad = s.width > 0 && static_cast<std::size_t>(s.width) > body
                          ? static_cast<std::size_t>(s.width) - body
                          : 0;
    // Zero padding goes between prefix and digits, so the width is moved from pad to zeros:
    // "%#06x" with 0x2a has a body of 4 and a pad of 2, giving "0x002a". Left alignment or an
    // explicit precision turns this off.
    if (numeric && s.zero && !s.left && s.precision < 0) {
        zeros += pad;
        pad = 0;
    }
    if (!s.left) {
        for (; pad > 0; --pad)
            out.put(' ');
    }
    for (std::size_t i = 0; i < nprefix; ++i)
        out.put(prefix[i]);
    for (; zeros > 0; --zeros)
        out.put('0');
    for (std::size_t i = 0; i < ndigits; ++i)
        out.put(digits[i]);
    for (; pad > 0; --pad)
        out.put(' ');
}

void put_number(sink& out, const conversion& s, unsigned long long value, bool negative,
                unsigned base, bool upper)
{
    // The longest case, a 64-bit value in octal, takes 22 digits.
    char digits[24];
    std::size_t n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // The loop below yields no digits for zero, so its single "0" is added here; with precision 0
    // a zero has no digits at all.
    if (value == 0 && s.precision != 0) {
        digits[n++] = '0';
    }
    char reversed[24];
    std::size_t r = 0;
    // Division gives the lowest digit first, hence the second buffer and the reversal.
    while (value != 0) {
        reversed[r++] = set[value % base];
        value /= base;
    }
    while (r > 0) {
        digits[n++] = reversed[--r];
    }
    const char* prefix = "";
    if (negative) {
        prefix = "-";
    } else if (s.plus && base == 10) {
        prefix = "+";
    } else if (s.space && base == 10) {
        prefix = " ";
    } else if (s.alt && base == 16 && !(n == 1 && digits[0] == '0')) {
        prefix = upper ? "0X" : "0x";
    } else if (s.alt && base == 8 && digits[0] != '0') {
        prefix = "0";
    }
    put_padded(out, s, prefix, digits, n, true);
}

}  // namespace

std::size_t format_text(char* buf, std::size_t cap, const char* fmt, std::va_list args)
{
    sink out{buf, cap, 0};
    for (const char* p = fmt; *p != '\0'; ++p) {
        if (*p != '%') {
            out.put(*p);
            continue;
        }
        ++p;
        conversion s;
        // Flags may come in any order. A leading 0 is taken here and never as part of the width:
        // "%08x" sets zero, then reads width 8.
        for (;; ++p) {
            if (*p == '#')
                s.alt = true;
            else if (*p == '0')
                s.zero = true;
            else if (*p == '-')
                s.left = true;
            else if (*p == '+')
                s.plus = true;
            else if (*p == ' ')
                s.space = true;
            else
                break;
        }
        if (*p == '*') {
            s.width = va_arg(args, int);
            ++p;
        } else {
            while (*p >= '0' && *p <= '9')
                s.width = s.width * 10 + (*p++ - '0');
        }
        if (*p == '.') {
            ++p;
            s.precision = 0;
            if (*p == '*') {
                s.precision = va_arg(args, int);
                ++p;
            } else {
                while (*p >= '0' && *p <= '9')
                    s.precision = s.precision * 10 + (*p++ - '0');
            }
        }
        // An "h" is skipped without effect, since such arguments arrive promoted to int; "z"
        // counts as one "l".
        int longs = 0;
        while (*p == 'l' || *p == 'h' || *p == 'z') {
            if (*p == 'l' || *p == 'z')
                ++longs;
            ++p;
        }
        switch (*p) {
        case 'd':
        case 'i': {
            long long v = longs >= 2   ? va_arg(args, long long)
                          : longs == 1 ? va_arg(args, long)
                                       : va_arg(args, int);
            const bool neg = v < 0;
            // Negating in unsigned arithmetic keeps the most negative long long defined; its
            // magnitude, 2^63, does not fit the signed type.
            const unsigned long long mag = neg ? 0ULL - static_cast<unsigned long long>(v)
                                               : static_cast<unsigned long long>(v);
            put_number(out, s, mag, neg, 10, false);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            unsigned long long v = longs >= 2   ? va_arg(args, unsigned long long)
                                   : longs == 1 ? va_arg(args, unsigned long)
                                                : va_arg(args, unsigned int);
            const unsigned base = *p == 'u' ? 10U : *p == 'o' ? 8U : 16U;
            put_number(out, s, v, false, base, *p == 'X');
            break;
        }
        case 'p': {
            conversion ps = s;
            // Forces the "0x" prefix, though a null pointer still prints as plain "0" because
            // put_number gives zero no hex prefix.
            ps.alt = true;
            put_number(out, ps, reinterpret_cast<std::uintptr_t>(va_arg(args, void*)), false, 16,
                       false);
            break;
        }
        case 'c': {
            const char c = static_cast<char>(va_arg(args, int));
            put_padded(out, s, "", &c, 1, false);
            break;
        }
        case 's': {
            const char* str = va_arg(args, const char*);
            if (str == nullptr)
                str = "(null)";
            std::size_t n = 0;
            while (str[n] != '\0' && (s.precision < 0 || n < static_cast<std::size_t>(s.precision)))
                ++n;
            put_padded(out, s, "", str, n, false);
            break;
        }
        case '%':
            out.put('%');
            break;
        case '\0':
            // Steps back so that the loop's increment lands on the terminator again instead of
            // running past it.
            --p;  // a lone '%' at the end
            break;
        default:
            out.put('%');
            out.put(*p);
            break;
        }
    }
    if (cap > 0) {
        // Text of 12 characters with cap 8 is cut to 7, with the terminator in buf[7].
        buf[out.len < cap ? out.len : cap - 1] = '\0';
    }
    return out.len;
}

void console_init()
{
    port_out8(com1 + reg_ier, 0x00);   // no UART interrupts: we poll
    port_out8(com1 + reg_lcr, 0x80);   // divisor latch
    port_out8(com1 + reg_data, 0x01);  // 115200 baud
    // With the latch still open this is the divisor's high byte, not the interrupt enable
    // register; the next write closes the latch.
    port_out8(com1 + reg_ier, 0x00);
    port_out8(com1 + reg_lcr, 0x03);  // 8N1
    port_out8(com1 + reg_fcr, 0xC7);  // FIFOs on and cleared
    port_out8(com1 + reg_mcr, 0x03);  // DTR, RTS
}

void console_write(const char* text, std::size_t len)
{
    // Interrupts stay off until the last byte is handed over, so long texts delay the clock tick
    // and device handlers.
    const std::uint32_t flags = irq_save();  // keep lines whole when an interrupt prints too
    for (std::size_t i = 0; i < len; ++i) {
        put_raw(text[i]);
    }
    irq_restore(flags);
}

int console_poll_char()
{
    if ((port_in8(com1 + reg_lsr) & lsr_data_ready) == 0) {
        return -1;
    }
    return port_in8(com1 + reg_data);
}

void console_printf(const char* fmt, ...)
{
    char buf[512];
    std::va_list args;
    va_start(args, fmt);
    std::size_t n = format_text(buf, sizeof buf, fmt, args);
    va_end(args);
    // The returned length may exceed the buffer; without the clamp console_write would read beyond
    // it.
    if (n >= sizeof buf)
        n = sizeof buf - 1;
    console_write(buf, n);
}

[[noreturn]] void finish(verdict v)
{
    // No handler can print after the verdict from here on, and polled output still works with
    // interrupts off. The verdict line goes out before the exit port is written, and the loop
    // keeps the function from returning if execution continues after that write.
    irq_disable();
    console_printf("guest: verdict %s\n", v == verdict::pass ? "PASS" : "FAIL");
    port_out8(debug_exit_port, static_cast<std::uint8_t>(v));
    for (;;)
        asm volatile("cli; hlt");
}

}  // namespace guest
