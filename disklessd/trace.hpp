// The daemon's trace: what each request asked and what it got, on standard
// error (-d) and/or in the system log (-s). The texts of its lines are
// pinned: scripts and log watchers read them word for word.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace disklessd {

// One trace line: on standard error after stderr_prefix (with -d), and in
// the system log at LOG_NOTICE (with -s). The format's own text ends in a
// line feed; any other control character in the line, or a backslash, is
// shown as a backslash escape (a line feed as \012), so that a name from
// the network or the file cannot make a line of its own. A line that
// cannot be written is lost, and only the line.
__attribute__((format(printf, 2, 3))) void trace(const char* stderr_prefix, const char* format,
                                                 ...);

// For its lifetime, the calling thread's trace lines are held instead of
// written: release() writes them, in order and each whole; lines still
// held at its end are dropped (an attempt whose call is answered aside,
// which traces them again).
class held_trace {
public:
    held_trace();
    ~held_trace();
    held_trace(const held_trace&) = delete;
    held_trace& operator=(const held_trace&) = delete;
    void release();

private:
    std::vector<std::pair<std::string, std::string>> lines_;  // prefix, line
};

// Writes text into out as trace shows it: a control character as \ooo, a
// backslash as \\, and a line feed that ends the text as it is. out is
// always ended; an escape that does not fit whole is left out with all
// that follows. Returns the length written.
std::size_t show_visibly(const char* text, std::span<char> out);

// Dotted-decimal text of 4 network-order bytes, for the trace, in a static
// buffer that the next call overwrites.
const char* format_dotted(const unsigned char (&bytes)[4]);

}  // namespace disklessd
