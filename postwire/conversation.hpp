// The conversation with the news server: its start (connection and
// greeting), one-line commands, and its end with QUIT.
#pragma once

namespace postwire {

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

// Connects, opens server_in and server_out and reads the greeting, whose
// code (the number at its start, 0 for none) goes into `code`.
init_result server_init(const char* name, int& code);

// Whether posting may be tried after greeting `code`; prints the server's
// refusal on standard output.
greeting_verdict check_greeting(int code, const char* name);

// Sends one command line and flushes it at once.
void server_send_line(const char* text);

// Sends QUIT, reads its reply and closes both streams; does nothing unless
// both streams are open.
void server_quit();

}  // namespace postwire
