// Sending the article: its lines read from the input in large blocks, the
// header part completed, every line dot-stuffed and ended with CR LF.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>

namespace postwire {

// The article is read in blocks of this size.
inline constexpr std::size_t article_block_size = 256 * 1024;
// A line of the header part is judged by at most its first this many bytes
// (all of any real header line); the rest of a longer one follows the verdict.
inline constexpr std::size_t header_judge_size = 64 * 1024;

// How body lines are scanned for their line feeds and copied: 16 bytes at
// a time with the vector unit (where the build has SSE2; elsewhere this
// is the same as plain), or with memchr and memcpy. Both give the same
// bytes on the wire; the tests run both and compare them.
enum class body_scan : int {
  vector,
  plain,
};
extern body_scan body_scan_mode;

// Writes the lines added at the end of the header part, told whether the
// article had a Path line and a From line of its own.
using header_end_writer = void (*)(FILE* out, bool path_seen, bool from_seen);

// Reads the article from descriptor `in` through `block` to its end and
// writes it onto `out`, without the end-of-article line. Every line goes
// out whole, whatever its length; a CR before a line feed belongs to the
// line end. 0 at the end of the input, -1 on a read error (errno says why).
int send_article(int in, std::span<char> block, FILE* out, header_end_writer end_header);

}  // namespace postwire
