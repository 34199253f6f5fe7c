/*
 * Turns printf-style messages into escaped lines for standard error, the system log or a
 * per-thread list. trace formats the text, escapes it through show_visibly, then either appends it
 * to the list that a live held_trace has registered in holding, or hands it to write_line at once.
 * release passes held lines to write_line in their order. The holding pointer and the
 * dotted-address buffer are thread_local, so threads do not disturb each other's.
 */
#include "trace.hpp"

#include <syslog.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "bootparam_xdr.hpp"
#include "settings.hpp"

namespace disklessd {

namespace {

// The longest line names a server and a path, with an address and a few
// words around them.
constexpr std::size_t trace_line_size = max_machine_name + max_path + 256;
// Every character may become a four-character escape.
constexpr std::size_t shown_line_size = 4 * trace_line_size + 1;

constexpr std::size_t escape_length = 4;  // a backslash and three octal digits

constexpr std::size_t dotted_text_size = 20;  // "255.255.255.255" and its NUL, with room
thread_local std::array<char, dotted_text_size> dotted_text{};

// The calling thread's held lines, while a held_trace lives.
thread_local std::vector<std::pair<std::string, std::string>>* holding = nullptr;

void write_line(const char* stderr_prefix, const char* shown)
{
    if (daemon_settings.debug_mode) {
        std::fprintf(stderr, "%s%s", stderr_prefix, shown);
    }
    if (daemon_settings.syslog_mode) {
        // The line is an argument, not the format, so a percent sign in it is not read as a
        // conversion.
        syslog(LOG_NOTICE, "%s", shown);
    }
}

bool is_control(unsigned char c)
{
    // Unsigned matters: as a signed char, 0xC3 would be -61 and pass for a control character.
    return c < 0x20 || c == 0x7f;
}

}  // namespace

std::size_t show_visibly(const char* text, std::span<char> out)
{
    if (out.empty()) {
        return 0;
    }
    const std::size_t room = out.size() - 1;
    std::size_t length = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        std::array<char, escape_length + 1> piece{};
        if (c == '\n' && p[1] == '\0') {
            piece[0] = '\n';
        } else if (c == '\\') {
            piece[0] = '\\';
            piece[1] = '\\';
        } else if (is_control(c)) {
            std::snprintf(piece.data(), piece.size(), "\\%03o", c);
        } else {
            piece[0] = static_cast<char>(c);
        }
        std::size_t n = std::strlen(piece.data());
        // length never exceeds room, so the subtraction cannot wrap. With an out of 4, room is 3:
        // after "ab" a four-character escape does not fit, and the result is "ab", length 2.
        if (n > room - length) {
            break;
        }
        std::memcpy(out.data() + length, piece.data(), n);
        length += n;
    }
    out[length] = '\0';
    return length;
}

const char* format_dotted(const unsigned char (&bytes)[4])
{
    std::snprintf(dotted_text.data(), dotted_text.size(), "%d.%d.%d.%d", bytes[0], bytes[1],
                  bytes[2], bytes[3]);
    return dotted_text.data();
}

void trace(const char* stderr_prefix, const char* format, ...)
{
    if (!daemon_settings.debug_mode && !daemon_settings.syslog_mode) {
        return;
    }
    std::array<char, trace_line_size> text{};
    va_list args;
    va_start(args, format);
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    std::array<char, shown_line_size> shown{};
    // shown has four places for each character of text, so escaping never cuts the line.
    show_visibly(text.data(), shown);
    if (holding != nullptr) {
        holding->push_back({stderr_prefix, shown.data()});
        return;
    }
    write_line(stderr_prefix, shown.data());
}

held_trace::held_trace()
{
    holding = &lines_;
}

held_trace::~held_trace()
{
    holding = nullptr;
}

void held_trace::release()
{
    // Detached first, so this thread's later trace calls write at once.
    holding = nullptr;
    for (const auto& [prefix, shown] : lines_) {
        write_line(prefix.c_str(), shown.c_str());
    }
    lines_.clear();
}

}  // namespace disklessd
