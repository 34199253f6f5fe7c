// Sending the article: its lines read from the input in large blocks, the
// header part completed, every line dot-stuffed and ended with CR LF.
#pragma once

#include "header_part.hpp"

#include <array>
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
enum class body_scan {
    vector,
    plain,
};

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
using article_writer = bool (*)(void* context, const char* data, std::size_t size);

// Writes the lines added at the end of the header part, told whether the
// article had a Path line and a From line of its own; false as for the
// article_writer. Everything before them has been written.
using header_end_writer = bool (*)(void* context, bool path_seen, bool from_seen);

// The two writers, each given `context`.
struct article_output {
    article_writer write = nullptr;
    header_end_writer end_header = nullptr;
    void* context = nullptr;
};

// How the rest of the current line goes out.
enum class line_mode {
    judge,  // a header-part line, gathered until it can be judged
    send,   // written as it arrives
    drop,   // left out
};

// What goes out is gathered and handed on in writes of about
// article_write_size to a few times that: large enough for few system
// calls, small enough that the socket's receiver takes each while the next
// is made (a write of the whole read block held the socket longer and
// measured slower).
inline constexpr std::size_t article_write_size = 128 * 1024;
inline constexpr std::size_t article_gathered_size = 2 * article_write_size + 64;

// The sender's state for one article. The article's header lines are
// judged in place, without a copy of the article.
struct article_sender {
    body_scan scan = body_scan::vector;
    header_part header;
    // The next byte begins a line.
    bool line_start = true;
    line_mode mode = line_mode::judge;
    // A CR ended the last block inside a line that is being sent: it is line
    // end if a line feed follows, else part of the line.
    bool held_cr = false;
    // The start of a header-part line, NUL-terminated for judging.
    std::array<char, header_judge_size + 1> start{};
    std::size_t start_length = 0;
    article_output output;
    // A write failed: nothing more is written or read.
    bool write_failed = false;
    // A header-part line piece ended in a CR: a fault unless the line feed
    // follows at once.
    bool cr_pending = false;
    // A header-part line holds a fault: nothing more is written or read.
    bool refused = false;
    // Where the header part's notes go (the lines it drops, the fault it
    // refuses); null for standard error. (Not stderr itself: the record
    // then needs no initialising at run time.)
    FILE* notes = nullptr;
    std::array<char, article_gathered_size> gathered{};
    std::size_t gathered_length = 0;
};

enum class send_result {
    done,          // the input's end was reached and every byte written
    read_failed,   // the input could not be read (errno says why)
    write_failed,  // a write failed (the writer has said why)
    refused,       // a header-part line holds a CR inside it or a NUL (said on
                   // `notes`): the article must not be finished
};

// Reads the article from descriptor `in` through `block` to its end and
// writes it through `output`, without the end-of-article line, its body
// scanned as `state.scan` says. Every line goes out whole, whatever its
// length; a CR before a line feed belongs to the line end. The end of the
// input ends a header part that has had a header, as an empty line does.
send_result send_article(article_sender& state, int in, std::span<char> block,
                         const article_output& output);

}  // namespace postwire
