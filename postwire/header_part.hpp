// The header part of an article: how its lines are recognised, and the
// machine that judges it line by line (what is sent, what is dropped, and
// where the header part ends).
#pragma once

#include "ascii.hpp"

#include <cstddef>
#include <cstdio>

namespace postwire {

// True when the first n characters of `line` and `name` agree after
// fold_lower, or when both end at the same place before n characters.
bool header_prefix_equal(const char* line, const char* name, std::size_t n);

// True for a continuation line (a blank or a tab first), and for a line
// that starts with a letter and whose first blank stands right after its
// first colon ("Name: value"), or whose first colon is followed by a tab
// with no blank before it ("Name:<tab>value").
bool looks_like_header(const char* line);

// The header part's flags, as the article's lines go through it.
struct header_part {
    bool in_header = true;
    bool header_seen = false;
    bool from_seen = false;
    bool path_seen = false;
    // The number of the line being judged, counted from 1 at the first
    // line of the input.
    std::size_t line_number = 0;
};

// What becomes of one line of the header part.
enum class header_verdict {
    send,           // a header or a continuation line: it goes out
    drop,           // anything else, and an empty line before any header
    end_of_header,  // the empty line after the headers: the generated lines
                    // and then the separator go out, and the body begins
};

// Judges one line of the header part, `length` bytes without its line end
// (and NUL-terminated there), and notes in `part` what it has seen. Only a
// line of no bytes is empty: one that begins with a NUL is not.
header_verdict judge_header_line(header_part& part, const char* line, std::size_t length);

// A byte that no line of the header part may hold: a reader would take
// what follows a CR inside the line for a header field of its own, and a
// NUL cuts the line short for many.
enum class header_fault {
    none,
    bare_cr,  // a CR that does not end the line
    nul,
};

// The first fault in `length` bytes of a header-part line, without the CR
// of its line end.
header_fault find_header_fault(const char* bytes, std::size_t length);

// Says on `out` that the line numbered `number` was dropped, with its
// start (`length` bytes of `text`): at most its first 80 characters, each
// control character, DEL and byte that is no UTF-8 as a backslash and
// three octal digits.
void report_dropped_line(FILE* out, std::size_t number, const char* text, std::size_t length);

// Says on `out` that the line numbered `number` holds `fault`, for which
// the article is not posted.
void report_header_fault(FILE* out, std::size_t number, header_fault fault);

}  // namespace postwire
