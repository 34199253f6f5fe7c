#include "conversation.hpp"

#include "ascii.hpp"
#include "connection.hpp"
#include "reply.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace postwire {

namespace {

constexpr int capability_list_follows = 101;
constexpr int tls_go_ahead = 382;
// A capability list is a few dozen lines; one that goes on beyond this is
// no list.
constexpr int capability_lines_limit = 1000;
constexpr std::int64_t ms_per_second = 1000;

struct capabilities {
    bool starttls = false;
    bool mode_reader = false;
};

// Whether the capability line `line` is `word` (any case), with or
// without arguments.
bool lists(const char* line, const char* word)
{
    std::size_t i = 0;
    for (; word[i] != '\0'; ++i)
        if (fold_lower(line[i]) != fold_lower(word[i]))
            return false;
    return line[i] == '\0' || line[i] == ' ' || line[i] == '\t';
}

// What a reply that did not come means to the session.
session_result failed_reply(const server_connection& server, read_result got)
{
    if (got == read_result::closed) {
        std::fprintf(stderr, "postwire: the %s news server closed the connection.\n", server.name);
        return session_result::refused;
    }
    return session_result::failed;
}

// Asks for the server's capabilities. A server that does not know the
// command lists none.
read_result ask_capabilities(server_connection& server, capabilities& found)
{
    found = capabilities{};
    server_send_line(server, "CAPABILITIES");
    std::array<char, reply_size> line{};
    read_result got = server_read_reply(server, line.data(), line.size());
    if (got != read_result::line || reply_code(line.data()) != capability_list_follows)
        return got;
    // The list is one reply: it too must be whole within the time-out, not
    // only each of its lines.
    const std::int64_t deadline_ms = monotonic_ms() + server_timeout_seconds * ms_per_second;
    for (int count = 0;; ++count) {
        got = server_read_reply(server, line.data(), line.size());
        if (got != read_result::line || std::strcmp(line.data(), ".") == 0)
            return got;
        if (monotonic_ms() > deadline_ms) {
            std::fprintf(stderr,
                         "postwire: the %s news server sent no whole capability list within %d "
                         "seconds; giving up.\n",
                         server.name, server_timeout_seconds);
            return read_result::timed_out;
        }
        if (count == capability_lines_limit) {
            std::fprintf(stderr,
                         "postwire: the %s news server listed more than %d capabilities; giving "
                         "up.\n",
                         server.name, capability_lines_limit);
            return read_result::too_long;
        }
        if (lists(line.data(), "STARTTLS"))
            found.starttls = true;
        else if (lists(line.data(), "MODE-READER"))
            found.mode_reader = true;
    }
}

}  // namespace

init_result server_init(server_connection& server, const server_address& address, int& code)
{
    code = 0;
    const char* name = address.host.data();
    const int fd = open_server_connection(name, address.port);
    if (fd < 0)
        return init_result::no_connection;
    if (!server_attach(server, fd, name))
        return init_result::no_connection;
    if (address.form == server_form::tls &&
        !server_start_tls(server, name, address.host_is_address))
        return init_result::failed;
    std::array<char, short_reply_size> line{};
    read_result got = server_read_line(server, line.data(), line.size());
    // The code comes from the first piece of a long greeting; the rest of it
    // must not be taken for the reply to the next command.
    if (got == read_result::line)
        got = server_skip_rest_of_line(server);
    // A connection that ends before any greeting is no usable server.
    if (got == read_result::closed)
        return init_result::no_connection;
    if (got != read_result::line)
        return init_result::failed;
    code = std::atoi(line.data());
    return init_result::greeted;
}

session_result server_open_session(server_connection& server, const server_address& address)
{
    capabilities listed;
    read_result got = ask_capabilities(server, listed);
    if (got != read_result::line)
        return failed_reply(server, got);
    std::array<char, reply_size> reply{};
    if (address.form == server_form::starttls && listed.starttls && !server_encrypted(server)) {
        server_send_line(server, "STARTTLS");
        got = server_read_reply(server, reply.data(), reply.size());
        if (got != read_result::line)
            return failed_reply(server, got);
        if (reply_code(reply.data()) != tls_go_ahead) {
            std::fprintf(stderr, "postwire: the %s news server refused STARTTLS: ", server.name);
            show_server_text(stderr, reply.data(), false);
            std::fputc('\n', stderr);
            return session_result::refused;
        }
        // Whatever came with the go-ahead or after it came in clear, where
        // anyone on the way could have put it: it is never read as a reply.
        server_discard_unread(server);
        if (!server_start_tls(server, address.host.data(), address.host_is_address))
            return session_result::broken;
        got = ask_capabilities(server, listed);
        if (got != read_result::line)
            return failed_reply(server, got);
    }
    if (listed.mode_reader) {
        server_send_line(server, "MODE READER");
        got = server_read_reply(server, reply.data(), reply.size());
        if (got != read_result::line)
            return failed_reply(server, got);
        // Answered as a greeting is, with the same codes.
        const int code = reply_code(reply.data());
        if (check_greeting(code, server.name) == greeting_verdict::refused ||
            code == greeting_no_posting)
            return session_result::refused;
    }
    return session_result::ready;
}

greeting_verdict check_greeting(int code, const char* name)
{
    // The greeting's messages are the words users and scripts have always
    // read; they stay as they are.
    switch (code) {
    case greeting_posting_ok:
        return greeting_verdict::may_post;
    case greeting_no_posting:
        std::puts("NOTE: This machine does not have permission to post articles.");
        std::puts("      Please don't waste your time trying.\n");
        return greeting_verdict::may_post;
    case greeting_no_permission:
        std::printf("This machine does not have permission to use the %s news server.\n", name);
        return greeting_verdict::refused;
    default:
        std::printf("Unexpected response code from %s news server: %d\n", name, code);
        return greeting_verdict::refused;
    }
}

void server_send_line(server_connection& server, const char* text)
{
    std::fprintf(server.server_out, "%s\r\n", text);
    std::fflush(server.server_out);
}

void server_quit(server_connection& server)
{
    if (server.server_out == nullptr || server.server_in == nullptr)
        return;
    server.quitting = true;
    server_send_line(server, "QUIT");
    std::array<char, short_reply_size> line{};
    static_cast<void>(server_read_line(server, line.data(), line.size()));
    server_end_tls(server);
    std::fclose(server.server_out);
    std::fclose(server.server_in);
    server.server_out = nullptr;
    server.server_in = nullptr;
}

}  // namespace postwire
