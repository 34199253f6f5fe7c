// The login: the AUTHINFO exchange with a server whose replies are written
// ahead on the other end of a socket pair, and what comes of each answer.
#include "login.hpp"
#include "reply.hpp"
#include "test_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace postwire;
using namespace postwire_test;

constexpr char netrc_text[] = "machine news.test login pat password s3cret\n";

class Login : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path() /
               ("postwire-login-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        netrc_ = (dir_ / ".netrc").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void write_netrc(const std::string& text)
    {
        std::ofstream(netrc_, std::ios::binary) << text;
        chmod(netrc_.c_str(), 0600);
    }

    // What came of the login when the server answers with `replies` and
    // then closes its side; `sent` gets what the client sent it, `said` what
    // it said on standard error. A login in clear is allowed (a bare
    // server name) unless `clear_allowed` is false.
    login_result exchange(const std::string& replies, std::string& sent, std::string& said,
                          bool clear_allowed = true)
    {
        scripted_connection connection(replies);
        EXPECT_TRUE(connection.attached());
        ::testing::internal::CaptureStderr();
        const login_result result =
            log_in_with(connection.server(), "news.test", netrc_.c_str(), clear_allowed);
        said = ::testing::internal::GetCapturedStderr();
        sent = connection.sent();
        return result;
    }

    std::filesystem::path dir_;
    std::string netrc_;
};

TEST_F(Login, AnswersToAuthinfo)
{
    const std::string user = "AUTHINFO USER pat\r\n";
    const std::string both = user + "AUTHINFO PASS s3cret\r\n";
    const std::string failed = "postwire: login to the news.test news server failed: ";
    struct Case {
        const char* what;
        std::string replies;
        login_result result;
        std::string sent;
        std::string said;
    };
    const Case cases[] = {
        {"user and password", "381 more\r\n281 ok\r\n", login_result::logged_in, both, ""},
        {"the user alone is enough", "281 ok\r\n", login_result::logged_in, user, ""},
        {"481 to the password", "381 more\r\n481 no\r\n", login_result::refused, both,
         failed + "481 no\n"},
        {"482 to the user", "482 out of sequence\r\n", login_result::refused, user,
         failed + "482 out of sequence\n"},
        {"another code", "500 what?\r\n", login_result::refused, user, failed + "500 what?\n"},
        {"the server's control characters shown", "481 \x1b[2J\r\n", login_result::refused, user,
         failed + "481 \\033[2J\n"},
        {"a hang-up instead", "", login_result::refused, user, failed + "\n"},
        {"a hang-up after the user", "381 more\r\n", login_result::refused, both, failed + "\n"},
        {"a reply line too long", repeated("381 ", reply_line_limit, 'x') + "\r\n",
         login_result::failed, user,
         "postwire: the news.test news server sent a reply line longer than 4096 bytes; giving "
         "up.\n"},
    };
    write_netrc(netrc_text);
    for (const auto& c : cases) {
        std::string sent;
        std::string said;
        EXPECT_EQ(exchange(c.replies, sent, said), c.result) << c.what;
        EXPECT_EQ(sent, c.sent) << c.what;
        EXPECT_EQ(said, c.said) << c.what;
    }
}

// Without a login for the server nothing is sent: the caller reports the
// server's 480 itself.
TEST_F(Login, NoLoginSendsNothing)
{
    struct Case {
        const char* what;
        const char* netrc;
    };
    const Case cases[] = {
        {"no entry for this server", "machine other.test login x password y\n"},
        {"a login without a password", "machine news.test login pat\n"},
        {"no .netrc", nullptr},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(netrc_);
        if (c.netrc != nullptr)
            write_netrc(c.netrc);
        std::string sent;
        std::string said;
        EXPECT_EQ(exchange("281 ok\r\n", sent, said), login_result::no_login) << c.what;
        EXPECT_EQ(sent, "") << c.what;
        EXPECT_EQ(said, "") << c.what;
    }
}

// Where the login may not cross in clear, a connection that is neither a
// session of TLS nor to this host's loopback (the socket pair is neither)
// gets no AUTHINFO at all: the user is told why and which form to use.
// Without a login for the server there is nothing to refuse.
TEST_F(Login, NoPasswordInClear)
{
    write_netrc(netrc_text);
    std::string sent;
    std::string said;
    EXPECT_EQ(exchange("381 more\r\n281 ok\r\n", sent, said, false), login_result::in_clear);
    EXPECT_EQ(sent, "");
    EXPECT_EQ(said,
              "postwire: the news.test news server asks for a login, and the connection is not "
              "encrypted: the password is not sent in clear. Name the server nntps://news.test "
              "to log in over TLS.\n");

    write_netrc("machine other.test login x password y\n");
    EXPECT_EQ(exchange("281 ok\r\n", sent, said, false), login_result::no_login);
    EXPECT_EQ(sent, "");
    EXPECT_EQ(said, "");
}

}  // namespace
