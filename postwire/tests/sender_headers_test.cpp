// The generated From, Path and Originator lines and the full name.
#include "sender_headers.hpp"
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

// Builds a password entry with only the fields given here. It borrows the strings, so they must
// outlive the entry.
passwd user_entry(const char* login, const char* gecos, const char* home = "/home/pat")
{
    // The other members are zeroed, so their pointers are null and not stray values.
    passwd user{};
    // The members of passwd are plain char pointers, hence the casts. The strings behind them are
    // often literals and must not be written to.
    user.pw_name = const_cast<char*>(login);
    user.pw_gecos = const_cast<char*>(gecos);
    user.pw_dir = const_cast<char*>(home);
    return user;
}

// NAME, once set, replaces the gecos field, and only the gecos field is cut at its first comma. In
// both, "&" stands for the login with its first letter made a capital: "&&,&" is cut to "&&" and
// gives "PatPat", while "9lives" has no letter to raise.
TEST(FullName, AmpersandAndCommaCut)
{
    struct Case {
        // Null leaves NAME unset and "" sets it to nothing. These differ: the empty one still wins
        // over the gecos field and gives an empty name.
        const char* name_env;
        const char* login;
        const char* gecos;
        const char* full;
    };
    const Case cases[] = {
        {nullptr, "pat", "& Example,Room 4", "Pat Example"},
        {nullptr, "pat", "Pat Example", "Pat Example"},
        {nullptr, "pat", ",Room 4", ""},
        {nullptr, "pat", "", ""},
        {nullptr, "pat", "&&,&", "PatPat"},
        {nullptr, "x", "& & ", "X X "},
        {nullptr, "9lives", "&", "9lives"},
        {"Dr. & Co, Ltd", "pat", "& Example,Room 4", "Dr. Pat Co, Ltd"},
        {"", "pat", "& Example", ""},
    };
    for (const auto& c : cases) {
        // Each case sets or removes NAME itself, as the value of the case before, or of the user
        // running the tests, would otherwise decide the result.
        if (c.name_env != nullptr)
            setenv("NAME", c.name_env, 1);
        else
            unsetenv("NAME");
        const passwd user = user_entry(c.login, c.gecos);
        EXPECT_EQ(captured([&](FILE* out) { write_full_name(out, user, 0); }), c.full) << c.gecos;
    }
    // The environment belongs to the whole process, so NAME must not stay behind for later tests.
    unsetenv("NAME");
}

TEST(SenderHeader, FromAndPathLines)
{
    // A NAME in the environment of the test run would take the place of the gecos field below.
    unsetenv("NAME");
    const char* const host = "client.test";
    const passwd user = user_entry("pat", "& Example,Room 4");
    // The gecos field is cut to "& Example", the ampersand becomes "Pat", and the result goes in
    // parentheses after the address.
    EXPECT_EQ(
        captured([&](FILE* out) { write_sender_header_to(out, sender_line::from, user, host); }),
        "From: pat@client.test (Pat Example)\r\n");
    // The host comes before the login here, and the full name is not used.
    EXPECT_EQ(
        captured([&](FILE* out) { write_sender_header_to(out, sender_line::path, user, host); }),
        "Path: client.test!pat\r\n");
    // The value 3 is neither of the two lines above and must give no output, not even a line end.
    EXPECT_EQ(captured([&](FILE* out) {
                  write_sender_header_to(out, static_cast<sender_line>(3), user, host);
              }),
              "");
}

// Every name gives a From line whose comment is valid and shows the name
// as written: parentheses and backslashes as quoted pairs, a name in UTF-8
// as encoded words on lines of at most 78 characters, the bytes of a name
// that is no UTF-8 as "?".
TEST(SenderHeader, FromCommentHoldsAnyName)
{
    // NAME is set in every case below, so the gecos field plays no part. The login still does,
    // both in the address and for an "&" in NAME.
    const passwd user = user_entry("pat", "& Example,Room 4");
    // "From: pat@" and this host of 68 characters fill 78 columns before the comment opens. The
    // name still has to go out, one character at first.
    const std::string long_host = repeated("h.", 66, 'h');
    struct Case {
        const char* what;
        std::string name;
        // What is expected between the parentheses, which the check adds itself.
        std::string comment;
        const char* host = "client.test";
    };
    const Case cases[] = {
        {"plain", "Pat Example", "Pat Example"},
        {"an ampersand and a comma", "& Co, Ltd", "Pat Co, Ltd"},
        {"parentheses balanced", "Pat (The Cat) Example", "Pat \\(The Cat\\) Example"},
        {"an opening parenthesis alone", "Pat (Example", "Pat \\(Example"},
        {"a closing one alone", "Pat Example)", "Pat Example\\)"},
        {"a backslash inside", "Pat\\Example", "Pat\\\\Example"},
        {"a backslash at the end", "Pat Example\\", "Pat Example\\\\"},
        {"quotes and an at sign", "\"Pat\" pat@home", "\"Pat\" pat@home"},
        {"empty", "", ""},
        // B is shorter here, Q where most of the name is ASCII.
        {"Latin in UTF-8", "J\xc3\xbcrgen M\xc3\xbcller", "=?UTF-8?B?SsO8cmdlbiBNw7xsbGVy?="},
        {"mostly ASCII",
         "Ren\xc3\xa9"
         "e Example",
         "=?UTF-8?Q?Ren=C3=A9e_Example?="},
        {"CJK", "\xe5\xb1\xb1\xe7\x94\xb0\xe5\xa4\xaa\xe9\x83\x8e", "=?UTF-8?B?5bGx55Sw5aSq6YOO?="},
        {"an emoji", "& \xf0\x9f\x90\x88", "=?UTF-8?B?UGF0IPCfkIg=?="},
        {"parentheses and backslash in UTF-8",
         "Ren\xc3\xa9"
         "e Examples (at home)\\",
         "=?UTF-8?Q?Ren=C3=A9e_Examples_=28at_home=29=5C?="},
        {"folded where the line would pass 78",
         "J\xc3\xbcrgen M\xc3\xbcller-L\xc3\xbc"
         "denscheidt von und zu Hohenzollern-Sigmaringen, Freiherr",
         "=?UTF-8?Q?J=C3=BCrgen_M=C3=BCller-L=C3=BCdenscheidt_?=\r\n"
         " =?UTF-8?Q?von_und_zu_Hohenzollern-Sigmaringen=2C_Freiherr?="},
        {"a line full before the name: one character, then the next line", "\xc3\xa9t\xc3\xa9",
         "=?UTF-8?B?w6k=?=\r\n =?UTF-8?B?dMOp?=", long_host.c_str()},
        // No UTF-8: a stray byte, a sequence cut short, an overlong form, a surrogate.
        {"invalid bytes", "Pat \xff\xfe Ex", "Pat ?? Ex"},
        {"a sequence cut short",
         "Ren\xc3"
         "e",
         "Ren?e"},
        {"an overlong form",
         "a\xc0\xaf"
         "b",
         "a??b"},
        {"a surrogate", "x\xed\xa0\x80", "x???"},
        {"no UTF-8 and a parenthesis", "(\xe9", "\\(?"},
    };
    for (const auto& c : cases) {
        setenv("NAME", c.name.c_str(), 1);
        EXPECT_EQ(captured([&](FILE* out) {
                      write_sender_header_to(out, sender_line::from, user, c.host);
                  }),
                  "From: pat@" + std::string(c.host) + " (" + c.comment + ")\r\n")
            << c.what;
    }
    unsetenv("NAME");
}

