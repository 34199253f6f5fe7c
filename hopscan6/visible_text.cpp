// Text from outside made safe for a terminal: a name in /etc/hosts or from
// any other source of the resolver may hold escape sequences that retitle
// a window or clear the screen, or bytes that a terminal reads as the
// start of one.
#include "visible_text.hpp"

#include <cstring>

#include "output.hpp"

namespace hopscan6 {

namespace {

constexpr unsigned char delete_character = 0x7f;
// U+0080 to U+009F, the C1 controls, are two bytes in UTF-8: 0xc2, then
// 0x80 to 0x9f. Some terminals act on them as they do on ESC.
constexpr unsigned char c1_lead = 0xc2;
constexpr unsigned char c1_last = 0x9f;

bool is_c1_control(const unsigned char* s)
{
    return s[0] == c1_lead && s[1] <= c1_last;
}

}  // namespace

std::size_t utf8_sequence(const unsigned char* s, std::size_t n)
{
    unsigned char c = s[0];
    std::size_t len;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0)
            low = 0xa0;  // no overlong forms
        if (c == 0xed)
            high = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0)
            low = 0x90;
        if (c == 0xf4)
            high = 0x8f;  // nothing beyond U+10FFFF
    } else {
        return 0;
    }
    if (n < len || s[1] < low || s[1] > high)
        return 0;
    for (std::size_t i = 2; i < len; ++i)
        if (s[i] < 0x80 || s[i] > 0xbf)
            return 0;
    return len;
}

void print_visible(std::FILE* f, const char* text)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    std::size_t n = std::strlen(text);
    for (std::size_t i = 0; i < n;) {
        unsigned char c = s[i];
        if (c >= 0x20 && c < delete_character) {
            std::size_t run = 1;
            while (i + run < n && s[i + run] >= 0x20 && s[i + run] < delete_character)
                ++run;
            print_to(f, "%.*s", static_cast<int>(run), text + i);
            i += run;
            continue;
        }
        std::size_t len = c >= 0x80 ? utf8_sequence(s + i, n - i) : 0;
        if (len == 0 || is_c1_control(s + i)) {
            // The byte alone, or both bytes of a C1 control.
            std::size_t shown = len == 0 ? 1 : len;
            for (std::size_t k = 0; k < shown; ++k)
                print_to(f, "\\%03o", s[i + k]);
            i += shown;
        } else {
            print_to(f, "%.*s", static_cast<int>(len), text + i);
            i += len;
        }
    }
}

}  // namespace hopscan6
