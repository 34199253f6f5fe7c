/*
 * Checks how the boot-parameter file is read, from single lines up to whole lookups. The lower
 * tests pass text through a memory_file stream to read_entry_line, which joins continued lines,
 * and to find_client_entry, which looks for a client and a key. The Lookups tests go through the
 * global daemon_settings.params_file instead, so each sets it before it calls. The status tells no
 * entry, a name or value that does not fit, and a lost file apart; an entry that lacks the key
 * counts as found, with an empty value.
 */
#include "params_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "settings.hpp"
#include "test_support.hpp"

namespace {

using disklessd::entry_line_size;
using disklessd::find_client_entry;
using disklessd::line_status;
using disklessd::lookup_result;
constexpr auto found = lookup_result::entry_found;
constexpr auto none = lookup_result::no_entry;
using disklessd::read_entry_line;
using disklessd_test::client1;
using disklessd_test::memory_file;

// The logical lines of content; a line that did not fit shows as "<overlong>".
std::vector<std::string> logical_lines(const std::string& content,
                                       std::size_t size = entry_line_size)
{
    std::FILE* file = memory_file(content);
    std::vector<std::string> lines;
    std::vector<char> buffer(size);
    // The buffer's size is the limit under test, and the status decides what is recorded: an
    // overlong line becomes the marker without a look at the buffer, and end_of_file adds nothing.
    // A last line without a line feed must therefore come back as a line first, with end_of_file
    // only on the next call.
    for (line_status s = read_entry_line(buffer, file); s != line_status::end_of_file;
         s = read_entry_line(buffer, file)) {
        lines.emplace_back(s == line_status::overlong_line ? "<overlong>" : buffer.data());
    }
    std::fclose(file);
    return lines;
}

TEST(ReadEntryLine, JoinsLinesEndingInBackslash)
{
    EXPECT_EQ(logical_lines("a\\\nb\\\nc\nd\n"), (std::vector<std::string>{"abc\n", "d\n"}));
}

TEST(ReadEntryLine, CarriageReturnBeforeLineFeedIsPartOfTheLineEnd)
{
    // A CR LF pair comes back as a single line feed. In the last row only the second CR belongs to
    // the line end, so the first stays as text and the line reads a, CR, LF.
    struct {
        std::string content;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\r\nb\r\n", {"a\n", "b\n"}},
        {"a \\\r\n b\r\nc\n", {"a  b\n", "c\n"}},  // a backslash before CR LF joins
        {"a\rb\n\r", {"a\rb\n", "\r"}},            // a CR elsewhere is text
        {"a\r\r\nb", {"a\r\n", "b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logical_lines(c.content), c.lines) << testing::PrintToString(c.content);
    }
}

TEST(ReadEntryLine, BackslashFollowedByBlanksDoesNotJoin)
{
    EXPECT_EQ(logical_lines("a\\  \nb\n"), (std::vector<std::string>{"a\\  \n", "b\n"}));
}

TEST(ReadEntryLine, LastLineWithoutLineFeedAndEndOfFile)
{
    // The empty line in the middle comes back as a lone line feed, which keeps it distinct from
    // the end of the file.
    EXPECT_EQ(logical_lines("a\n\nb"), (std::vector<std::string>{"a\n", "\n", "b"}));
    EXPECT_TRUE(logical_lines("").empty());
    // A lone continuation at the end holds nothing.
    EXPECT_EQ(logical_lines("a\n\\\n"), (std::vector<std::string>{"a\n"}));
}

TEST(ReadEntryLine, AtMost8191CharactersALongerLineIsReadPastWhole)
{
    // The rows take 8191 characters and the closing NUL to fill the default buffer. A line of
    // exactly that length comes back without its line feed, as there is no room left for it, so
    // they expect fits alone. Joined pieces add up: 5000 + 3191 = 8191 still fits, 5000 + 3192 =
    // 8192 does not.
    const std::string fits(8191, 'x');
    const std::string over(8192, 'y');
    struct {
        const char* what;
        std::string content;
        std::vector<std::string> lines;
    } cases[] = {
        {"8191 and the line feed fit", fits + "\nnext\n", {fits, "next\n"}},
        {"8191 at the end of the file fit", "first\n" + fits, {"first\n", fits}},
        {"8192 do not", over + "\nnext\n", {"<overlong>", "next\n"}},
        {"far over, to the end of the file", std::string(20000, 'z'), {"<overlong>"}},
        // Joined pieces count against the same limit, and all the
        // continuation lines of a line that does not fit go with it.
        {"joined to 8191",
         std::string(5000, 'p') + "\\\n" + std::string(3191, 'q') + "\nnext\n",
         {std::string(5000, 'p') + std::string(3191, 'q'), "next\n"}},
        {"joined to 8192",
         std::string(5000, 'p') + "\\\n" + std::string(3192, 'q') + "\\\n" +
             " client2 root=s:/r\nnext\n",
         {"<overlong>", "next\n"}},
        {"a backslash and line feed after 8191 characters join",
         fits + "\\\n\nnext\n",
         {fits, "next\n"}},
        {"a backslash as the 8192nd character still joins",
         std::string(8191, 'b') + "\\\nclient2 root=s:/r\nnext\n",
         {"<overlong>", "next\n"}},
        {"a backslash in the tail that ends the line does not join",
         over + "\\ \nnext\n",
         {"<overlong>", "next\n"}},
        {"8191 and CR LF fit", fits + "\r\nnext\r\n", {fits, "next\n"}},
        {"a backslash and CR LF after 8191 characters join",
         fits + "\\\r\n\r\nnext\n",
         {fits, "next\n"}},
        {"a CR LF continuation goes with the line that does not fit",
         over + "\\\r\nclient2 root=s:/r\r\nnext\r\n",
         {"<overlong>", "next\n"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logical_lines(c.content), c.lines) << c.what;
    }
}

// client1's entry with its root key, padded to exactly length characters.
std::string entry_of_length(std::size_t length, const std::string& root)
{
    // length has to be at least the size of this text: the subtraction below is unsigned and would
    // wrap to a huge count for a shorter one. The root key comes before the padding, so a reader
    // that cut the line at the limit would still find it, and the tests can tell cutting from
    // rejecting.
    std::string line = "client1.test.example root=" + root + " pad=";
    return line + std::string(length - line.size(), 'p');
}

TEST(FindClientEntry, AnOverlongLineIsNoEntryItsNeighbourThatFitsIs)
{
    // The name and " x=" take 23 characters, so pad has 8191 - 23 = 8168 and client2's text starts
    // at character 8192, just where a reader that had filled its buffer would go on. The search
    // must pass over it and return s:/own from the later entry.
    const std::string pad(8191 - std::string("client1.test.example x=").size(), 'x');
    struct {
        const char* what;
        std::string content;
        const char* client;
        lookup_result found;
        const char* root;
    } cases[] = {
        {"8191 characters", entry_of_length(8191, "s:/fit") + "\n", client1, found, "s:/fit"},
        {"8192 characters", entry_of_length(8192, "s:/over") + "\n", client1, none, ""},
        {"the next line after one too long",
         entry_of_length(8192, "s:/over") + "\n" + entry_of_length(8191, "s:/fit") + "\n", client1,
         found, "s:/fit"},
        // Before, the text after 8191 characters was read as a line of its
        // own: here client2's entry.
        {"the tail of a long line",
         "client1.test.example x=" + pad + "client2.test.example root=s:/tail\n" +
             "client2.test.example \\\n   root=s:/own\n",
         disklessd_test::client2, found, "s:/own"},
    };
    for (const auto& c : cases) {
        std::array<char, 256> name{};
        std::array<char, 800> value{};
        std::FILE* file = memory_file(c.content);
        EXPECT_EQ(find_client_entry(c.client, "root", name, value, file), c.found) << c.what;
        std::fclose(file);
        if (c.found == found) {
            EXPECT_STREQ(value.data(), c.root) << c.what;
        }
    }
}

TEST(FindClientEntry, AValueThatDoesNotFitIsNoValue)
{
    // 3 + 796 = 799 characters fill the 800-byte buffer together with the NUL. The swap value has
    // one g more, 800 characters, and must be refused.
    const std::string fits = "s:/" + std::string(799 - 3, 'f');
    const std::string content = "client1.test.example root=" + fits + " swap=" + fits + "g\n";
    std::array<char, 256> name{};
    std::array<char, 800> value{};
    std::FILE* file = memory_file(content);
    EXPECT_EQ(find_client_entry(client1, "root", name, value, file), found);
    EXPECT_EQ(value.data(), fits);
    // The first search has read the only line, so the stream goes back to the start for the
    // second.
    std::rewind(file);
    EXPECT_EQ(find_client_entry(client1, "swap", name, value, file), lookup_result::value_too_long);
    // value still held the root value from the call before; an empty string shows that the refused
    // lookup cleared it.
    EXPECT_STREQ(value.data(), "");
    std::fclose(file);
}

TEST(ReadEntryLine, TinyBuffer)
{
    // Two bytes hold one character and the NUL, so a fits without its line feed, while abc is
    // skipped whole and b is read next.
    EXPECT_EQ(logical_lines("a\nabc\nb\n", 2), (std::vector<std::string>{"a", "<overlong>", "b"}));
}

struct entry_case {
    const char* what;
    std::string content;
    const char* client;
    const char* key;  // null: name lookup only
    lookup_result found;
    const char* name;
    const char* value;
};

// googletest finds this overload by the argument's type and prints the label in its messages, not
// the raw bytes of the struct.
void PrintTo(const entry_case& c, std::ostream* os)
{
    *os << c.what;
}

// The client name is token 1 and k2 to k16 are tokens 2 to 16, so late becomes the 17th. Asking
// for k16 and for late checks both sides of the limit of 16 tokens.
std::string sixteen_then(const std::string& late)
{
    std::string line = "client1.test.example";
    for (int i = 2; i <= 16; ++i) {
        line += " k" + std::to_string(i) + "=v" + std::to_string(i);
    }
    return line + " " + late + "\n";
}

// The name column holds the name as the file writes it: a line that begins with client1 matches
// client1.test.example through the resolver and yields client1. In the row with three backslashes
// only the last one joins; it takes in the empty line and stops there, so client2's entry is still
// read as a line of its own.
const std::vector<entry_case> entry_cases = {
    {"plain", "client1.test.example root=s:/r swap=s:/w\n", client1, "swap", found,
     "client1.test.example", "s:/w"},
    {"comment line", "#client1.test.example root=s:/r\n", client1, "root", none, "", ""},
    {"blanks then #", "   #client1.test.example root=s:/r\n", client1, "root", none, "", ""},
    {"# token ends the line", "client1.test.example root=s:/r # swap=s:/w\n", client1, "swap",
     found, "client1.test.example", ""},
    {"before the # token", "client1.test.example root=s:/r #swap=s:/w\n", client1, "root", found,
     "client1.test.example", "s:/r"},
    {"joined without blank runs together", "client1.test.example root=s:/r\\\nswap=s:/w\n", client1,
     "root", found, "client1.test.example", "s:/rswap=s:/w"},
    {"joined without blank has no swap", "client1.test.example root=s:/r\\\nswap=s:/w\n", client1,
     "swap", found, "client1.test.example", ""},
    {"joined after a blank", "client1.test.example root=s:/r \\\n\tswap=s:/w\n", client1, "swap",
     found, "client1.test.example", "s:/w"},
    {"backslash and blanks do not join", "client1.test.example root=s:/r\\ \nswap=s:/w\n", client1,
     "swap", found, "client1.test.example", ""},
    {"16th token is used", sixteen_then("late=x"), client1, "k16", found, "client1.test.example",
     "v16"},
    {"17th token is never a key", sixteen_then("late=x"), client1, "late", found,
     "client1.test.example", ""},
    {"key that is a prefix", "client1.test.example rootfs=s:/fs root=s:/r\n", client1, "root",
     found, "client1.test.example", "s:/r"},
    {"longer key", "client1.test.example root=s:/r rootfs=s:/fs\n", client1, "rootfs", found,
     "client1.test.example", "s:/fs"},
    {"prefix of a key is no key", "client1.test.example root=s:/r\n", client1, "roo", found,
     "client1.test.example", ""},
    {"keys keep their case", "client1.test.example Root=s:/r\n", client1, "root", found,
     "client1.test.example", ""},
    {"value holds = and :", "client1.test.example root=s:/a=b:c\n", client1, "root", found,
     "client1.test.example", "s:/a=b:c"},
    {"empty value", "client1.test.example root=\n", client1, "root", found, "client1.test.example",
     ""},
    {"token without = is no key", "client1.test.example root\n", client1, "root", found,
     "client1.test.example", ""},
    {"first line wins",
     "client1.test.example root=s:/a\nclient1.test.example root=s:/b swap=s:/w\n", client1, "swap",
     found, "client1.test.example", ""},
    {"first line wins value", "client1.test.example root=s:/a\nclient1.test.example root=s:/b\n",
     client1, "root", found, "client1.test.example", "s:/a"},
    {"short name through the resolver", "nofile x=y\nclient1 root=s:/r\n", client1, "root", found,
     "client1", "s:/r"},
    {"short name, name lookup", "client1 root=s:/r\n", client1, nullptr, found, "client1", ""},
    {"unknown first token never matches", "ghost root=s:/r\n", client1, "root", none, "", ""},
    {"another client", "client2 root=s:/r\n", client1, nullptr, none, "", ""},
    {"tabs and blank lines", "\n\t\nclient1.test.example\troot=s:/r\t\n", client1, "root", found,
     "client1.test.example", "s:/r"},
    {"no entry at all", "", client1, "root", none, "", ""},
    {"three backslashes, an empty line, the next entry",
     "client1.test.example root=s:/r\\\\\\\n\nclient2.test.example root=s:/two\n",
     disklessd_test::client2, "root", found, "client2.test.example", "s:/two"},
    {"CR LF lines", "client2 swap=s:/w2\r\nclient1.test.example swap=s:/w\r\n", client1, "swap",
     found, "client1.test.example", "s:/w"},
    {"CR LF continuation", "client1.test.example root=s:/r \\\r\n swap=s:/w\r\n", client1, "swap",
     found, "client1.test.example", "s:/w"},
};

class FindClientEntry : public testing::TestWithParam<entry_case> {};

TEST_P(FindClientEntry, Table)
{
    const entry_case& c = GetParam();
    std::FILE* file = memory_file(c.content);
    std::array<char, 256> name{};
    std::array<char, 800> value{};
    // The buffer starts as "?" so that an expected empty value passes only if the lookup wrote the
    // empty string itself.
    value[0] = '?';
    EXPECT_EQ(find_client_entry(c.client, c.key, name, value, file), c.found) << c.what;
    std::fclose(file);
    EXPECT_STREQ(name.data(), c.name) << c.what;
    // Without an entry, or with a null key, the value is not compared; the name above is checked
    // in every row and must be empty when there is no entry.
    if (c.found == found && c.key != nullptr) {
        EXPECT_STREQ(value.data(), c.value) << c.what;
    }
}

// googletest accepts only letters, digits and underscores in these names and wants each name once,
// so the labels must still differ after the replacement.
std::string case_name(const char* what)
{
    std::string name;
    for (const char* p = what; *p != '\0'; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, FindClientEntry, testing::ValuesIn(entry_cases),
                         [](const auto& p) { return case_name(p.param.what); });

// The name, client1.test.example, and the value, server1:/export/root, have 20 characters each and
// need 21 bytes with the NUL. One byte less must give a refusal and an empty buffer, not a
// shortened text.
TEST(FindClientEntry, NamesAndValuesAreNeverCut)
{
    struct {
        std::size_t name_size;
        std::size_t value_size;
        lookup_result found;
        const char* name;
        const char* value;
    } cases[] = {
        {21, 21, found, client1, "server1:/export/root"},
        {20, 21, lookup_result::name_too_long, "", "?"},
        {21, 20, lookup_result::value_too_long, client1, ""},
    };
    for (const auto& c : cases) {
        std::FILE* file = memory_file("client1.test.example root=server1:/export/root\n");
        std::vector<char> name(c.name_size, '?');
        std::vector<char> value(c.value_size, '?');
        // Ends the filler after one character, so value reads "?" if its start is untouched. The
        // second row expects just that: when the name does not fit, no value is put there.
        value[1] = '\0';
        EXPECT_EQ(find_client_entry(client1, "root", name, value, file), c.found) << c.name_size;
        std::fclose(file);
        EXPECT_STREQ(name.data(), c.name) << c.name_size;
        EXPECT_STREQ(value.data(), c.value) << c.name_size;
    }
}

TEST(Lookups, ReadTheFileAfreshEachTime)
{
    disklessd_test::temp_file first("client1 root=server1:/one\n");
    disklessd::daemon_settings.params_file = first.path();
    std::array<char, 255> name{};
    std::array<char, 800> value{};
    EXPECT_EQ(disklessd::lookup_client_name(client1, name), found);
    EXPECT_STREQ(name.data(), "client1");
    EXPECT_EQ(disklessd::lookup_client_key(client1, "root", value), found);
    EXPECT_STREQ(value.data(), "server1:/one");
    EXPECT_EQ(disklessd::lookup_client_key(disklessd_test::client2, "root", value), none);

    // Puts new text under the same path without touching the settings; the next lookup must show
    // it, which an answer kept from the first read would not. fclose has to come before that
    // lookup, since it flushes the text to the file.
    std::FILE* rewrite = std::fopen(first.path(), "w");
    ASSERT_NE(rewrite, nullptr);
    std::fputs("client1.test.example root=server1:/two\n", rewrite);
    std::fclose(rewrite);
    EXPECT_EQ(disklessd::lookup_client_key(client1, "root", value), found);
    EXPECT_STREQ(value.data(), "server1:/two");
}

TEST(Lookups, OnlyARegularFileIsReadAnythingElseIsNoEntryWithATraceLine)
{
    char dir_pattern[] = "/tmp/disklessd-unit-kinds-XXXXXX";
    ASSERT_NE(mkdtemp(dir_pattern), nullptr);
    const std::string dir = dir_pattern;
    const std::string fifo = dir + "/fifo";
    const std::string zero = dir + "/zero";
    // The fifo has no writer and /dev/zero has no end, so a lookup that simply opened and read
    // them could block or never reach a line feed. The trace must name the path as configured,
    // here the link and not its target.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
    struct {
        std::string path;
        std::string trace;
    } cases[] = {
        {zero, zero + " is not a regular file\n"},
        {fifo, fifo + " is not a regular file\n"},
        {dir, dir + " is not a regular file\n"},
        // A regular file whose reading fails: nothing is mapped at address 0.
        {"/proc/self/mem", "cannot read /proc/self/mem: Input/output error\n"},
    };
    disklessd::daemon_settings = disklessd::daemon_settings_t{};
    disklessd::daemon_settings.debug_mode = true;
    for (const auto& c : cases) {
        disklessd::daemon_settings.params_file = c.path.c_str();
        std::array<char, 800> value{};
        testing::internal::CaptureStderr();
        EXPECT_EQ(disklessd::lookup_client_key(client1, "root", value), none) << c.path;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.trace);
        // These paths exist, so the result is no entry and the file must not count as lost.
        EXPECT_FALSE(disklessd::params_file_lost());
    }
    // Restores the defaults, so that debug_mode and the last path do not carry over to later
    // tests.
    disklessd::daemon_settings = disklessd::daemon_settings_t{};
    unlink(fifo.c_str());
    unlink(zero.c_str());
    rmdir(dir.c_str());
}

TEST(Lookups, AMissingFileIsLostAndSaysSo)
{
    // debug_mode is not turned on here, yet the line is expected. The status is file_lost rather
    // than no_entry and params_file_lost() agrees, so a caller can tell a missing file from an
    // unlisted client.
    disklessd::daemon_settings.params_file = "/nonexistent/bootparams";
    std::array<char, 255> name{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(disklessd::lookup_client_name(client1, name), lookup_result::file_lost);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "No /nonexistent/bootparams\n");
    EXPECT_TRUE(disklessd::params_file_lost());
}

}  // namespace
