/*
 * Checks the escaping and address formatting on their own, then one whole trace line as it reaches
 * standard error. The escaping tests compare the returned length as well as the text, in buffers
 * both ample and tight. The last test changes the global daemon_settings and puts the defaults
 * back when done.
 */
#include "trace.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "settings.hpp"

namespace {

using disklessd::format_dotted;
using disklessd::show_visibly;

TEST(FormatDotted, EachByteAsZeroTo255)
{
    const unsigned char a[4] = {192, 168, 1, 200};
    // Compared before the next call, which overwrites the same static buffer.
    EXPECT_STREQ(format_dotted(a), "192.168.1.200");
    const unsigned char b[4] = {255, 255, 255, 255};
    EXPECT_STREQ(format_dotted(b), "255.255.255.255");
}

TEST(ShowVisibly, ControlCharactersAndBackslashesAsEscapesTheFinalLineFeedAsItIs)
{
    struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain text\n", "plain text\n"},
        {"client1\nreturning server:evil path:/x\n", "client1\\012returning server:evil path:/x\n"},
        {"a\rb\tc\x1b[2Jd\x7f\n", "a\\015b\\011c\\033[2Jd\\177\n"},
        {"back\\slash", "back\\\\slash"},
        {"two\n\n", "two\\012\n"},
        {"caf\xc3\xa9\n", "caf\xc3\xa9\n"},  // bytes above 127 are text
        {"", ""},
    };
    for (const auto& c : cases) {
        std::array<char, 128> out{};
        EXPECT_EQ(show_visibly(c.text.c_str(), out), c.shown.size());
        EXPECT_EQ(out.data(), c.shown) << testing::PrintToString(c.text);
    }
}

TEST(ShowVisibly, AnEscapeThatDoesNotFitIsLeftOutWhole)
{
    // Six bytes leave five beside the NUL: "ab" takes two, and the four of \012 do not fit in the
    // remaining three.
    std::array<char, 6> out{};
    EXPECT_EQ(show_visibly("ab\ncd", out), 2U);
    EXPECT_STREQ(out.data(), "ab");
    // Seven usable bytes hold "ab", \012 and "c" exactly, so only "d" is dropped.
    std::array<char, 8> more{};
    EXPECT_EQ(show_visibly("ab\ncd", more), 7U);
    EXPECT_STREQ(more.data(), "ab\\012c");
}

TEST(Trace, AForgedLineStaysInItsOwnLine)
{
    disklessd::daemon_settings = disklessd::daemon_settings_t{};
    disklessd::daemon_settings.debug_mode = true;
    testing::internal::CaptureStderr();
    disklessd::trace("disklessd: ", "getfile failed for %s\n", "x\nreturning server:s path:/p");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "disklessd: getfile failed for x\\012returning server:s path:/p\n");
    disklessd::daemon_settings = disklessd::daemon_settings_t{};
}

}  // namespace
