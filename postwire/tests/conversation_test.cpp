// The conversation: what each greeting allows and prints, one command
// line, and QUIT.
#include "conversation.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace postwire;
using namespace postwire_test;

TEST(CheckGreeting, EveryCode)
{
    struct Case {
        int code;
        greeting_verdict verdict;
        const char* printed;
    };
    // A greeting without posting permission still gives may_post and only prints a note; the
    // refusals name the server. 400 and 0 take the fallback for unexpected codes, which prints the
    // number as it came.
    const Case cases[] = {
        {greeting_posting_ok, greeting_verdict::may_post, ""},
        {greeting_no_posting, greeting_verdict::may_post,
         "NOTE: This machine does not have permission to post articles.\n"
         "      Please don't waste your time trying.\n\n"},
        {greeting_no_permission, greeting_verdict::refused,
         "This machine does not have permission to use the news.test news server.\n"},
        {400, greeting_verdict::refused,
         "Unexpected response code from news.test news server: 400\n"},
        {0, greeting_verdict::refused, "Unexpected response code from news.test news server: 0\n"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        const greeting_verdict verdict = check_greeting(c.code, "news.test");
        // Capture works on the descriptor, so text still in stdio's buffer has to be pushed out
        // before it is compared.
        std::fflush(stdout);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed) << c.code;
        EXPECT_EQ(verdict, c.verdict) << c.code;
    }
}

TEST(ServerSendLine, EndsWithCrLfAndGoesOutAtOnce)
{
    scripted_connection connection("");
    ASSERT_TRUE(connection.attached());
    server_send_line(connection.server(), "POST");
    // The connection is still open here, so a line left in the output buffer would be missing. The
    // second check expects the AUTHINFO line alone: arrived() gives what came since the last call.
    EXPECT_EQ(connection.arrived(), "POST\r\n");
    server_send_line(connection.server(), "AUTHINFO USER pat");
    EXPECT_EQ(connection.arrived(), "AUTHINFO USER pat\r\n");
}

// QUIT is sent, its reply read (or the connection's end), and both streams
// are closed; without streams it does nothing.
TEST(ServerQuit, SendsQuitAndCloses)
{
    // The empty script makes the wait for a reply meet the end of the connection; the streams must
    // be closed and QUIT sent all the same.
    for (const char* reply : {"205 bye\r\n", ""}) {
        scripted_connection connection(reply);
        ASSERT_TRUE(connection.attached());
        server_quit(connection.server());
        EXPECT_EQ(connection.server().server_in, nullptr) << reply;
        EXPECT_EQ(connection.server().server_out, nullptr) << reply;
        EXPECT_EQ(connection.sent(), "QUIT\r\n") << reply;
    }
    // Nothing was attached, so server_quit has to notice the null streams before it writes.
    server_connection never_opened;
    server_quit(never_opened);
    EXPECT_EQ(never_opened.server_in, nullptr);
}

}  // namespace
