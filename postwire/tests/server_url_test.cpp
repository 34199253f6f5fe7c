// The forms of the server's name: bare, nntp:// and nntps://.
#include "server_url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace postwire;

// One text to parse and everything expected afterwards. The fields are compared after a refusal
// too, so a refused row also states what the parse leaves behind in the address.
struct url_case {
    const char* text;
    url_result result;
    server_form form;
    // The host without its brackets and with its letter case kept. It is empty where the host
    // itself was refused as no_host or bad_host, but bad_address, bad_port and trailing_text rows
    // still expect it filled in.
    const char* host;
    bool host_is_address;
    // 0 for a bare name, otherwise the given port or the scheme's default, 119 or 563. A refused
    // port leaves the default: ":65536" expects 563, while ":119x" expects 119 because the number
    // was good and only the text after it was not.
    std::uint16_t port;
};

TEST(ServerUrl, Forms)
{
    const url_case cases[] = {
        // A bare name is taken whole, whatever it holds: today's names stay as they are.
        {"news.example", url_result::ok, server_form::bare, "news.example", false, 0},
        {" news # remark", url_result::ok, server_form::bare, " news # remark", false, 0},
        {"", url_result::ok, server_form::bare, "", false, 0},
        {"10.1.2.3", url_result::ok, server_form::bare, "10.1.2.3", false, 0},
        {"nntp:/news.example", url_result::ok, server_form::bare, "nntp:/news.example", false, 0},
        {"snntp://news.example", url_result::ok, server_form::bare, "snntp://news.example", false,
         0},
        {"nntp://news.example", url_result::ok, server_form::starttls, "news.example", false, 119},
        {"nntps://news.example", url_result::ok, server_form::tls, "news.example", false, 563},
        {"NNTPS://News.Example:10563/", url_result::ok, server_form::tls, "News.Example", false,
         10563},
        {"nntp://news.example:65535", url_result::ok, server_form::starttls, "news.example", false,
         65535},
        {"nntps://192.0.2.7", url_result::ok, server_form::tls, "192.0.2.7", true, 563},
        {"nntps://192.0.2.7:1", url_result::ok, server_form::tls, "192.0.2.7", true, 1},
        {"nntps://[2001:db8::7]", url_result::ok, server_form::tls, "2001:db8::7", true, 563},
        {"nntp://[::1]:1119", url_result::ok, server_form::starttls, "::1", true, 1119},
        {"nntps://[::ffff:192.0.2.7]/", url_result::ok, server_form::tls, "::ffff:192.0.2.7", true,
         563},
        // A name of digits that is no address is a name, checked as one.
        {"nntps://1.2.3", url_result::ok, server_form::tls, "1.2.3", false, 563},
        {"nntps://", url_result::no_host, server_form::tls, "", false, 563},
        {"nntps://:563", url_result::no_host, server_form::tls, "", false, 563},
        {"nntps://[]", url_result::no_host, server_form::tls, "", false, 563},
        {"nntps://::1", url_result::no_host, server_form::tls, "", false, 563},
        {"nntps://[::1", url_result::bad_host, server_form::tls, "", false, 563},
        {"nntps://news example", url_result::bad_host, server_form::tls, "", false, 563},
        {"nntps://user@news.example", url_result::bad_host, server_form::tls, "", false, 563},
        {"nntps://news\x1b[2J", url_result::bad_host, server_form::tls, "", false, 563},
        {"nntps://[news.example]", url_result::bad_address, server_form::tls, "news.example", false,
         563},
        {"nntps://[192.0.2.7]", url_result::bad_address, server_form::tls, "192.0.2.7", false, 563},
        {"nntps://news.example:", url_result::bad_port, server_form::tls, "news.example", false,
         563},
        {"nntps://news.example:0", url_result::bad_port, server_form::tls, "news.example", false,
         563},
        {"nntps://news.example:65536", url_result::bad_port, server_form::tls, "news.example",
         false, 563},
        {"nntps://news.example:0000119", url_result::bad_port, server_form::tls, "news.example",
         false, 563},
        {"nntps://news.example:+5", url_result::bad_port, server_form::tls, "news.example", false,
         563},
        {"nntps://news.example:119x", url_result::trailing_text, server_form::tls, "news.example",
         false, 119},
        {"nntps://news.example/local.test", url_result::trailing_text, server_form::tls,
         "news.example", false, 563},
        {"nntps://[::1]x", url_result::trailing_text, server_form::tls, "::1", true, 563},
    };
    for (const auto& c : cases) {
        // The checks below do not stop the loop, so each failure has to name the input it came
        // from.
        SCOPED_TRACE(c.text);
        server_address got;
        // No row expects 7, so a parse that leaves the port untouched fails, even for a bare name,
        // where 0 must be written.
        got.port = 7;
        EXPECT_EQ(parse_server_url(c.text, got), c.result);
        EXPECT_EQ(got.form, c.form);
        // Reads the host up to its first NUL, so the parse must leave it terminated on refusals as
        // well.
        EXPECT_EQ(std::string(got.host.data()), c.host);
        EXPECT_EQ(got.host_is_address, c.host_is_address);
        EXPECT_EQ(got.port, c.port);
    }
}

// Every refusal has its own words.
TEST(ServerUrl, ProblemsAreSaid)
{
    // Listed by hand: a refusal added to url_result is compared only once it is added here too.
    const url_result refusals[] = {url_result::no_host, url_result::bad_host,
                                   url_result::bad_address, url_result::bad_port,
                                   url_result::trailing_text};
    for (const url_result r : refusals) {
        for (const url_result other : refusals) {
            if (r != other) {
                // Compares the characters, not the pointers, so two separate copies of the same
                // words would fail.
                EXPECT_STRNE(url_problem(r), url_problem(other));
            }
        }
    }
}

}  // namespace
