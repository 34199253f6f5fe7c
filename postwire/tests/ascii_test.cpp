// ASCII case folding: capitals only, whatever the byte.
#include "ascii.hpp"

#include <gtest/gtest.h>

namespace {

using postwire::fold_lower;

TEST(FoldLower, CapitalsOnly)
{
    struct Case {
        char in, out;
    };
    // '@' and '[' sit just outside 'A' to 'Z', so a range one too wide at either end fails here.
    const Case cases[] = {{'A', 'a'}, {'Z', 'z'}, {'M', 'm'}, {'a', 'a'}, {'z', 'z'},
                          {'@', '@'}, {'[', '['}, {'0', '0'}, {':', ':'}, {'\0', '\0'}};
    for (const auto& c : cases)
        EXPECT_EQ(fold_lower(c.in), c.out) << c.in;
    // The counter is an int, since an unsigned char would wrap before reaching 256.
    for (int b = 128; b < 256; ++b) {
        const char c = static_cast<char>(b);
        EXPECT_EQ(fold_lower(c), c) << b;
    }
}

}  // namespace
