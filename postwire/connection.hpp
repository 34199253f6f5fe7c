// The connection to the news server's nntp service: connecting in time,
// the two streams on the socket, writes that give up, and dropping it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#if POSTWIRE_TLS
#include "tls.hpp"
#endif

namespace postwire {

// The two buffered streams on the one server connection; null until
// server_attach has opened them.
extern FILE* server_in;
extern FILE* server_out;

// A connection must be made, and every reply line must be complete, within
// this long of when its wait began; a write gives up after this long
// without progress (a large article may take long on a slow link). The
// tests build a copy of the program with a shorter time. Defined where the
// connection is built, so that what a program was built with can be read.
extern const int server_timeout_seconds;

// What the connection and the reading of its replies share.
struct connection_state {
    // The descriptors under server_in and server_out, and the server's name
    // for the messages.
    int in_fd = -1;
    int out_fd = -1;
    const char* name = "";
    // Set when the connection was dropped: the streams then fail at once
    // instead of waiting on the server again.
    bool dropped = false;
    // Set while QUIT is exchanged: the verdict is in by then, and a failed
    // write of QUIT changes nothing worth a word.
    bool quitting = false;
    // Whether the last read ended on a line feed (or at the end of the
    // stream), that is, whether the reply line was read whole.
    bool last_line_complete = true;
    // The reply line being read: when it must be complete, how many of its
    // bytes have come, and whether its deadline has passed.
    std::int64_t line_deadline_ms = 0;
    std::size_t line_bytes = 0;
    bool deadline_passed = false;
#if POSTWIRE_TLS
    // Once the handshake is done, every byte goes through the session.
    tls_session tls;
#endif
};
extern connection_state connection;

// The monotonic clock in milliseconds, for the deadlines.
std::int64_t monotonic_ms();

// What had arrived from the server before the end of the article went out.
enum class early_reply {
    none,
    reply,   // reply bytes: no verdict on an article that is not all sent
    closed,  // the server closed or reset the connection
};

// A connected TCP socket to `port` of `name` (0: the nntp service's), or
// -1 (the reason has been printed on standard error). Every address the
// resolver gives, IPv6 and IPv4, is tried in its order.
int open_server_connection(const char* name, std::uint16_t port);

// Starts TLS on the attached connection with the server `host` (a name,
// or an address when `host_is_address`), within server_timeout_seconds.
// False when the handshake failed (reported, the connection abandoned).
bool server_start_tls(const char* host, bool host_is_address);

// Whether the connection is a session of TLS.
bool server_encrypted();

// Whether the connection is private without TLS: to an address of this
// host's loopback.
bool server_on_loopback();

// Throws away, without waiting, whatever the server has sent that was not
// read: what came in clear must not be read once TLS is on.
void server_discard_unread();

// Ends the session of TLS with close_notify (as far as the socket takes it
// at once), before the connection is closed.
void server_end_tls();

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

}  // namespace postwire
