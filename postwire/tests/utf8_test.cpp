// UTF-8: where a character ends, and which byte sequences are none.
#include "utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace postwire;

TEST(Utf8CharacterLength, WellFormedAndNot)
{
    struct Case {
        // Names the row in a failure message, since many of the byte sequences do not print.
        const char* what;
        // Built from a literal, so it ends at the first NUL; a row for U+0000 would need an
        // explicit size.
        std::string bytes;
        std::size_t length;
    };
    // Neighbours across a limit are paired: ed 9f bf is U+D7FF and gives 3, while ed a0 80 is the
    // first surrogate and gives 0.
    const Case cases[] = {
        {"ASCII", "a", 1},
        {"U+007F", "\x7f", 1},
        {"U+0080", "\xc2\x80", 2},
        {"U+07FF", "\xdf\xbf", 2},
        {"U+0800", "\xe0\xa0\x80", 3},
        {"U+D7FF", "\xed\x9f\xbf", 3},
        {"U+E000", "\xee\x80\x80", 3},
        {"U+FFFF", "\xef\xbf\xbf", 3},
        {"U+10000", "\xf0\x90\x80\x80", 4},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", 4},
        {"only the first character counts", "\xc3\xa9x", 2},
        {"a stray continuation byte", "\x80", 0},
        {"overlong, two bytes", "\xc0\xaf", 0},
        {"overlong, two bytes with C1", "\xc1\xbf", 0},
        {"overlong, three bytes", "\xe0\x9f\xbf", 0},
        {"overlong, four bytes", "\xf0\x8f\xbf\xbf", 0},
        {"a surrogate, first", "\xed\xa0\x80", 0},
        {"a surrogate, last", "\xed\xbf\xbf", 0},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", 0},
        {"a lead byte above F4", "\xf5\x80\x80\x80", 0},
        {"FF", "\xff", 0},
        {"cut short by the end", "\xe5\xb1", 0},
        {"cut short by ASCII", "\xe5\xb1x", 0},
        {"a continuation byte that is not one", "\xc3\xc3", 0},
        {"nothing", "", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_character_length(c.bytes.data(), c.bytes.size()), c.length) << c.what;
        // The lead byte alone can't show a later fault: for e5 b1 it promises 3 while the whole
        // sequence gives 0. The two functions therefore agree only on well-formed rows.
        if (!c.bytes.empty() && c.length > 0) {
            EXPECT_EQ(utf8_lead_length(static_cast<unsigned char>(c.bytes[0])), c.length) << c.what;
        }
    }
    // The ends of the continuation range, then the bytes just outside the leads c2 to f4. They are
    // held as int so that a failure prints a number.
    for (const int lead : {0x80, 0xbf, 0xc0, 0xc1, 0xf5, 0xff})
        EXPECT_EQ(utf8_lead_length(static_cast<unsigned char>(lead)), 0U) << lead;
}

}  // namespace
