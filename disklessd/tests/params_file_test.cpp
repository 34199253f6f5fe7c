#include "params_file.hpp"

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
using disklessd::read_entry_line;
using disklessd_test::client1;
using disklessd_test::memory_file;

std::vector<std::string> logical_lines(const std::string& content) {
    std::FILE* file = memory_file(content);
    std::vector<std::string> lines;
    std::array<char, entry_line_size> buffer{};
    while (read_entry_line(buffer, file)) {
        lines.emplace_back(buffer.data());
    }
    std::fclose(file);
    return lines;
}

TEST(ReadEntryLine, JoinsLinesEndingInBackslash) {
    EXPECT_EQ(logical_lines("a\\\nb\\\nc\nd\n"), (std::vector<std::string>{"abc\n", "d\n"}));
}

TEST(ReadEntryLine, BackslashFollowedByBlanksDoesNotJoin) {
    EXPECT_EQ(logical_lines("a\\  \nb\n"), (std::vector<std::string>{"a\\  \n", "b\n"}));
}

TEST(ReadEntryLine, LastLineWithoutLineFeedAndEndOfFile) {
    EXPECT_EQ(logical_lines("a\n\nb"), (std::vector<std::string>{"a\n", "\n", "b"}));
    EXPECT_TRUE(logical_lines("").empty());
    // A lone continuation at the end holds nothing.
    EXPECT_EQ(logical_lines("a\n\\\n"), (std::vector<std::string>{"a\n"}));
}

TEST(ReadEntryLine, AtMost8191CharactersTheRestStartsTheNextLine) {
    std::string physical(9000, 'x');
    auto lines = logical_lines(physical + "\n");
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], std::string(8191, 'x'));
    EXPECT_EQ(lines[1], std::string(9000 - 8191, 'x') + "\n");

    // Joined pieces count against the same limit.
    lines = logical_lines(std::string(5000, 'p') + "\\\n" + std::string(5000, 'q') + "\n");
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], std::string(5000, 'p') + std::string(3191, 'q'));
    EXPECT_EQ(lines[1], std::string(5000 - 3191, 'q') + "\n");

    // Exactly 8191 characters and the line feed: the line feed comes alone.
    lines = logical_lines(std::string(8191, 'z') + "\nnext\n");
    EXPECT_EQ(lines, (std::vector<std::string>{std::string(8191, 'z'), "\n", "next\n"}));
}

TEST(ReadEntryLine, TinyBuffer) {
    std::FILE* file = memory_file("abc\n");
    std::array<char, 2> buffer{};
    ASSERT_TRUE(read_entry_line(buffer, file));
    EXPECT_STREQ(buffer.data(), "a");
    std::fclose(file);
}

struct entry_case {
    const char* what;
    std::string content;
    const char* client;
    const char* key;  // null: name lookup only
    int found;
    const char* name;
    const char* value;
};

void PrintTo(const entry_case& c, std::ostream* os) {
    *os << c.what;
}

std::string sixteen_then(const std::string& late) {
    std::string line = "client1.test.example";
    for (int i = 2; i <= 16; ++i) {
        line += " k" + std::to_string(i) + "=v" + std::to_string(i);
    }
    return line + " " + late + "\n";
}

