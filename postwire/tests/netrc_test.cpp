// The login file: its entries, comments and macros, and who may use it.
#include "netrc.hpp"
#include "test_support.hpp"

#include <sys/stat.h>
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

// Gives each test a directory of its own and a path for a login file in it. A test puts a file
// there with write(), then calls find_credentials on path_ and checks both the result and the
// fields filled in.
class Netrc : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test runs at the same time apart, and the test's name keeps tests
        // within one process apart.
        dir_ = std::filesystem::temp_directory_path() /
               ("postwire-netrc-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        // Only the path is made here. No file exists until write() is called, and the lookup
        // without a file relies on that.
        path_ = (dir_ / ".netrc").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // The default mode is one that find_credentials accepts, so tests of the contents need not
    // think about permissions.
    void write(const std::string& text, mode_t mode = 0600)
    {
        // The old file has to go first: its owner, unless root, could not open a file left at mode
        // 0400 for writing, and the next text would be lost without an error. Removing a file that
        // does not exist is no error.
        std::filesystem::remove(path_);
        // The temporary stream is closed at the end of this statement, so the whole text is in the
        // file before any lookup. Binary mode keeps CR and LF as the cases give them.
        std::ofstream(path_, std::ios::binary) << text;
        // Set by chmod, since the mode a file is created with depends on the umask.
        chmod(path_.c_str(), mode);
    }
    std::filesystem::path dir_;
    std::string path_;
};

// Each case is a whole login file, looked up for news.test. The first fitting entry wins, so a
// default placed before the machine entry hides it and gives "d" and "e".
TEST_F(Netrc, Entries)
{
    struct Case {
        const char* what;
        std::string text;
        netrc_result result;
        // Both are "" wherever the result is not found, so a case also fails if part of an
        // unusable entry is handed back.
        const char* login;
        const char* password;
    };
    // At 256 characters the password is refused, not cut, and the login "a" read before it is not
    // handed back either.
    const std::string long_password(256, 'p');
    const Case cases[] = {
        {"machine entry", "machine news.test login pat password s3cret\n", netrc_result::found,
         "pat", "s3cret"},
        {"over several lines",
         "machine news.test\n\tlogin pat\r\n\tpassword pw\nmachine x login y password z\n",
         netrc_result::found, "pat", "pw"},
        {"name ignoring case", "machine NEWS.Test login a password b", netrc_result::found, "a",
         "b"},
        {"default after others",
         "machine other.test login a password b\ndefault login d password e\n", netrc_result::found,
         "d", "e"},
        {"the first entry that fits",
         "default login d password e\nmachine news.test login a password b\n", netrc_result::found,
         "d", "e"},
        {"quoted values", "machine news.test login \"pat q\" password \"with space\"",
         netrc_result::found, "pat q", "with space"},
        {"a quoted value ends at a CR", "machine news.test login a password \"x\ry\"",
         netrc_result::found, "a", "x"},
        // In quotes \" is a quote and \\ a backslash; any other backslash stays.
        {"an escaped quote", "machine news.test login a password \"pa\\\"ss\"", netrc_result::found,
         "a", "pa\"ss"},
        {"an escaped backslash", "machine news.test login \"b\\\\s\" password \"x\\\\\"",
         netrc_result::found, "b\\s", "x\\"},
        {"other backslashes stay", "machine news.test login \"a\\b\\n\" password \"p\\tw\"",
         netrc_result::found, "a\\b\\n", "p\\tw"},
        {"an escaped quote at the end of the file", "machine news.test login a password \"p w\\\"",
         netrc_result::found, "a", "p w\""},
        {"a backslash before the line end", "machine news.test login a password \"p\\\nq\"",
         netrc_result::found, "a", "p\\"},
        {"no escapes outside quotes", "machine news.test login a\\\"b password p\\\\q",
         netrc_result::found, "a\\\"b", "p\\\\q"},
        {"escapes beside entries without them",
         "machine other.test login \"o\\\"\" password \"x\"\nmachine news.test login pat password "
         "\"s\\\\3\\\"c\"\n",
         netrc_result::found, "pat", "s\\3\"c"},
        {"account and macros skipped",
         "macdef init\nmachine news.test login m password n\n\nmachine news.test account x login a "
         "password b\n",
         netrc_result::found, "a", "b"},
        {"only another machine", "machine other.test login a password b\n", netrc_result::none, "",
         ""},
        {"a machine named like the server only in part",
         "machine news.test.example login a password b\n", netrc_result::none, "", ""},
        {"no password", "machine news.test login a\n", netrc_result::none, "", ""},
        {"a password too long", "machine news.test login a password " + long_password + "\n",
         netrc_result::refused, "", ""},
        {"an empty file", "", netrc_result::none, "", ""},
        // A "#" that begins a line starts a comment; elsewhere it is text.
        {"a comment naming default", "# default is below\nmachine news.test login a password b\n",
         netrc_result::found, "a", "b"},
        {"an indented comment",
         "  \t# default login x password y\nmachine news.test login a password b\n",
         netrc_result::found, "a", "b"},
        {"a # inside a line is text", "machine news.test login a password #b# # default\n",
         netrc_result::found, "a", "#b#"},
        {"a comment as the last line", "machine news.test login a password b\n# the end",
         netrc_result::found, "a", "b"},
        // A macro ends at an empty line, or at one that holds only a CR.
        {"a macro in a CR LF file",
         "macdef init\r\ncd /\r\n\r\nmachine news.test login a password b\r\n", netrc_result::found,
         "a", "b"},
        {"a macro ended by an empty line",
         "macdef init\ncd /\n\nmachine news.test login a password b\n", netrc_result::found, "a",
         "b"},
        // The rest of the macdef line is no line of the macro, whatever ends
        // it: a macro that looks like an entry for the server stays a macro.
        {"a macdef line ended by CR LF",
         "macdef init\r\nmachine news.test login m password n\r\n\r\nmachine news.test login a "
         "password b\r\n",
         netrc_result::found, "a", "b"},
        {"a macdef line with a blank before its end",
         "macdef init \nmachine news.test login m password n\n\nmachine news.test login a password "
         "b\n",
         netrc_result::found, "a", "b"},
        {"a macdef line with a tab and a CR before its end",
         "macdef init\t\r\nmachine news.test login m password n\n\nmachine news.test login a "
         "password b\n",
         netrc_result::found, "a", "b"},
        {"a CR inside a macro line does not end it",
         "macdef init\ncd \r/\nmachine news.test login m password n\n\nmachine news.test login a "
         "password b\n",
         netrc_result::found, "a", "b"},
    };
    for (const auto& c : cases) {
        write(c.text);
        // Fresh for each case, so that values found by the case before cannot pass for this one's.
        credentials found;
        EXPECT_EQ(find_credentials(path_.c_str(), "news.test", found), c.result) << c.what;
        EXPECT_STREQ(found.login.data(), c.login) << c.what;
        EXPECT_STREQ(found.password.data(), c.password) << c.what;
    }
}

