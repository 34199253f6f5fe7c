// The header part: recognising its lines.
#include "header_part.hpp"
#include "test_support.hpp"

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

TEST(HeaderPrefixEqual, Table)
{
    struct Case {
        const char* line;
        const char* name;
        std::size_t n;
        bool equal;
    };
    // The count is an upper bound, and a terminator stops the comparison sooner: "ab" and "AB" end
    // together before 5 and are equal, while "Fro" ends early against "From:" and "abc" runs on
    // past "ab". With a count of 0 nothing is compared, so any two strings match.
    const Case cases[] = {
        {"From: pat", "From:", 5, true},
        {"FROM: pat", "From:", 5, true},
        {"from: pat", "From:", 5, true},
        {"fRoM:x", "From:", 5, true},
        {"From :", "From:", 5, false},
        {"Fro", "From:", 5, false},
        {"", "From:", 5, false},
        {"Path:x", "Path:", 5, true},
        {"Pathe", "Path:", 5, false},
        {"ab", "AB", 5, true},
        {"From-Agent: x", "From:", 5, false},
        {"Path-Info: x", "Path:", 5, false},
        {"Fromage: x", "From:", 5, false},
        {"PATH: x", "Path:", 5, true},
        {"abc", "ab", 5, false},
        {"xyz", "abc", 0, true},
        {"From:", "From:", 5, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(header_prefix_equal(c.line, c.name, c.n), c.equal) << '"' << c.line << '"';
}

TEST(LooksLikeHeader, Table)
{
    struct Case {
        const char* line;
        bool header;
    };
    // These rows pin the rule down: a line starts with a letter and has a colon followed by a
    // blank or tab, with no blank before that colon. A tab inside the name is let through, and
    // "Subject:\t" passes although "Subject:" does not. A leading blank or tab marks a
    // continuation, which counts as a header line.
    const Case cases[] = {
        {"Subject: hi", true},
        {"X-Extra: a:b", true},
        {"Subject:  two blanks", true},
        {" continued", true},
        {"\tcontinued", true},
        {"Subject:hi", false},
        {"Subject : hi", false},
        {"Subject:", false},
        {"Subject:\tx", true},
        {"1st: x", false},
        {"plain text", false},
        {"", false},
        {".hidden: x", false},
        {"From:someone", false},
        {"\xe9t\xe9: x", false},
        {"X-Note:tight", false},
        {"X-Note:tight and: x", false},
        {"From-Agent: x", true},
        {"Newsgroups:\tlocal.test", true},
        {"Subject:\t", true},
        {"Subject:\t x y", true},
        {"X-A b:\tc", false},
        {"X-Tab\tname:\tv", true},
        {"Subject\t:x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(looks_like_header(c.line), c.header) << '"' << c.line << '"';
}

TEST(HeaderFault, BareCrAndNul)
{
    struct Case {
        std::string bytes;
        header_fault fault;
    };
    // Rows with a NUL give their length, because a string built from the bare literal would stop
    // at the NUL: "Subject: a\0b" is 12 bytes. Where NUL and CR both occur, the NUL comes first
    // and is the fault named. Other control bytes are no fault.
    const Case cases[] = {
        {"Subject: hi", header_fault::none},
        {"", header_fault::none},
        {"Subject: a\rX-Injected: yes", header_fault::bare_cr},
        {"Subject: a\r", header_fault::bare_cr},
        {"\r", header_fault::bare_cr},
        {std::string("Subject: a\0b", 12), header_fault::nul},
        {std::string("\0", 1), header_fault::nul},
        {std::string("S: \0\r", 5), header_fault::nul},
        {"S: \x85\xc2\x85 \t\x1b\x7f", header_fault::none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_header_fault(c.bytes.data(), c.bytes.size()), c.fault) << c.bytes;
}

TEST(HeaderPartReports, DroppedLineShownSafely)
{
    const std::string prefix =
        "postwire: line 7 of the header part is not a header line and is not sent: ";
    const std::string e_acute = "\xc3\xa9";
    // Each é is two bytes, so 81 of them make 162 bytes; the limit of 80 characters keeps 160,
    // which a limit counted in bytes would not.
    std::string eighty_one_e;
    for (int i = 0; i < 81; ++i)
        eighty_one_e += e_acute;
    struct Case {
        const char* what;
        std::string text;
        std::string shown;
    };
    // The limit counts input characters, not printed width: after 79 x's the first ESC is the 80th
    // and prints as four columns, and the second is dropped. Bytes that form no whole UTF-8
    // character are escaped one by one, as is the C1 control U+009B, while U+00A0 passes. Its
    // literal is split because "\x9b2" would be read as one hex escape.
    const Case cases[] = {
        {"plain text", "hello there", "hello there"},
        {"empty", "", ""},
        {"cut to 80 characters", repeated("", 100, 'x'), repeated("", 80, 'x')},
        {"UTF-8 counted by characters", eighty_one_e, eighty_one_e.substr(0, 160)},
        {"control characters and DEL", "a\x1b]0;t\x07\tb\x7f", "a\\033]0;t\\007\\011b\\177"},
        {"bytes that are no UTF-8", "\xff\xc3(", "\\377\\303("},
        {"C1 controls",
         "\xc2\x9b"
         "2J\xc2\xa0",
         "\\302\\2332J\xc2\xa0"},
        {"an escaped byte is one character", repeated("", 79, 'x') + "\x1b\x1b",
         repeated("", 79, 'x') + "\\033"},
        {"a character cut by the end of what is shown", "ab\xe5\xb1", "ab\\345\\261"},
    };
    // A failure is labelled with the case's name, as the text itself may hold control bytes.
    for (const auto& c : cases)
        EXPECT_EQ(
            captured([&](FILE* out) { report_dropped_line(out, 7, c.text.data(), c.text.size()); }),
            prefix + c.shown + "\n")
            << c.what;
}

TEST(HeaderPartReports, Faults)
{
    EXPECT_EQ(
        captured([](FILE* out) { report_header_fault(out, 3, header_fault::bare_cr); }),
        "postwire: line 3 of the header part holds a CR that ends no line; the article is not "
        "posted.\n");
    // The line number prints without padding, and only the named fault differs from the message
    // above.
    EXPECT_EQ(
        captured([](FILE* out) { report_header_fault(out, 12, header_fault::nul); }),
        "postwire: line 12 of the header part holds a NUL byte; the article is not posted.\n");
}

}  // namespace
