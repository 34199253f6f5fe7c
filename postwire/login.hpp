// The login for a news server that asks for one (480): AUTHINFO USER and
// PASS with the credentials that ~/.netrc holds for it.
#pragma once

namespace postwire {

struct server_connection;

enum class login_result {
    logged_in,  // the server took the login: POST may be offered again
    no_login,   // ~/.netrc has no login for the server (or may not be used)
    refused,    // the server refused the login (reported)
    failed,     // a reply never came whole (reported)
    in_clear,   // the login would cross the network in clear: not sent (reported)
};

// Logs in to the server called `name` on the open connection `server`,
// with what the real user's ~/.netrc holds for it. Unless `clear_allowed`,
// the login is sent only over TLS or to this host's loopback.
login_result log_in(server_connection& server, const char* name, bool clear_allowed);

// The same with the .netrc file `netrc`.
login_result log_in_with(server_connection& server, const char* name, const char* netrc,
                         bool clear_allowed);

}  // namespace postwire
