// The news server client: the server's name, the time-out it was built
// with, and the reply line discipline.
#include "clientlib.hpp"
#include "test_support.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace postwire;
using namespace postwire_test;

// The library that the shipped program links was built with the
// time-out that its messages and its manual state; the tests' own copy of
// the program, built with 1 second, shows that the messages print this
// value.
TEST(ServerTimeout, ShippedValue)
{
    EXPECT_EQ(server_timeout_seconds, 60);
}

// Gives each test an empty folder of its own and an environment without NNTPSERVER, so that a
// lookup sees only what the test sets up.
class ServerName : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The variable wins over the file, so a value inherited from the shell would hide the file
        // under test.
        unsetenv("NNTPSERVER");
        // The process id and the test name keep test programs that run at the same time out of
        // each other's folders.
        dir_ = std::filesystem::temp_directory_path() /
               ("postwire-unit-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override
    {
        // EnvironmentFirst leaves the variable set, and it would otherwise stay for the rest of
        // the process.
        unsetenv("NNTPSERVER");
        std::filesystem::remove_all(dir_);
    }
    // Each call overwrites the same file, so a test can look up one text after another. Binary
    // mode keeps the bytes exactly as given.
    std::string file(const std::string& text)
    {
        const auto path = dir_ / "nntpserver";
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    // The temporary path string lives until the call has returned, so its c_str() is valid for the
    // lookup but not after it.
    const char* lookup(const std::string& text) { return lookup_server_name(file(text).c_str()); }
    std::filesystem::path dir_;
};

TEST_F(ServerName, FromTheFile)
{
    struct Case {
        const char* text;
        const char* name;
    };
    // A remark needs its "#" as the very first character. The first other line that isn't empty is
    // the name as it stands: blanks before and after it, and a "#" further along, stay part of it.
    const Case cases[] = {
        {"news.test\n", "news.test"},
        {"news.test", "news.test"},
        {"# our server\n\n#\n\nnews.test\nother.test\n", "news.test"},
        {"  # not a comment\n", "  # not a comment"},
        {"news.test # the remark stays\n", "news.test # the remark stays"},
        {"news.test  \n", "news.test  "},
        {"\n\n# only remarks\n#\n", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const char* name = lookup(c.text);
        // A file without a name must give nullptr, not an empty string; an empty name is a
        // different result, which EnvironmentFirst covers.
        if (c.name == nullptr)
            EXPECT_EQ(name, nullptr) << c.text;
        else
            EXPECT_STREQ(name, c.name) << c.text;
    }
}

TEST_F(ServerName, LongLines)
{
    // A long remark is skipped whole; its tail is not a name.
    EXPECT_STREQ(lookup(repeated("#", 400, 'r') + "\nnews.test\n"), "news.test");
    // 255 characters fit; 256 would be cut, so they are refused.
    const std::string fits(255, 'n');
    EXPECT_EQ(shown(lookup(fits + "\n")), shown(fits.c_str()));
    EXPECT_EQ(lookup(fits + "n\n"), nullptr);
}

TEST_F(ServerName, EnvironmentFirst)
{
    // The file holds a usable name throughout, so any fallback to it would show up as "news.test".
    const std::string path = file("news.test\n");
    setenv("NNTPSERVER", "env.test", 1);
    EXPECT_STREQ(lookup_server_name(path.c_str()), "env.test");
    // A variable that is set but empty still counts as set: the result is "", with or without a
    // file.
    setenv("NNTPSERVER", "", 1);
    EXPECT_STREQ(lookup_server_name(path.c_str()), "");
    EXPECT_STREQ(lookup_server_name(nullptr), "");
    setenv("NNTPSERVER", std::string(255, 'e').c_str(), 1);
    EXPECT_EQ(shown(lookup_server_name(nullptr)), shown(std::string(255, 'e').c_str()));
    // One character too many is refused outright; the name is neither cut to 255 nor replaced by
    // the one in the file.
    setenv("NNTPSERVER", std::string(256, 'e').c_str(), 1);
    EXPECT_EQ(lookup_server_name(path.c_str()), nullptr);
}

TEST_F(ServerName, NoFile)
{
    // With the variable unset, a null path and a file that can't be opened both mean that there is
    // no name.
    EXPECT_EQ(lookup_server_name(nullptr), nullptr);
    EXPECT_EQ(lookup_server_name((dir_ / "missing").c_str()), nullptr);
}

TEST(ServerReadLine, CutsAndPieces)
{
    std::string wire = "200 ready\r\n240 ok\n340 a\rb\r\nlast";
    wire += repeated("\r\n", 300, 'x') + "\r\nnext\r\n";
    // The reader takes its input from the global `server_in`, so a stream over memory can take the
    // place of a connection.
    server_in = fmemopen(wire.data(), wire.size(), "r");
    ASSERT_NE(server_in, nullptr);
    std::vector<std::string> lines;
    char buffer[256];
    // The buffer holds 255 characters and the NUL, so the line of 300 comes back as two pieces,
    // 255 and then 45. "340 a\rb" is cut at its first CR and gives "340 a", and the rest of that
    // line does not come back as a line of its own.
    while (server_read_line(buffer, sizeof buffer) == read_result::line)
        lines.emplace_back(buffer);
    // The read that finds the stream closed also empties the buffer, so the last reply can't be
    // taken for a new one.
    EXPECT_EQ(buffer[0], '\0');
    const std::vector<std::string> expected = {
        "200 ready",          "240 ok", "340 a", "last", std::string(255, 'x'),
        std::string(45, 'x'), "next"};
    EXPECT_EQ(lines, expected);
    std::fclose(server_in);
    // The stream is closed by now; the global must not keep pointing to it when the next test
    // starts.
    server_in = nullptr;
}

TEST(ServerReadLine, SkipRestOfLongLine)
{
    std::string wire = std::string(300, 'y') + "\r\n205 bye\r\n";
    server_in = fmemopen(wire.data(), wire.size(), "r");
    ASSERT_NE(server_in, nullptr);
    char buffer[16];
    // A buffer of 16 takes 15 of the 300 characters, which leaves 285 and the line end for the
    // skip to eat.
    ASSERT_EQ(server_read_line(buffer, sizeof buffer), read_result::line);
    EXPECT_EQ(server_skip_rest_of_line(), read_result::line);
    ASSERT_EQ(server_read_line(buffer, sizeof buffer), read_result::line);
    EXPECT_STREQ(buffer, "205 bye");
    server_skip_rest_of_line();  // the line was whole: nothing more is eaten
    EXPECT_EQ(server_read_line(buffer, sizeof buffer), read_result::closed);
    std::fclose(server_in);
    server_in = nullptr;
}

TEST(ServerReadLine, NulInAReplyDoesNotHideItsLineEnd)
{
    const char bytes[] = "340 ok\0junk\r\n205 bye\r\n";
    // The explicit length keeps the NUL inside the reply, and the -1 leaves out the one that ends
    // the literal.
    std::string wire(bytes, sizeof bytes - 1);
    server_in = fmemopen(wire.data(), wire.size(), "r");
    ASSERT_NE(server_in, nullptr);
    char buffer[64];
    ASSERT_EQ(server_read_line(buffer, sizeof buffer), read_result::line);
    // The caller's string stops at the NUL, though the read went on through the line feed. A
    // reader that looked for the line end in this string would miss it, and the skip would then
    // swallow "205 bye".
    EXPECT_STREQ(buffer, "340 ok");
    server_skip_rest_of_line();  // the whole line was read: the next reply stays
    ASSERT_EQ(server_read_line(buffer, sizeof buffer), read_result::line);
    EXPECT_STREQ(buffer, "205 bye");
    std::fclose(server_in);
    server_in = nullptr;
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
    // A buffer of reply_line_limit + 3 has room for the text, CR, LF and NUL, so the line at the
    // limit arrives in one read. The buffer of 512 gets only a first piece, and the skip must go
    // on counting from there.
    const Case cases[] = {
        {"at the limit", reply_line_limit, reply_line_limit + 3, false, read_result::line},
        {"one byte over", reply_line_limit + 1, reply_line_limit + 3, false, read_result::too_long},
        {"at the limit, skipped after its first piece", reply_line_limit, 512, true,
         read_result::line},
        {"one byte over, skipped after its first piece", reply_line_limit + 1, 512, true,
         read_result::too_long},
    };
    for (const auto& c : cases) {
        // The leading "2" and length - 1 times "x" make exactly `length` bytes of text; the CR
        // after them does not count towards the limit.
        std::string wire = repeated("2", c.length - 1, 'x') + "\r\n205 bye\r\n";
        server_in = fmemopen(wire.data(), wire.size(), "r");
        ASSERT_NE(server_in, nullptr);
        std::vector<char> buffer(c.buffer);
        read_result got = server_read_line(buffer.data(), buffer.size());
        // Only a first piece that was accepted is skipped, so a too_long from the read itself is
        // not overwritten.
        if (c.skip && got == read_result::line)
            got = server_skip_rest_of_line();
        EXPECT_EQ(got, c.result) << c.what;
        // After an accepted line the stream must stand at the start of the next reply; after
        // too_long nothing more is read from it.
        if (c.result == read_result::line) {
            ASSERT_EQ(server_read_line(buffer.data(), buffer.size()), read_result::line) << c.what;
            EXPECT_STREQ(buffer.data(), "205 bye") << c.what;
        }
        std::fclose(server_in);
        server_in = nullptr;
    }
}

}  // namespace
