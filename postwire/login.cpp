/*
 * Answers a news server's demand for a login by sending AUTHINFO USER and, if the server asks for
 * it, AUTHINFO PASS. log_in works out the path of the user's .netrc and hands it to log_in_with,
 * which looks up the server there, decides whether the password may cross this connection, and
 * runs the exchange. The credentials and the command line built from them live in one local
 * record, so each way out of log_in_with wipes both.
 */
#include "login.hpp"

#include "connection.hpp"
#include "conversation.hpp"
#include "reply.hpp"
#include "netrc.hpp"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace postwire {

namespace {

constexpr const char netrc_name[] = ".netrc";

// Reply codes of the login.
constexpr int login_accepted = 281;
constexpr int password_required = 381;

using reply_buffer = std::array<char, reply_size>;

// The command lines are wiped after use: the password is never kept,
// printed or logged.
struct login_exchange {
    credentials login;
    std::array<char, reply_size> command{};
    // explicit_bzero, unlike a plain memset on a dying object, is not optimised away.
    ~login_exchange()
    {
        explicit_bzero(command.data(), command.size());
        forget(login);
    }
};

// Sends one AUTHINFO command with `value` and reads its reply.
read_result send_authinfo(server_connection& server, login_exchange& exchange, const char* what,
                          const char* value, reply_buffer& reply)
{
    std::snprintf(exchange.command.data(), exchange.command.size(), "AUTHINFO %s %s", what, value);
    server_send_line(server, exchange.command.data());
    return server_read_reply(server, reply.data(), reply.size());
}

}  // namespace

login_result log_in(server_connection& server, const char* name, bool clear_allowed)
{
    // The home directory comes from the password entry, so HOME in the environment has no effect
    // here.
    const passwd* user = getpwuid(getuid());
    if (user == nullptr || user->pw_dir == nullptr)
        return login_result::no_login;
    std::array<char, PATH_MAX> path{};
    const int length = std::snprintf(path.data(), path.size(), "%s/%s", user->pw_dir, netrc_name);
    // snprintf returns the length it needed: PATH_MAX or more means the path was cut and would
    // name a different file.
    if (length < 0 || static_cast<std::size_t>(length) >= path.size())
        return login_result::no_login;
    return log_in_with(server, name, path.data(), clear_allowed);
}

login_result log_in_with(server_connection& server, const char* name, const char* netrc,
                         bool clear_allowed)
{
    login_exchange exchange;
    if (find_credentials(netrc, name, exchange.login) != netrc_result::found)
        return login_result::no_login;
    // This stands before USER, so on a refusal not even the login name goes out.
    if (!clear_allowed && !server_encrypted(server) && !server_on_loopback(server)) {
        // An IPv6 address stands in brackets in the form to use.
        const bool address6 = std::strchr(name, ':') != nullptr;
        std::fprintf(stderr,
                     "postwire: the %s news server asks for a login, and the connection is not "
                     "encrypted: the password is not sent in clear. Name the server "
                     "nntps://%s%s%s to log in over TLS.\n",
                     name, address6 ? "[" : "", name, address6 ? "]" : "");
        return login_result::in_clear;
    }

    reply_buffer reply{};
    read_result got = send_authinfo(server, exchange, "USER", exchange.login.login.data(), reply);
    // PASS goes out only after 381. A server that answers USER with 281 has accepted the login
    // already, and the check for 281 below covers both replies.
    if (got == read_result::line && reply_code(reply.data()) == password_required)
        got = send_authinfo(server, exchange, "PASS", exchange.login.password.data(), reply);
    if (got == read_result::timed_out || got == read_result::too_long)
        return login_result::failed;
    if (reply_code(reply.data()) == login_accepted)
        return login_result::logged_in;
    std::fprintf(stderr, "postwire: login to the %s news server failed: ", name);
    show_server_text(stderr, reply.data(), false);
    std::fputc('\n', stderr);
    return login_result::refused;
}

}  // namespace postwire
