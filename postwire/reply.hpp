// The server's reply lines: each read whole within its deadline, a line too
// long refused, the reply code, and the server's text shown safely.
#pragma once

#include <cstddef>
#include <cstdio>

namespace postwire {

struct server_connection;

// Buffer for the greeting and for the reply to QUIT.
inline constexpr std::size_t short_reply_size = 256;
// Buffer for the replies to POST, to the article and to the login.
inline constexpr std::size_t reply_size = 512;

// A reply line longer than this (eight times the protocol's 512 octets)
// is a protocol error.
inline constexpr std::size_t reply_line_limit = 4096;

// How a read of a reply line ended. Every way but `line` has been reported
// on standard error, except `closed`, which the caller reports.
enum class read_result {
    line,       // a line, or the first piece of a longer one
    closed,     // end of the stream, or a read error
    timed_out,  // no line end within server_timeout_seconds of the wait's start
    too_long,   // more than reply_line_limit bytes without a line end
};

// Reads one reply line from `server` (or the first size-1 bytes of it) into `buffer`
// and cuts the line end off. A read that begins a new line fixes the
// deadline of that line; the reads of its further pieces share it.
read_result server_read_line(server_connection& server, char* buffer, std::size_t size);

// Throws away what is left of a reply line that did not fit the buffer of
// the last server_read_line, so that the next read starts on a new reply.
// `line` when the line was read to its end (or nothing was left of it).
read_result server_skip_rest_of_line(server_connection& server);

// Reads one whole reply line: its start (as much as fits) into `buffer`,
// the rest thrown away, so that it is not taken for the next reply.
read_result server_read_reply(server_connection& server, char* buffer, std::size_t size);

// The code at the start of a reply; 0 when it has none.
int reply_code(const char* reply);

// Writes the server's own text on `out` with every control character and
// DEL shown as a backslash and three octal digits (ESC as \033), so that
// the server can't drive the user's terminal. With `backslash_breaks`, a
// backslash is a line break, as the server means it in a 441 text.
void show_server_text(FILE* out, const char* text, bool backslash_breaks);

}  // namespace postwire
