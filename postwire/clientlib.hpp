// The news server client: which server, the connection to its nntp
// service, the greeting, one-line commands and replies, and QUIT.
#pragma once

#include <cstddef>
#include <cstdio>

namespace postwire {

// The two buffered streams on the one server connection; null until
// server_init has opened them.
extern FILE* server_in;
extern FILE* server_out;

// Room for a server name: 255 characters and the terminating NUL.
inline constexpr std::size_t server_name_size = 256;
// Buffer for the greeting and for the reply to QUIT.
inline constexpr std::size_t short_reply_size = 256;
// Buffer for the replies to POST, to the article and to the login.
inline constexpr std::size_t reply_size = 512;

// A connection must be made, and every reply line must be complete, within
// this long of when its wait began; a write gives up after this long
// without progress (a large article may take long on a slow link). The
// tests build a copy of the program with a shorter time. Defined where the
// client is built, so that what a program was built with can be read.
extern const int server_timeout_seconds;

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

// What had arrived from the server before the end of the article went out.
enum class early_reply {
    none,
    reply,   // reply bytes: no verdict on an article that is not all sent
    closed,  // the server closed or reset the connection
};

// Greeting codes.
inline constexpr int greeting_posting_ok = 200;
inline constexpr int greeting_no_posting = 201;
inline constexpr int greeting_no_permission = 502;

// Whether posting may be tried after the greeting.
enum class greeting_verdict {
    may_post,
    refused,
};

// The news server's name: NNTPSERVER when set (the empty string included),
// else the first line of `file` that is neither empty nor a comment. Null
// when there is none, and when the name would not fit server_name_size
// (it is never cut into another name).
const char* lookup_server_name(const char* file);

// A connected TCP socket to the nntp service of `name`, or -1 (the reason
// has been printed on standard error). Every address the resolver gives,
// IPv6 and IPv4, is tried in its order.
int open_server_connection(const char* name);

// Opens server_in and server_out on the connected socket `fd` of the
// server called `name`. False when they can't be (reason printed). server_in is unbuffered:
// whatever the server sent beyond the line that was read stays on the
// socket, where server_early_reply can see it.
bool server_attach(int fd, const char* name);

// Writes all of `data` straight onto the connection, after whatever
// server_out still holds. False when the write failed or made no progress
// for server_timeout_seconds; the reason, naming the server, has been
// printed on standard error.
bool server_write(const char* data, std::size_t size);

// Flushes server_out; false as for server_write.
bool server_flush();

// Whether the server has sent anything, or closed the connection, while the
// article was still going out. Does not wait.
early_reply server_early_reply();

// Drops the connection without another word, for when the article can't
// be finished: the server must not take a cut article for a whole one.
void server_abandon();

// Ends a conversation whose last reply failed (timed out, too long): QUIT
// is sent if the connection takes it at once, no answer is waited for, and
// both streams are closed.
void server_give_up();

enum class init_result {
    greeted,        // `code` holds the greeting's code
    no_connection,  // no connection, or it ended before any greeting
    failed,         // the greeting timed out or was too long (reported)
};

// Connects, opens server_in and server_out and reads the greeting, whose
// code (the number at its start, 0 for none) goes into `code`.
init_result server_init(const char* name, int& code);

// Whether posting may be tried after greeting `code`; prints the server's
// refusal on standard output.
greeting_verdict check_greeting(int code, const char* name);

// Sends one command line and flushes it at once.
void server_send_line(const char* text);

// Reads one reply line (or the first size-1 bytes of it) into `buffer`
// and cuts the line end off. A read that begins a new line fixes the
// deadline of that line; the reads of its further pieces share it.
read_result server_read_line(char* buffer, std::size_t size);

// Throws away what is left of a reply line that did not fit the buffer of
// the last server_read_line, so that the next read starts on a new reply.
// `line` when the line was read to its end (or nothing was left of it).
read_result server_skip_rest_of_line();

// Reads one whole reply line: its start (as much as fits) into `buffer`,
// the rest thrown away, so that it is not taken for the next reply.
read_result server_read_reply(char* buffer, std::size_t size);

// The code at the start of a reply; 0 when it has none.
int reply_code(const char* reply);

// Writes the server's own text on `out` with every control character and
// DEL shown as a backslash and three octal digits (ESC as \033), so that
// the server can't drive the user's terminal. With `backslash_breaks`, a
// backslash is a line break, as the server means it in a 441 text.
void show_server_text(FILE* out, const char* text, bool backslash_breaks);

// Sends QUIT, reads its reply and closes both streams; does nothing unless
// both streams are open.
void server_quit();

}  // namespace postwire
