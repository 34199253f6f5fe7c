// Text from outside (names from the resolver) made safe for a terminal.
#pragma once

#include <cstddef>
#include <cstdio>

namespace hopscan6 {

// The length of the well-formed UTF-8 sequence at s (at most n bytes),
// 0 if none starts there.
std::size_t utf8_sequence(const unsigned char* s, std::size_t n);
// Writes text with every control character (C0, DEL and C1) and every byte
// that is not part of well-formed UTF-8 as a backslash and three octal
// digits; everything else as it is.
void print_visible(std::FILE* f, const char* text);

}  // namespace hopscan6