const std::vector<entry_case> entry_cases = {
    {"plain", "client1.test.example root=s:/r swap=s:/w\n", client1, "swap", 1,
     "client1.test.example", "s:/w"},
    {"comment line", "#client1.test.example root=s:/r\n", client1, "root", 0, "", ""},
    {"blanks then #", "   #client1.test.example root=s:/r\n", client1, "root", 0, "", ""},
    {"# token ends the line", "client1.test.example root=s:/r # swap=s:/w\n", client1, "swap", 1,
     "client1.test.example", ""},
    {"before the # token", "client1.test.example root=s:/r #swap=s:/w\n", client1, "root", 1,
     "client1.test.example", "s:/r"},
    {"joined without blank runs together", "client1.test.example root=s:/r\\\nswap=s:/w\n",
     client1, "root", 1, "client1.test.example", "s:/rswap=s:/w"},
    {"joined without blank has no swap", "client1.test.example root=s:/r\\\nswap=s:/w\n", client1,
     "swap", 1, "client1.test.example", ""},
    {"joined after a blank", "client1.test.example root=s:/r \\\n\tswap=s:/w\n", client1, "swap",
     1, "client1.test.example", "s:/w"},
    {"backslash and blanks do not join", "client1.test.example root=s:/r\\ \nswap=s:/w\n",
     client1, "swap", 1, "client1.test.example", ""},
    {"16th token is used", sixteen_then("late=x"), client1, "k16", 1, "client1.test.example",
     "v16"},
    {"17th token is never a key", sixteen_then("late=x"), client1, "late", 1,
     "client1.test.example", ""},
    {"key that is a prefix", "client1.test.example rootfs=s:/fs root=s:/r\n", client1, "root", 1,
     "client1.test.example", "s:/r"},
    {"longer key", "client1.test.example root=s:/r rootfs=s:/fs\n", client1, "rootfs", 1,
     "client1.test.example", "s:/fs"},
    {"prefix of a key is no key", "client1.test.example root=s:/r\n", client1, "roo", 1,
     "client1.test.example", ""},
    {"keys keep their case", "client1.test.example Root=s:/r\n", client1, "root", 1,
     "client1.test.example", ""},
    {"value holds = and :", "client1.test.example root=s:/a=b:c\n", client1, "root", 1,
     "client1.test.example", "s:/a=b:c"},
    {"empty value", "client1.test.example root=\n", client1, "root", 1, "client1.test.example",
     ""},
    {"token without = is no key", "client1.test.example root\n", client1, "root", 1,
     "client1.test.example", ""},
    {"first line wins", "client1.test.example root=s:/a\nclient1.test.example root=s:/b swap=s:/w\n",
     client1, "swap", 1, "client1.test.example", ""},
    {"first line wins value", "client1.test.example root=s:/a\nclient1.test.example root=s:/b\n",
     client1, "root", 1, "client1.test.example", "s:/a"},
    {"short name through the resolver", "nofile x=y\nclient1 root=s:/r\n", client1, "root", 1,
     "client1", "s:/r"},
    {"short name, name lookup", "client1 root=s:/r\n", client1, nullptr, 1, "client1", ""},
    {"unknown first token never matches", "ghost root=s:/r\n", client1, "root", 0, "", ""},
    {"another client", "client2 root=s:/r\n", client1, nullptr, 0, "", ""},
    {"tabs and blank lines", "\n\t\nclient1.test.example\troot=s:/r\t\n", client1, "root", 1,
     "client1.test.example", "s:/r"},
    {"no entry at all", "", client1, "root", 0, "", ""},
};

class FindClientEntry : public testing::TestWithParam<entry_case> {};

TEST_P(FindClientEntry, Table) {
    const entry_case& c = GetParam();
    std::FILE* file = memory_file(c.content);
    std::array<char, 256> name{};
    std::array<char, 800> value{};
    value[0] = '?';
    EXPECT_EQ(find_client_entry(c.client, c.key, name, value, file), c.found) << c.what;
    std::fclose(file);
    EXPECT_STREQ(name.data(), c.name) << c.what;
    if (c.found == 1 && c.key != nullptr) {
        EXPECT_STREQ(value.data(), c.value) << c.what;
    }
}

std::string case_name(const char* what) {
    std::string name;
    for (const char* p = what; *p != '\0'; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, FindClientEntry, testing::ValuesIn(entry_cases),
                         [](const auto& p) { return case_name(p.param.what); });

TEST(FindClientEntry, CutsToTheBufferSizes) {
    std::FILE* file = memory_file("client1.test.example root=server1:/export/root\n");
    std::array<char, 8> name{};
    std::array<char, 5> value{};
    EXPECT_EQ(find_client_entry(client1, "root", name, value, file), 1);
    std::fclose(file);
    EXPECT_STREQ(name.data(), "client1");
    EXPECT_STREQ(value.data(), "serv");
}

TEST(Lookups, ReadTheFileAfreshEachTime) {
    disklessd_test::temp_file first("client1 root=server1:/one\n");
    disklessd::daemon_settings.params_file = first.path();
    std::array<char, 255> name{};
    std::array<char, 800> value{};
    EXPECT_EQ(disklessd::lookup_client_name(client1, name), 1);
    EXPECT_STREQ(name.data(), "client1");
    EXPECT_EQ(disklessd::lookup_client_key(client1, "root", value), 1);
    EXPECT_STREQ(value.data(), "server1:/one");
    EXPECT_EQ(disklessd::lookup_client_key(disklessd_test::client2, "root", value), 0);

    std::FILE* rewrite = std::fopen(first.path(), "w");
    ASSERT_NE(rewrite, nullptr);
    std::fputs("client1.test.example root=server1:/two\n", rewrite);
    std::fclose(rewrite);
    EXPECT_EQ(disklessd::lookup_client_key(client1, "root", value), 1);
    EXPECT_STREQ(value.data(), "server1:/two");
}

TEST(LookupsDeathTest, MissingFileEndsTheDaemon) {
    disklessd::daemon_settings.params_file = "/nonexistent/bootparams";
    std::array<char, 255> name{};
    EXPECT_EXIT(disklessd::lookup_client_name(client1, name), testing::ExitedWithCode(1),
                "^No /nonexistent/bootparams\n$");
}

}  // namespace
