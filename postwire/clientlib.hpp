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

// Every wait on the server (connect, greeting, each reply, each write) gives
// up after this long without progress. The tests build a copy of the
// program with a shorter time.
#ifndef POSTWIRE_SERVER_TIMEOUT_SECONDS
#define POSTWIRE_SERVER_TIMEOUT_SECONDS 60
#endif
inline constexpr int server_timeout_seconds = POSTWIRE_SERVER_TIMEOUT_SECONDS;

// Greeting codes.
enum greeting_code : int {
  greeting_posting_ok = 200,
  greeting_no_posting = 201,
  greeting_no_permission = 502,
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
// server called `name`. 0, or -1 (reason printed). A wait on either stream
// that makes no progress for server_timeout_seconds ends the run: a
// message naming the server on standard error, status 1.
int server_attach(int fd, const char* name);

// Drops the connection without another word, for when the article can't
// be finished: the server must not take a cut article for a whole one.
void server_abandon();

// Connects, opens server_in and server_out and reads the greeting. Returns
// the greeting's code, or -1 when no connection or no greeting came.
int server_init(const char* name);

// 0 when posting may be tried after greeting `code`, -1 otherwise; prints
// the server's refusal on standard output.
int check_greeting(int code, const char* name);

// Sends one command line and flushes it at once.
void server_send_line(const char* text);

// Reads one reply line (or the first size-1 bytes of it) into `buffer`
// and cuts the line end off. 0 on success, -1 at end of stream or on error.
int server_read_line(char* buffer, std::size_t size);

// Throws away what is left of a reply line that did not fit the buffer of
// the last server_read_line, so that the next read starts on a new reply.
void server_skip_rest_of_line();

// Sends QUIT, reads its reply and closes both streams; does nothing unless
// both streams are open.
void server_quit();

}  // namespace postwire
