// The reply lines: cut at their line end, read in pieces, a long one
// skipped, the line limit.
#include "connection.hpp"
#include "reply.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace postwire;
using namespace postwire_test;

// A fresh connection whose server sends `wire` (which must outlive it); on
// the heap, as its output buffer is large.
std::unique_ptr<server_connection> sending(std::string& wire)
{
    auto server = std::make_unique<server_connection>();
    server->server_in = fmemopen(wire.data(), wire.size(), "r");
    return server;
}

TEST(ServerReadLine, CutsAndPieces)
{
    std::string wire = "200 ready\r\n240 ok\n340 a\rb\r\nlast";
    wire += repeated("\r\n", 300, 'x') + "\r\nnext\r\n";
    const auto server = sending(wire);
    ASSERT_NE(server->server_in, nullptr);
    std::vector<std::string> lines;
    char buffer[256];
    while (server_read_line(*server, buffer, sizeof buffer) == read_result::line)
        lines.emplace_back(buffer);
    EXPECT_EQ(buffer[0], '\0');
    const std::vector<std::string> expected = {
        "200 ready",          "240 ok", "340 a", "last", std::string(255, 'x'),
        std::string(45, 'x'), "next"};
    EXPECT_EQ(lines, expected);
    std::fclose(server->server_in);
}

TEST(ServerReadLine, SkipRestOfLongLine)
{
    std::string wire = std::string(300, 'y') + "\r\n205 bye\r\n";
    const auto server = sending(wire);
    ASSERT_NE(server->server_in, nullptr);
    char buffer[16];
    ASSERT_EQ(server_read_line(*server, buffer, sizeof buffer), read_result::line);
    EXPECT_EQ(server_skip_rest_of_line(*server), read_result::line);
    ASSERT_EQ(server_read_line(*server, buffer, sizeof buffer), read_result::line);
    EXPECT_STREQ(buffer, "205 bye");
    server_skip_rest_of_line(*server);  // the line was whole: nothing more is eaten
    EXPECT_EQ(server_read_line(*server, buffer, sizeof buffer), read_result::closed);
    std::fclose(server->server_in);
}

TEST(ServerReadLine, NulInAReplyDoesNotHideItsLineEnd)
{
    const char bytes[] = "340 ok\0junk\r\n205 bye\r\n";
    std::string wire(bytes, sizeof bytes - 1);
    const auto server = sending(wire);
    ASSERT_NE(server->server_in, nullptr);
    char buffer[64];
    ASSERT_EQ(server_read_line(*server, buffer, sizeof buffer), read_result::line);
    EXPECT_STREQ(buffer, "340 ok");
    server_skip_rest_of_line(*server);  // the whole line was read: the next reply stays
    ASSERT_EQ(server_read_line(*server, buffer, sizeof buffer), read_result::line);
    EXPECT_STREQ(buffer, "205 bye");
    std::fclose(server->server_in);
}

// A reply line of up to reply_line_limit bytes before its line feed is a
// reply; one byte more is a protocol error, read in one piece or several.
TEST(ServerReadLine, LineLimit)
{
    struct Case {
        const char* what;
        std::size_t length;
        std::size_t buffer;
        bool skip;
        read_result result;
    };
    const Case cases[] = {
        {"at the limit", reply_line_limit, reply_line_limit + 3, false, read_result::line},
        {"one byte over", reply_line_limit + 1, reply_line_limit + 3, false, read_result::too_long},
        {"at the limit, skipped after its first piece", reply_line_limit, 512, true,
         read_result::line},
        {"one byte over, skipped after its first piece", reply_line_limit + 1, 512, true,
         read_result::too_long},
    };
    for (const auto& c : cases) {
        std::string wire = repeated("2", c.length - 1, 'x') + "\r\n205 bye\r\n";
        const auto server = sending(wire);
        ASSERT_NE(server->server_in, nullptr);
        std::vector<char> buffer(c.buffer);
        read_result got = server_read_line(*server, buffer.data(), buffer.size());
        if (c.skip && got == read_result::line)
            got = server_skip_rest_of_line(*server);
        EXPECT_EQ(got, c.result) << c.what;
        if (c.result == read_result::line) {
            ASSERT_EQ(server_read_line(*server, buffer.data(), buffer.size()), read_result::line)
                << c.what;
            EXPECT_STREQ(buffer.data(), "205 bye") << c.what;
        }
        std::fclose(server->server_in);
    }
}

}  // namespace
