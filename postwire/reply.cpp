#include "reply.hpp"

#include "connection.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace postwire {

namespace {

// The control character above the printable ones.
constexpr unsigned char delete_character = 0x7f;
constexpr std::int64_t ms_per_second = 1000;

// A reply line that failed, said naming the server.
void report_read_failure(const server_connection& server, read_result failure)
{
    if (failure == read_result::timed_out)
        std::fprintf(
            stderr,
            "postwire: the %s news server sent no whole reply line within %d seconds; giving up.\n",
            server.name, server_timeout_seconds);
    else if (failure == read_result::too_long)
        std::fprintf(
            stderr,
            "postwire: the %s news server sent a reply line longer than %zu bytes; giving up.\n",
            server.name, reply_line_limit);
}

// Starts the wait for a new reply line, unless the last read left one unfinished.
void begin_line(server_connection& server)
{
    if (!server.last_line_complete)
        return;
    server.line_deadline_ms = monotonic_ms() + server_timeout_seconds * ms_per_second;
    server.line_bytes = 0;
    server.deadline_passed = false;
}

// One byte of the reply line; `failure` says why there is none.
int next_reply_byte(server_connection& server, read_result& failure)
{
    const int c = getc_unlocked(server.server_in);
    if (c == EOF) {
        failure = server.deadline_passed ? read_result::timed_out : read_result::closed;
        return EOF;
    }
    if (c == '\n')
        return c;
    // The limit is on the line's text: the CR of its line end may follow.
    ++server.line_bytes;
    if (server.line_bytes > reply_line_limit &&
        !(server.line_bytes == reply_line_limit + 1 && c == '\r')) {
        failure = read_result::too_long;
        return EOF;
    }
    return c;
}

}  // namespace

read_result server_read_line(server_connection& server, char* buffer, std::size_t size)
{
    begin_line(server);
    // fgets's rule, byte by byte, so that a NUL in the reply can't hide
    // whether its line end was read.
    std::size_t length = 0;
    bool ended = false;
    read_result failure = read_result::line;
    while (length + 1 < size) {
        const int c = next_reply_byte(server, failure);
        if (c == EOF)
            break;
        buffer[length++] = static_cast<char>(c);
        if (c == '\n') {
            ended = true;
            break;
        }
    }
    buffer[length] = '\0';
    if (failure == read_result::timed_out || failure == read_result::too_long) {
        server.last_line_complete = true;
        report_read_failure(server, failure);
        return failure;
    }
    if (length == 0 && failure == read_result::closed) {
        server.last_line_complete = true;
        return read_result::closed;
    }
    server.last_line_complete = ended || failure == read_result::closed;
    char* end = std::strchr(buffer, '\r');
    if (end == nullptr)
        end = std::strchr(buffer, '\n');
    if (end != nullptr)
        *end = '\0';
    return read_result::line;
}

read_result server_skip_rest_of_line(server_connection& server)
{
    if (server.last_line_complete)
        return read_result::line;
    server.last_line_complete = true;
    read_result failure = read_result::line;
    int c = 0;
    while ((c = next_reply_byte(server, failure)) != EOF && c != '\n') {
    }
    if (failure == read_result::timed_out || failure == read_result::too_long) {
        report_read_failure(server, failure);
        return failure;
    }
    return read_result::line;
}

read_result server_read_reply(server_connection& server, char* buffer, std::size_t size)
{
    const read_result got = server_read_line(server, buffer, size);
    return got == read_result::line ? server_skip_rest_of_line(server) : got;
}

int reply_code(const char* reply)
{
    return std::atoi(reply);
}

void show_server_text(FILE* out, const char* text, bool backslash_breaks)
{
    for (const char* p = text; *p != '\0'; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (backslash_breaks && byte == '\\')
            std::fputc('\n', out);
        else if (byte < ' ' || byte == delete_character)
            std::fprintf(out, "\\%03o", byte);
        else
            std::fputc(byte, out);
    }
}

}  // namespace postwire
