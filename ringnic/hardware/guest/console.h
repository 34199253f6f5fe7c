// The guest's console: COM1 at 115200 baud, 8N1, and a small printf-style
// formatter (flags "#0- +", width, precision, length "l"/"h"/"z", and the
// conversions d i u x X o c s p %).
#pragma once

#include <cstdarg>
#include <cstddef>

namespace guest {

void console_init();
void console_write(const char* text, std::size_t len);
void console_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A character the host typed on the console, or -1 when none is waiting.
int console_poll_char();

// Formats into buf (always terminated when cap > 0); returns the length that
// the whole text would have.
std::size_t format_text(char* buf, std::size_t cap, const char* fmt, std::va_list args);

}  // namespace guest
