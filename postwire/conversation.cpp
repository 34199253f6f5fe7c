#include "conversation.hpp"

#include "connection.hpp"
#include "reply.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace postwire {

init_result server_init(const char* name, int& code)
{
    code = 0;
    const int fd = open_server_connection(name);
    if (fd < 0)
        return init_result::no_connection;
    if (!server_attach(fd, name))
        return init_result::no_connection;
    std::array<char, short_reply_size> line{};
    read_result got = server_read_line(line.data(), line.size());
    // The code comes from the first piece of a long greeting; the rest of it
    // must not be taken for the reply to the next command.
    if (got == read_result::line)
        got = server_skip_rest_of_line();
    // A connection that ends before any greeting is no usable connection.
    if (got == read_result::closed)
        return init_result::no_connection;
    if (got != read_result::line)
        return init_result::failed;
    code = std::atoi(line.data());
    return init_result::greeted;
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

void server_send_line(const char* text)
{
    std::fprintf(server_out, "%s\r\n", text);
    std::fflush(server_out);
}

void server_quit()
{
    if (server_out == nullptr || server_in == nullptr)
        return;
    connection.quitting = true;
    server_send_line("QUIT");
    std::array<char, short_reply_size> line{};
    static_cast<void>(server_read_line(line.data(), line.size()));
    std::fclose(server_out);
    std::fclose(server_in);
    server_out = nullptr;
    server_in = nullptr;
}

}  // namespace postwire
