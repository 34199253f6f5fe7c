/*
 * Checks the command-line parser by running it on made-up argument lists and comparing exit
 * status, error and output text, operand index and resulting settings with fixed expectations. The
 * table test feeds its rows through parse(), which starts from default settings, captures what is
 * written and hands back a parse_result; a row's check then reads the global settings. The tests
 * of the ordinary user's limit and of the data size operand prepare the settings themselves. The
 * settings are one process-wide record, so a case has to reset them before it parses and look at
 * them before the next case runs.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "capture.hpp"
#include "command_line.hpp"
#include "settings.hpp"

using namespace hopscan6;

namespace {

// Compared as a whole, line breaks and tab included, so a change to the parser's usage text has to
// be made here too.
constexpr const char usage[] =
    "Usage: hopscan6 [-dIjMnrvV] [-a alpha] [-m max_ttl] [-N inflight] [-p port#] [-q nqueries]\n"
    "\t[-s src_addr] [-t tos] [-w wait] host [data size]\n";

// One command line and what must come of it. The rows are filled by position, so a field added
// anywhere but at the end shifts the values of the rows below.
struct option_case {
    std::vector<std::string> args;  // after the program name
    std::optional<int> status;      // nothing: carries on to the operands
    std::string err;
    std::string out;
    // Null where status and text say enough. It runs after parse() has returned and sees the
    // global record as that parse left it.
    std::function<void()> check;  // looks at the settings afterwards
};

struct parse_result {
    std::optional<int> status;
    std::string err;
    std::string out;
    // An index into argv, where 0 is the program name, and so one more than the index into args:
    // for {"-n", "fd00::9"} the host is args[1] and this is 2.
    int first_operand;
};

// The exit status as scripts see it.
std::optional<int> as_number(std::optional<exit_status> status)
{
    // Carrying on must stay distinct from exit status 0, which is what -V ends with.
    if (!status)
        return std::nullopt;
    return static_cast<int>(*status);
}

// argv points into args, which must outlive the look at the settings.
parse_result parse(std::vector<std::string>& args)
{
    // Without this an option set by one case, such as -n, would still be on in the next.
    settings = trace_settings{};
    static char program[] = "hopscan6";
    std::vector<char*> argv{program};
    for (auto& a : args)
        argv.push_back(a.data());
    // Counted before the null pointer is added: argv[argc] must be null, but argc does not include
    // it.
    int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    captured_stream out;
    captured_stream err;
    // The members of a braced list are evaluated from left to right, so the parser has run before
    // the texts and optind are read. Nothing here resets optind, which is process-wide, so
    // parse_options has to begin its scan afresh on every call.
    return {as_number(parse_options(argc, argv.data(), out.get(), err.get())), err.text(),
            out.text(), optind};
}

}  // namespace

TEST(Hopscan6CommandLine, OptionsAndRefusals)
{
    // The -p rows pin the reduction modulo 65536: 70000 - 65536 gives 4464, -1 gives 65535, and
    // 4294967296 gives 0, which is refused like a plain 0. The rows that combine -V with a bad -m
    // show that options act in the order given: whichever comes first decides the outcome.
    const std::vector<option_case> cases = {
        {{"::1"},
         std::nullopt,
         "",
         "",
         [] {
             EXPECT_EQ(settings.max_ttl, 30);
             EXPECT_EQ(settings.nprobes, 3);
             EXPECT_EQ(settings.port, 33434);
             EXPECT_EQ(settings.wait_secs, 5);
             EXPECT_EQ(settings.data_size, 16);
             EXPECT_EQ(settings.verbosity, 0);
             EXPECT_EQ(settings.max_in_flight, 1);
             EXPECT_FALSE(settings.numeric_only || settings.sock_debug || settings.bypass_routing);
             EXPECT_EQ(settings.src_addr, nullptr);
             EXPECT_EQ(settings.device_name, nullptr);
         }},
        {{}, 1, usage, "", nullptr},
        {{"-n"}, 1, usage, "", nullptr},
        {{"-m", "1", "::1"}, 1, "hopscan: max ttl must be >1.\n", "", nullptr},
        {{"-m", "2", "::1"}, std::nullopt, "", "", [] { EXPECT_EQ(settings.max_ttl, 2); }},
        {{"-q", "0", "::1"}, 1, "hopscan: nprobes must be >0.\n", "", nullptr},
        {{"-q", "abc", "::1"}, 1, "hopscan: nprobes must be >0.\n", "", nullptr},
        {{"-q", "1", "::1"}, std::nullopt, "", "", [] { EXPECT_EQ(settings.nprobes, 1); }},
        {{"-w", "1", "::1"}, 1, "hopscan: wait must be >1 sec.\n", "", nullptr},
        {{"-w", " +2x", "::1"}, std::nullopt, "", "", [] { EXPECT_EQ(settings.wait_secs, 2); }},
        {{"-p", "0", "::1"}, 1, "hopscan: port must be >0.\n", "", nullptr},
        {{"-p", "65536", "::1"}, 1, "hopscan: port must be >0.\n", "", nullptr},
        {{"-p", "70000", "::1"}, std::nullopt, "", "", [] { EXPECT_EQ(settings.port, 4464); }},
        {{"-p", "-1", "::1"}, std::nullopt, "", "", [] { EXPECT_EQ(settings.port, 65535); }},
        // The low 16 bits of the number as written, however long.
        {{"-p", "99999999999", "::1"},
         std::nullopt,
         "",
         "",
         [] { EXPECT_EQ(settings.port, 59391); }},
        {{"-p", "4294967296", "::1"}, 1, "hopscan: port must be >0.\n", "", nullptr},
        {{"-p", "4294967297", "::1"}, std::nullopt, "", "", [] { EXPECT_EQ(settings.port, 1); }},
        {{"-p", "-4294967297", "::1"},
         std::nullopt,
         "",
         "",
         [] { EXPECT_EQ(settings.port, 65535); }},
        {{"-p", " \t+33434x7", "::1"},
         std::nullopt,
         "",
         "",
         [] { EXPECT_EQ(settings.port, 33434); }},
        {{"-p", "x", "::1"}, 1, "hopscan: port must be >0.\n", "", nullptr},
        {{"-N", "0", "::1"}, 1, "hopscan: probes in flight must be 1 to 64.\n", "", nullptr},
        {{"-N", "65", "::1"}, 1, "hopscan: probes in flight must be 1 to 64.\n", "", nullptr},
        {{"-N", "many", "::1"}, 1, "hopscan: probes in flight must be 1 to 64.\n", "", nullptr},
        {{"-N", "-3", "::1"}, 1, "hopscan: probes in flight must be 1 to 64.\n", "", nullptr},
        {{"-N", "64", "::1"}, std::nullopt, "", "", [] { EXPECT_EQ(settings.max_in_flight, 64); }},
        {{"-N", "16", "-N", "1", "::1"},
         std::nullopt,
         "",
         "",
         [] { EXPECT_EQ(settings.max_in_flight, 1); }},
        {{"-t", "8", "::1"}, 1, usage, "", nullptr},
        {{"-x", "::1"}, 1, usage, "", nullptr},
        // -M once: the hop-wide variant where it holds; twice: the full method.
        {{"-M", "::1"},
         std::nullopt,
         "",
         "",
         [] {
             EXPECT_EQ(settings.multipath, multipath_method::lite);
             // Turning -M on leaves the failure bound at its default; the -a rows below change it.
             EXPECT_EQ(settings.alpha, 0.05);
         }},
        {{"-M", "-M", "::1"},
         std::nullopt,
         "",
         "",
         [] { EXPECT_EQ(settings.multipath, multipath_method::full); }},
        {{"-MM", "-M", "::1"},
         std::nullopt,
         "",
         "",
         [] { EXPECT_EQ(settings.multipath, multipath_method::full); }},
        {{"::1"},
         std::nullopt,
         "",
         "",
         [] { EXPECT_EQ(settings.multipath, multipath_method::none); }},
        // -a: strictly between 0 and 0.5, the whole text a number.
        {{"-a", "0.01", "::1"}, std::nullopt, "", "", [] { EXPECT_EQ(settings.alpha, 0.01); }},
        {{"-a", "0.4999", "::1"}, std::nullopt, "", "", [] { EXPECT_EQ(settings.alpha, 0.4999); }},
        {{"-a", "1e-9", "::1"}, std::nullopt, "", "", [] { EXPECT_EQ(settings.alpha, 1e-9); }},
        {{"-a", "0", "::1"}, 1, "hopscan: alpha must be >0 and <0.5.\n", "", nullptr},
        {{"-a", "0.5", "::1"}, 1, "hopscan: alpha must be >0 and <0.5.\n", "", nullptr},
        {{"-a", "-0.1", "::1"}, 1, "hopscan: alpha must be >0 and <0.5.\n", "", nullptr},
        {{"-a", "0.05x", "::1"}, 1, "hopscan: alpha must be >0 and <0.5.\n", "", nullptr},
        {{"-a", "", "::1"}, 1, "hopscan: alpha must be >0 and <0.5.\n", "", nullptr},
        {{"-a", "nan", "::1"}, 1, "hopscan: alpha must be >0 and <0.5.\n", "", nullptr},
        {{"-a", "inf", "::1"}, 1, "hopscan: alpha must be >0 and <0.5.\n", "", nullptr},
        // After the host everything is an operand, also what looks like an option.
        {{"::1", "-m"}, std::nullopt, "", "", [] { EXPECT_EQ(settings.max_ttl, 30); }},
        {{"::1", "-5"}, std::nullopt, "", "", nullptr},
        {{"-V"}, 0, "", "hopscan6 utility, netpulse-ss021109\n", nullptr},
        {{"-V", "-m", "1"}, 0, "", "hopscan6 utility, netpulse-ss021109\n", nullptr},
        {{"-m", "1", "-V"}, 1, "hopscan: max ttl must be >1.\n", "", nullptr},
        {{"-m", "5", "-m", "7", "::1"},
         std::nullopt,
         "",
         "",
         [] { EXPECT_EQ(settings.max_ttl, 7); }},
        {{"-g", "x", "-g", "y", "::1"},
         std::nullopt,
         "Sorry, rthdr is not yet supported\nSorry, rthdr is not yet supported\n",
         "",
         nullptr},
        {{"-d", "-r", "-n", "-v", "-v", "-s", "fd00::1", "-i", "eth9", "::1"},
         std::nullopt,
         "",
         "",
         [] {
             EXPECT_TRUE(settings.sock_debug);
             EXPECT_TRUE(settings.bypass_routing);
             EXPECT_TRUE(settings.numeric_only);
             EXPECT_EQ(settings.verbosity, 2);
             // Compared by content, not by pointer. The text must still be alive here, which is
             // why the caller of parse() keeps the argument strings.
             EXPECT_STREQ(settings.src_addr, "fd00::1");
             EXPECT_STREQ(settings.device_name, "eth9");
         }},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        SCOPED_TRACE("hopscan6 " + joined);
        // A copy, because the row is const and argv needs writable strings. It lives to the end of
        // the loop body, past the call of c.check.
        auto args = c.args;
        auto r = parse(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.out);
        // Calling an empty std::function throws, so rows with a null check stop here.
        if (c.check)
            c.check();
    }
}

// An ordinary user's Echo probes: ten a hop at most, whichever option
// comes first; UDP probes and root are not held back.
TEST(Hopscan6CommandLine, OrdinaryUsersEchoProbesPerHop)
{
    const std::string refused = "hopscan: nprobes must be <=10 with -I unless run by root.\n";
    // Ten probes pass and eleven are refused, in either order of -I and -q. The row without a host
    // expects this refusal and not the usage text, so the limit is tested before the missing
    // operand. A count of 0 still gets the general message.
    struct {
        std::vector<std::string> args;
        bool ordinary;
        std::optional<int> status;
        std::string err;
    } cases[] = {
        {{"-I", "-q", "10", "::1"}, true, std::nullopt, ""},
        {{"-I", "-q", "11", "::1"}, true, 1, refused},
        {{"-q", "11", "-I", "::1"}, true, 1, refused},
        {{"-I", "-q", "2147483647", "::1"}, true, 1, refused},
        {{"-I", "-q", "11"}, true, 1, refused},
        {{"-q", "11", "::1"}, true, std::nullopt, ""},
        {{"-I", "-q", "11", "::1"}, false, std::nullopt, ""},
        {{"-I", "-q", "0", "::1"}, true, 1, "hopscan: nprobes must be >0.\n"},
    };
    // Not const, since data() has to give a char* for argv.
    for (auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + (c.ordinary ? " ordinary" : " root"));
        settings = trace_settings{};
        // Set after the reset, which would clear it. For the same reason parse() cannot be used
        // here: it resets the settings itself just before parsing.
        settings.ordinary_user = c.ordinary;
        static char program[] = "hopscan6";
        std::vector<char*> argv{program};
        for (auto& a : c.args)
            argv.push_back(a.data());
        int argc = static_cast<int>(argv.size());
        argv.push_back(nullptr);
        captured_stream out;
        captured_stream err;
        EXPECT_EQ(as_number(parse_options(argc, argv.data(), out.get(), err.get())), c.status);
        EXPECT_EQ(err.text(), c.err);
        EXPECT_EQ(out.text(), "");
    }
}

TEST(Hopscan6CommandLine, OperandsAfterTheSecondAreLeftAlone)
{
    std::vector<std::string> args = {"-n", "fd00::9", "100", "extra", "more"};
    auto r = parse(args);
    EXPECT_EQ(r.status, std::nullopt);
    // argv[2] is the host, after the program name and -n. The surplus operands neither cause a
    // refusal nor move the index.
    EXPECT_EQ(r.first_operand, 2);
}

// An option after the host stays where it is: the second operand, which
// then is the data size ("-5" is refused as one; "-n" reads as 16).
TEST(Hopscan6CommandLine, OptionAfterTheHostIsTheSizeOperand)
{
    for (const char* after : {"-5", "-n"}) {
        SCOPED_TRACE(after);
        std::vector<std::string> args = {"-q", "1", "::1", after};
        auto r = parse(args);
        ASSERT_EQ(r.status, std::nullopt);
        // argv[3] is the host, args[2]; the text after it is therefore args[3], the one handed to
        // read_data_size below. A failed ASSERT leaves the test, so that call is not reached with
        // a wrong idea of the operands.
        ASSERT_EQ(r.first_operand, 3);
        EXPECT_FALSE(settings.numeric_only);
        captured_stream err;
        auto status = as_number(read_data_size(args[3].c_str(), err.get()));
        // The second character tells the two texts apart: "-5" is a negative number and refused,
        // while "-n" holds no number and ends up at the minimum of 16.
        if (after[1] == '5') {
            EXPECT_EQ(status, 1);
            EXPECT_EQ(err.text(), "hopscan: packet size must be 16 <= s < 65535.\n");
        } else {
            EXPECT_EQ(status, std::nullopt);
            EXPECT_EQ(settings.data_size, 16);
        }
    }
}

TEST(Hopscan6CommandLine, DataSizeOperand)
{
    struct size_case {
        const char* operand;
        std::optional<int> status;
        // What settings.data_size holds afterwards, on refusal too: the number read is stored even
        // when it is refused, so "-5" leaves -5, and 99999999999 leaves the largest int,
        // 2147483647.
        int size;
    };
    const std::string refusal = "hopscan: packet size must be 16 <= s < 65535.\n";
    std::vector<size_case> cases = {{nullptr, std::nullopt, 16},
                                    {"abc", std::nullopt, 16},
                                    {"16", std::nullopt, 16},
                                    {"17", std::nullopt, 17},
                                    {"65534", std::nullopt, 65534},
                                    {"65535", 1, 65535},
                                    {"-5", 1, -5},
                                    {"99999999999", 1, 2147483647}};
    // Sizes from 0 to 15 are raised to 16 without a message, unlike negative ones, which are
    // refused.
    for (int small = 0; small <= 15; ++small) {
        // The cases keep bare pointers into these strings, so the strings must outlive the loop
        // and never move. Being static, the vector lasts; being given all 16 slots at once, it
        // never reallocates.
        static std::vector<std::string> texts(16);
        texts[static_cast<std::size_t>(small)] = std::to_string(small);
        // The pointer is taken only after the slot has its text, since assigning to a string may
        // invalidate an earlier c_str().
        cases.push_back({texts[static_cast<std::size_t>(small)].c_str(), std::nullopt, 16});
    }
    for (const auto& c : cases) {
        // The first case has a null operand, standing for none given, which cannot be turned into
        // a trace message as it is.
        SCOPED_TRACE(c.operand ? c.operand : "(none)");
        settings = trace_settings{};
        captured_stream err;
        EXPECT_EQ(as_number(read_data_size(c.operand, err.get())), c.status);
        EXPECT_EQ(settings.data_size, c.size);
        // Any status in this table is a refusal, so the one message is expected exactly when a
        // status is.
        EXPECT_EQ(err.text(), c.status ? refusal : "");
    }
}
