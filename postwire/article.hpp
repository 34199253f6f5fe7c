// Sending the article: its lines read from the input in large blocks, the
// header part completed, every line dot-stuffed and ended with CR LF.
#pragma once

#include <cstddef>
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
enum class body_scan {
    vector,
    plain,
};
extern body_scan body_scan_mode;

// Dot-stuffing: a text line of the article (the signature's included) that
// begins with a "." goes out with another one before it, so that it can't
// be taken for the end-of-article line.
inline constexpr char stuffing_dot = '.';
inline bool needs_dot_stuffing(char first)
{
    return first == stuffing_dot;
}

// Where the article's bytes go: true when all `size` bytes of `data` were
// written, false when they could not be (the writer has said why).
using article_writer = bool (*)(const char* data, std::size_t size);

// Writes the lines added at the end of the header part, told whether the
// article had a Path line and a From line of its own; false as for the
// article_writer. Everything before them has been written.
using header_end_writer = bool (*)(bool path_seen, bool from_seen);

enum class send_result {
    done,          // the input's end was reached and every byte written
    read_failed,   // the input could not be read (errno says why)
    write_failed,  // a write failed (the writer has said why)
};

// Reads the article from descriptor `in` through `block` to its end and
// writes it through `write`, without the end-of-article line. Every line
// goes out whole, whatever its length; a CR before a line feed belongs to
// the line end.
send_result send_article(int in, std::span<char> block, article_writer write,
                         header_end_writer end_header);

}  // namespace postwire
