// Recognising the lines of an article's header part.
#pragma once

#include <cstddef>

namespace postwire {

// An ASCII capital letter as its small letter; every other byte unchanged.
char fold_lower(char c);

// True when the first n characters of `line` and `name` agree after
// fold_lower, or when both end at the same place before n characters.
bool header_prefix_equal(const char* line, const char* name, std::size_t n);

// True for a continuation line (a blank or a tab first), and for a line
// that starts with a letter and whose first blank stands right after its
// first colon ("Name: value").
bool looks_like_header(const char* line);

}  // namespace postwire
