// UTF-8 as the user's text is written in it: where one character ends, and
// whether a byte sequence is one at all.
#pragma once

#include <array>
#include <cstddef>

namespace postwire {

// Bytes below this are ASCII, each a character of its own.
inline constexpr unsigned char utf8_ascii_end = 0x80;

namespace utf8_detail {

// The well-formed sequences, by their first byte: how many bytes they
// have, and the range of their second byte (narrower than the others'
// where that keeps out overlong forms, surrogates and code points beyond
// U+10FFFF). Every later byte lies in continuation_first..continuation_last.
struct lead_bytes {
    unsigned char first, last;
    std::size_t length;
    unsigned char second_first, second_last;
};
inline constexpr unsigned char continuation_first = 0x80;
inline constexpr unsigned char continuation_last = 0xbf;
inline constexpr std::array<lead_bytes, 8> leads{{
    {0xc2, 0xdf, 2, 0x80, 0xbf},
    {0xe0, 0xe0, 3, 0xa0, 0xbf},
    {0xe1, 0xec, 3, 0x80, 0xbf},
    {0xed, 0xed, 3, 0x80, 0x9f},
    {0xee, 0xef, 3, 0x80, 0xbf},
    {0xf0, 0xf0, 4, 0x90, 0xbf},
    {0xf1, 0xf3, 4, 0x80, 0xbf},
    {0xf4, 0xf4, 4, 0x80, 0x8f},
}};

}  // namespace utf8_detail

// How many bytes the character that begins with `lead` has, if it is
// well-formed: 1 for ASCII, 0 for a byte that begins no character.
inline std::size_t utf8_lead_length(unsigned char lead)
{
    using namespace utf8_detail;
    if (lead < utf8_ascii_end)
        return 1;
    for (const lead_bytes& form : leads)
        if (lead >= form.first && lead <= form.last)
            return form.length;
    return 0;
}

// The bytes of the one UTF-8 character that begins at `text`, of the
// `available` bytes there; 0 when they begin no well-formed character (a
// stray continuation byte, a sequence cut short, an overlong form, a
// surrogate, a code point beyond U+10FFFF).
inline std::size_t utf8_character_length(const char* text, std::size_t available)
{
    using namespace utf8_detail;
    if (available == 0)
        return 0;
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < utf8_ascii_end)
        return 1;
    for (const lead_bytes& form : leads) {
        if (lead < form.first || lead > form.last)
            continue;
        if (available < form.length)
            return 0;
        for (std::size_t i = 1; i < form.length; ++i) {
            const auto byte = static_cast<unsigned char>(text[i]);
            const unsigned char low = i == 1 ? form.second_first : continuation_first;
            const unsigned char high = i == 1 ? form.second_last : continuation_last;
            if (byte < low || byte > high)
                return 0;
        }
        return form.length;
    }
    return 0;
}

}  // namespace postwire
