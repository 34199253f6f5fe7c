// The signature block appended to every article: up to four lines of the
// user's .signature behind a "-- " line.
#pragma once

#include <cstddef>
#include <cstdio>

namespace postwire {

// At most this many signature lines are posted.
inline constexpr int signature_max_lines = 4;

// Builds the signature file's path from `dir` (DOTDIR or the home folder;
// a leading "~" stands for `home`) into `path`. False when it does not fit.
bool signature_path(char* path, std::size_t size, const char* dir, const char* home);

// Appends the separator and up to signature_max_lines lines of `file` to
// `out`; nothing when the file can't be opened, and only a warning when it
// is not a regular file.
void write_signature(FILE* out, const char* file);

// Appends the real user's .signature to the article on `out`.
void add_signature(FILE* out);

}  // namespace postwire