// However long the name, every line stays within 78 characters and every
// encoded word within 75, each word holding whole characters.
TEST(SenderHeader, EncodedWordsFitTheirLines)
{
    const passwd user = user_entry("pat", "");
    // Characters of two, three and four bytes, and a mix with ASCII and blanks, so that the limits
    // fall at different places within a character.
    for (const char* character : {"\xc3\xa9", "\xe5\xb1\xb1", "\xf0\x9f\x90\x88", "a\xc3\xa9 "}) {
        std::string name;
        // At least 400 bytes of name, far more than one line can hold.
        for (int i = 0; i < 200; ++i)
            name += character;
        setenv("NAME", name.c_str(), 1);
        const std::string line = captured([&](FILE* out) {
            write_sender_header_to(out, sender_line::from, user, "client.test");
        });
        std::size_t start = 0;
        std::size_t lines = 0;
        // Steps from one CR LF to the next. The header's own line end is the last one found, so
        // its last line is checked and counted too.
        for (std::size_t end = line.find("\r\n"); end != std::string::npos;
             start = end + 2, end = line.find("\r\n", start), ++lines) {
            EXPECT_LE(end - start, 78U) << character;
            // When no further word exists, find gives npos, the largest value, so the one
            // comparison with end stops the loop in that case as well.
            for (std::size_t word = line.find("=?", start); word < end;
                 word = line.find("=?", word + 1)) {
                // The prefix "=?UTF-8?Q?" is 10 characters long. A search from any earlier would
                // take its last "?" and the "=" of a following "=C3" for the end of the word.
                const std::size_t word_end = line.find("?=", word + 10);
                EXPECT_LE(word_end + 2 - word, 75U) << character;
                // Goes on from the end of the word, because the "=" that pads a B word and the "?"
                // after it would look like the start of another.
                word = word_end;
            }
        }
        // Makes sure the name was really folded, so that the checks above saw several lines.
        EXPECT_GT(lines, 3U) << character;
        // The last five characters: the end of an encoded word, the closing parenthesis and the
        // line end.
        EXPECT_EQ(line.compare(line.size() - 5, 5, "?=)\r\n"), 0) << character;
    }
    unsetenv("NAME");
}

// Each control character becomes one blank, wherever it comes from: host, login or full name. A
// line end inside one of them therefore cannot begin a new header line.
TEST(SenderHeader, ControlCharactersGoOutAsBlanks)
{
    unsetenv("NAME");
    const char* const host = "client\r\n.test";
    // The "&" takes the login with its escape character, so it shows as "P t". The DEL before it
    // and the line feed at the end become the blanks just inside the parentheses.
    const passwd user = user_entry("p\x1bt", "\x7f& E\txample\n");
    EXPECT_EQ(
        captured([&](FILE* out) { write_sender_header_to(out, sender_line::from, user, host); }),
        "From: p t@client  .test ( P t E xample )\r\n");
    EXPECT_EQ(
        captured([&](FILE* out) { write_sender_header_to(out, sender_line::path, user, host); }),
        "Path: client  .test!p t\r\n");
    EXPECT_EQ(captured([&](FILE* out) { write_originator_line(out, "p\x1bt", host); }),
              "Originator: p t@client  .test\r\n");
    // Bytes from 128 up are text (a name in UTF-8), not control characters.
    setenv("NAME",
           "Ren\xc3\xa9"
           "e \x01",
           1);
    // The blank and the \x01 after it both end up as "_", hence two at the end: the control
    // character is replaced before the name is encoded.
    EXPECT_EQ(captured([&](FILE* out) { write_full_name(out, user, 0); }),
              "=?UTF-8?Q?Ren=C3=A9e__?=");
    unsetenv("NAME");
}

}  // namespace
