// The conversation with the news server: its start (connection and
// greeting), one-line commands, and its end with QUIT.
#pragma once

#include "server_url.hpp"

namespace postwire {

struct server_connection;

// Greeting codes.
inline constexpr int greeting_posting_ok = 200;
inline constexpr int greeting_no_posting = 201;
inline constexpr int greeting_no_permission = 502;

// Whether posting may be tried after the greeting.
enum class greeting_verdict {
    may_post,
    refused,
};

enum class init_result {
    greeted,        // `code` holds the greeting's code
    no_connection,  // no connection, or it ended before any greeting
    failed,         // the greeting timed out or was too long (reported)
};

// Connects `server` to the server named `address`, opens its streams,
// starts TLS for an nntps:// server and reads the greeting, whose code
// (the number at its start, 0 for none) goes into `code`. A handshake
// that failed is `failed`.
init_result server_init(server_connection& server, const server_address& address, int& code);

enum class session_result {
    ready,    // POST may be offered
    refused,  // the server refused (reported): QUIT, and the run ends
    failed,   // a reply failed (reported): the conversation is given up
    broken,   // TLS could not be started (reported, the connection dropped)
};

// After the greeting of a server named nntp:// or nntps://: CAPABILITIES;
// for nntp://, STARTTLS where it is listed, and CAPABILITIES again once
// TLS is on; MODE READER where MODE-READER is listed.
session_result server_open_session(server_connection& server, const server_address& address);

// Whether posting may be tried after greeting `code`; prints the server's
// refusal on standard output.
greeting_verdict check_greeting(int code, const char* name);

// Sends one command line and flushes it at once.
void server_send_line(server_connection& server, const char* text);

// Sends QUIT, reads its reply and closes both streams; does nothing unless
// both streams are open.
void server_quit(server_connection& server);

}  // namespace postwire
