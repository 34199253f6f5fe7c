// The connection to the news server's nntp service: connecting in time,
// the two streams on the socket, writes that give up, and dropping it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#if POSTWIRE_TLS
#include "tls.hpp"
#endif

namespace postwire {

// A connection must be made, and every reply line must be complete, within
// this long of when its wait began; a write gives up after this long
// without progress (a large article may take long on a slow link). The
// tests build a copy of the program with a shorter time. Defined where the
// connection is built, so that what a program was built with can be read.
extern const int server_timeout_seconds;

// The generated lines and the signature are gathered this much at a time
// before they go out.
inline constexpr std::size_t server_out_buffer_size = 256 * 1024;

// The one connection of a run, with the state of the reply line being read.
// Its streams' cookies point at it: it stays where it was made while they
// are open.
struct server_connection {
    // The two buffered streams on the connection; null until server_attach
    // has opened them.
    FILE* server_in = nullptr;
    FILE* server_out = nullptr;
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
    // server_out's buffer: the generated lines and the signature go out through
    // it, the article itself through server_write.
    std::array<char, server_out_buffer_size> out_buffer{};
#if POSTWIRE_TLS
    // Once the handshake is done, every byte goes through the session.
    tls_session tls;
    // The article's records are held back until they fill the socket's
    // segments (TCP_CORK), until the next flush.
    bool segments_held = false;
#endif

    server_connection() = default;
    server_connection(const server_connection&) = delete;
    server_connection& operator=(const server_connection&) = delete;
};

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

// Opens the streams of `server` on the connected socket `fd` of the server
// called `name`. False when they can't be (reason printed). `server_in` is
// unbuffered: whatever the server sent beyond the line that was read stays
// on the socket, where server_early_reply can see it.
bool server_attach(server_connection& server, int fd, const char* name);

// Writes all of `data` straight onto the connection, after whatever
// `server_out` still holds. False when the write failed or made no progress
// for server_timeout_seconds; the reason, naming the server, has been
// printed on standard error.
bool server_write(server_connection& server, const char* data, std::size_t size);

// Flushes `server_out`; false as for server_write.
bool server_flush(server_connection& server);

// Whether the server has sent anything, or closed the connection, while the
// article was still going out. Does not wait.
early_reply server_early_reply(server_connection& server);

// Drops the connection without another word, for when the article can't
// be finished: the server must not take a cut article for a whole one.
void server_abandon(server_connection& server);

// Ends a conversation whose last reply failed (timed out, too long): QUIT
// is sent if the connection takes it at once, no answer is waited for, and
// both streams are closed.
void server_give_up(server_connection& server);

// Starts TLS on the attached connection with the server `host` (a name,
// or an address when `host_is_address`), within server_timeout_seconds.
// False when the handshake failed (reported, the connection abandoned).
bool server_start_tls(server_connection& server, const char* host, bool host_is_address);

// Whether the connection is a session of TLS.
bool server_encrypted(const server_connection& server);

// Whether the connection is private without TLS: to an address of this
// host's loopback.
bool server_on_loopback(const server_connection& server);

// Throws away, without waiting, whatever the server has sent that was not
// read: what came in clear must not be read once TLS is on.
void server_discard_unread(server_connection& server);

// Ends the session of TLS with close_notify (as far as the socket takes it
// at once), before the connection is closed.
void server_end_tls(server_connection& server);

}  // namespace postwire
