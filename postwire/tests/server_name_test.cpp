// The server's name: from NNTPSERVER or the server file, never cut.
#include "server_name.hpp"
#include "test_support.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace postwire;
using namespace postwire_test;

// Gives each test a directory for a server file and keeps NNTPSERVER out of its way. All lookups
// share name_, so each result is checked before the next lookup.
class ServerName : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The variable comes before the file, so one set for the test run would hide every file
        // written here.
        unsetenv("NNTPSERVER");
        dir_ = std::filesystem::temp_directory_path() /
               ("postwire-unit-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override
    {
        // Also needed after a failed test, since the environment outlives the fixture.
        unsetenv("NNTPSERVER");
        std::filesystem::remove_all(dir_);
    }
    // Writes over the same file each time, so only the latest text can be looked up.
    std::string file(const std::string& text)
    {
        const auto path = dir_ / "nntpserver";
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    const char* lookup(const std::string& text)
    {
        // The path is a temporary string that lasts until the call returns, and no longer.
        return lookup_server_name(file(text).c_str(), name_);
    }
    std::filesystem::path dir_;
    server_name_buffer name_{};
};

// The name is the first line that is neither empty nor begins with "#", taken whole without its
// line end. Blanks and a later "#" stay part of it, and text with no such line gives null.
TEST_F(ServerName, FromTheFile)
{
    struct Case {
        const char* text;
        const char* name;
    };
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
        if (c.name == nullptr)
            EXPECT_EQ(name, nullptr) << c.text;
        else
            EXPECT_STREQ(name, c.name) << c.text;
    }
}

// A line longer than the buffer must be neither split into two nor shortened to a wrong name.
TEST_F(ServerName, LongLines)
{
    // A long remark is skipped whole; its tail is not a name.
    EXPECT_STREQ(lookup(repeated("#", 400, 'r') + "\nnews.test\n"), "news.test");
    // 255 characters fit; 256 would be cut, so they are refused.
    const std::string fits(255, 'n');
    EXPECT_EQ(shown(lookup(fits + "\n")), shown(fits.c_str()));
    EXPECT_EQ(lookup(fits + "n\n"), nullptr);
}

// A variable that is set decides alone, whatever the file holds.
TEST_F(ServerName, EnvironmentFirst)
{
    const std::string path = file("news.test\n");
    setenv("NNTPSERVER", "env.test", 1);
    EXPECT_STREQ(lookup_server_name(path.c_str(), name_), "env.test");
    // Set but empty still counts as set: the result is "", neither the file's name nor null.
    setenv("NNTPSERVER", "", 1);
    EXPECT_STREQ(lookup_server_name(path.c_str(), name_), "");
    // No path is needed when the variable gives the answer.
    EXPECT_STREQ(lookup_server_name(nullptr, name_), "");
    setenv("NNTPSERVER", std::string(255, 'e').c_str(), 1);
    EXPECT_EQ(shown(lookup_server_name(nullptr, name_)), shown(std::string(255, 'e').c_str()));
    setenv("NNTPSERVER", std::string(256, 'e').c_str(), 1);
    // A value of 256 characters is refused like a line of that length, and the lookup does not
    // fall back to news.test in the file.
    EXPECT_EQ(lookup_server_name(path.c_str(), name_), nullptr);
}

// With the variable unset, having no path and naming a file that does not exist come to the same:
// no name.
TEST_F(ServerName, NoFile)
{
    EXPECT_EQ(lookup_server_name(nullptr, name_), nullptr);
    EXPECT_EQ(lookup_server_name((dir_ / "missing").c_str(), name_), nullptr);
}

}  // namespace