// Goes through the grounds for refusal one at a time. The entry always fits news.test, so a
// refusal can only come from the file's mode, owner or kind.
TEST_F(Netrc, OnlyAPrivateRegularFile)
{
    credentials found;
    // A missing file counts as having no entry; it is not a refusal.
    EXPECT_EQ(find_credentials(path_.c_str(), "news.test", found), netrc_result::none) << "no file";
    // Read permission for the group alone, for others alone, then for both, so that a check
    // missing either bit is noticed.
    for (const mode_t mode : {mode_t{0640}, mode_t{0604}, mode_t{0644}}) {
        write("machine news.test login pat password s3cret\n", mode);
        EXPECT_EQ(find_credentials(path_.c_str(), "news.test", found), netrc_result::refused)
            << std::oct << mode;
        EXPECT_STREQ(found.password.data(), "");
    }
    // Whoever may change the file could send the password anywhere.
    for (const mode_t mode : {mode_t{0620}, mode_t{0602}, mode_t{0622}}) {
        // None of these modes lets anyone else read the file, so the write bits alone must lead to
        // the refusal.
        write("machine news.test login pat password s3cret\n", mode);
        EXPECT_EQ(find_credentials(path_.c_str(), "news.test", found), netrc_result::refused)
            << std::oct << mode;
        EXPECT_STREQ(found.password.data(), "");
    }
    // The owner needs no write permission: a file that is only readable is accepted.
    write("machine news.test login pat password s3cret\n", 0400);
    EXPECT_EQ(find_credentials(path_.c_str(), "news.test", found), netrc_result::found);
    write("machine news.test login pat password s3cret\n", 0600);
    EXPECT_EQ(find_credentials(path_.c_str(), "news.test", found), netrc_result::found);
    // Only the owner's own file; another user's is refused, however private.
    if (getuid() == 0) {
        // Giving a file away takes root, hence the condition above. The group is left as it is by
        // -1 and the mode is still 0600, so only the owner differs. Root could read the file
        // anyway, so the refusal cannot come from a failed open.
        ASSERT_EQ(chown(path_.c_str(), 4242, static_cast<gid_t>(-1)), 0);
        EXPECT_EQ(find_credentials(path_.c_str(), "news.test", found), netrc_result::refused);
        // The lookups before the chown filled in s3cret, so this also shows that a refusal clears
        // what an earlier call left in the same object.
        EXPECT_STREQ(found.password.data(), "");
    }
    // A FIFO is refused at once, not waited on.
    std::filesystem::remove(path_);
    // Owner and mode would be acceptable, which leaves the kind of file as the ground. Nothing
    // opens the other end, so a plain blocking open for reading would hang the test instead of
    // failing it.
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    EXPECT_EQ(find_credentials(path_.c_str(), "news.test", found), netrc_result::refused);
}

// A refused file leaves no descriptor open behind it.
TEST_F(Netrc, RefusalsCloseWhatTheyOpened)
{
    credentials found;
    // The first two modes are refused and 0600 is accepted, so the path on which the file is read
    // to a result is checked as well.
    for (const mode_t mode : {mode_t{0644}, mode_t{0620}, mode_t{0600}}) {
        write("machine news.test login pat password s3cret\n", mode);
        // Counted after write() has closed its stream, so a difference can only come from the
        // lookup.
        const int before = open_descriptors();
        find_credentials(path_.c_str(), "news.test", found);
        EXPECT_EQ(open_descriptors(), before) << std::oct << mode;
    }
}

}  // namespace
