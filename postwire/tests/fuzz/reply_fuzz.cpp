// The reply-line reader over an arbitrary server byte stream: every read
// gives what fgets's rule and the line-end cut say, a skipped rest of line
// never eats into the next reply, and a line whose text runs past the
// limit is refused as too long the moment it does.
#include "connection.hpp"
#include "reply.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

void check(bool holds)
{
    if (!holds)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The first byte picks the buffer size and which reads skip the rest of
    // their line; the rest is what the server sends, through a pipe.
    if (size < 1 || size > 60000)
        return 0;
    const std::size_t sizes[] = {2, 4, 16, postwire::short_reply_size, 512};
    const std::size_t buffer_size = sizes[data[0] % 5];
    const unsigned skip_pattern = data[0] / 5u;
    const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
    int fds[2];
    if (pipe(fds) != 0)
        return 0;
    check(write(fds[1], stream.data(), stream.size()) == static_cast<ssize_t>(stream.size()));
    close(fds[1]);
    const auto server = std::make_unique<postwire::server_connection>();
    check(postwire::server_attach(*server, fds[0], "fuzz.test"));

    using postwire::read_result;
    // The byte of the line beginning at `line_start` whose reading runs past
    // the limit, if any: its text may have reply_line_limit bytes, and one
    // CR more only as the start of its line end.
    auto overrun = [&](std::size_t line_start) {
        const std::size_t newline = stream.find('\n', line_start);
        const std::size_t end = newline == std::string::npos ? stream.size() : newline;
        std::size_t i = line_start + postwire::reply_line_limit;
        if (i >= end)
            return std::string::npos;
        if (stream[i] == '\r' && ++i >= end)
            return std::string::npos;
        return i;
    };
    std::string buffer(buffer_size, 'x');
    std::size_t at = 0;
    std::size_t line_start = 0;
    for (unsigned read = 0;; ++read) {
        const read_result result =
            postwire::server_read_line(*server, buffer.data(), buffer.size());
        if (at == stream.size()) {
            check(result == read_result::closed && buffer[0] == '\0');
            break;
        }
        // A read that reaches past the limit (the byte after the limit, unless
        // it is a CR before the line feed) is refused.
        const std::size_t limit_at = overrun(line_start);
        std::size_t take_max = 0;
        while (take_max + 1 < buffer_size && at + take_max < stream.size())
            if (stream[at + take_max++] == '\n')
                break;
        if (limit_at != std::string::npos && at + take_max > limit_at) {
            // (at <= limit_at: every earlier read stayed short of it)
            check(result == read_result::too_long);
            break;
        }
        check(result == read_result::line);
        // What fgets takes: up to size-1 bytes, or through the first line feed.
        std::size_t take = 0;
        while (take + 1 < buffer_size && at + take < stream.size())
            if (stream[at + take++] == '\n')
                break;
        std::string expected = stream.substr(at, take);
        const bool ended = expected.back() == '\n';
        at += take;
        if (ended)
            line_start = at;
        expected = expected.c_str();  // what the caller sees ends at a NUL
        std::size_t cut = expected.find('\r');
        if (cut == std::string::npos)
            cut = expected.find('\n');
        if (cut != std::string::npos)
            expected.resize(cut);
        check(std::strcmp(buffer.c_str(), expected.c_str()) == 0);
        if (((skip_pattern >> (read % 6)) & 1u) != 0) {
            const read_result skipped = postwire::server_skip_rest_of_line(*server);
            if (!ended) {
                if (limit_at != std::string::npos) {
                    check(skipped == read_result::too_long);
                    break;
                }
                check(skipped == read_result::line);
                const std::size_t newline = stream.find('\n', at);
                at = newline == std::string::npos ? stream.size() : newline + 1;
                line_start = at;
            }
        }
    }
    std::fclose(server->server_in);
    std::fclose(server->server_out);
    return 0;
}
