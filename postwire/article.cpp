#include "article.hpp"

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

namespace postwire {

namespace {

void write_out(article_sender& state, const char* data, std::size_t length)
{
    if (length > 0 && !state.write_failed && !state.refused &&
        !state.output.write(state.output.context, data, length))
        state.write_failed = true;
}

// Writes what has been gathered, and starts gathering afresh.
void write_gathered(article_sender& state)
{
    write_out(state, state.gathered.data(), state.gathered_length);
    state.gathered_length = 0;
}

void put_bytes(article_sender& state, const char* data, std::size_t length)
{
    if (length > state.gathered.size() - state.gathered_length) {
        write_gathered(state);
        if (length >= state.gathered.size()) {
            write_out(state, data, length);
            return;
        }
    }
    std::memcpy(state.gathered.data() + state.gathered_length, data, length);
    state.gathered_length += length;
}

void put_line_end(article_sender& state)
{
    put_bytes(state, "\r\n", 2);
}

// The first bytes of a line that is sent: its dot-stuffing.
void begin_sent_line(article_sender& state, char first)
{
    if (needs_dot_stuffing(first))
        put_bytes(state, &stuffing_dot, 1);
}

// The end of the header part: the generated lines, then the empty line
// that separates the body.
void end_header_part(article_sender& state)
{
    state.header.in_header = false;
    write_gathered(state);
    if (!state.write_failed &&
        !state.output.end_header(state.output.context, state.header.path_seen,
                                 state.header.from_seen))
        state.write_failed = true;
    put_line_end(state);
}

FILE* notes_of(const article_sender& state)
{
    return state.notes != nullptr ? state.notes : stderr;
}

// Names the dropped line once it has ended: a line that turns out to hold
// a fault is refused instead. Only the empty lines before the first
// header go unsaid: they are no header that the user would miss.
void note_dropped_line(article_sender& state)
{
    if (state.start_length > 0)
        report_dropped_line(notes_of(state), state.header.line_number, state.start.data(),
                            state.start_length);
}

// A header-part line that was gathered whole (or as far as it is judged),
// judged by its start, and sent, dropped or made the end of the header part.
void take_judged_line(article_sender& state, bool whole)
{
    const char* line = state.start.data();
    const std::size_t length = state.start_length;
    state.start[length] = '\0';
    switch (judge_header_line(state.header, line, length)) {
    case header_verdict::drop:
        state.mode = line_mode::drop;
        if (whole)
            note_dropped_line(state);
        return;
    case header_verdict::end_of_header:
        end_header_part(state);
        state.mode = line_mode::drop;
        return;
    case header_verdict::send:
        break;
    }
    begin_sent_line(state, line[0]);
    if (whole) {
        put_bytes(state, line, length);
        put_line_end(state);
        return;
    }
    // The line goes on beyond what was judged; a CR at the cut may be the
    // start of its line end.
    state.held_cr = line[length - 1] == '\r';
    put_bytes(state, line, state.held_cr ? length - 1 : length);
    state.mode = line_mode::send;
}

// Bytes [p, stop) of the current line, gathered for judging, sent or left
// out as the line's mode says; `ends` when a line feed follows them.
void send_line_piece(article_sender& state, const char* p, const char* stop, bool ends)
{
    std::size_t length = static_cast<std::size_t>(stop - p);
    if (length == 0 && !ends)
        return;
    switch (state.mode) {
    case line_mode::judge: {
        const std::size_t room = header_judge_size - state.start_length;
        const std::size_t fits = length < room ? length : room;
        std::memcpy(state.start.data() + state.start_length, p, fits);
        state.start_length += fits;
        if (fits < length || (!ends && state.start_length == header_judge_size)) {
            take_judged_line(state, false);
            send_line_piece(state, p + fits, stop, ends);
            return;
        }
        if (ends) {
            if (state.start_length > 0 && state.start[state.start_length - 1] == '\r')
                --state.start_length;
            take_judged_line(state, true);
        }
        return;
    }
    case line_mode::send:
        if (state.held_cr) {
            state.held_cr = false;
            if (length > 0 || !ends)
                put_bytes(state, "\r", 1);
        }
        if (length > 0 && stop[-1] == '\r') {
            --length;
            state.held_cr = !ends;
        }
        put_bytes(state, p, length);
        if (ends)
            put_line_end(state);
        return;
    case line_mode::drop:
        if (ends)
            note_dropped_line(state);
        return;
    }
}

// The line that the input ended in, without a line feed, is sent like any other.
void end_last_line(article_sender& state)
{
    if (state.line_start)
        return;
    switch (state.mode) {
    case line_mode::judge:
        take_judged_line(state, true);
        break;
    case line_mode::send:
        if (state.held_cr)
            put_bytes(state, "\r", 1);
        put_line_end(state);
        break;
    case line_mode::drop:
        note_dropped_line(state);
        break;
    }
    state.line_start = true;
}

// Copies the body's whole lines in [p, end) into the gathered output, each
// dot-stuffed and ended with CR LF; where the vector unit is there (and
// body_scan_mode asks for it), 16 bytes are scanned and copied at a time,
// in one pass. (Four vectors at a time measured slower: most lines are
// short.)
// The caller leaves room for twice the bytes and copy_slack: a byte gives
// at most two (a line feed CR LF, a leading dot two dots), and a copy may
// run up to 16 bytes beyond its line. Returns where the first line without
// a line feed begins; nothing of that line is kept.
constexpr std::size_t copy_slack = 32;
// The bytes of one vector of the vector unit.
constexpr std::ptrdiff_t vector_width = 16;

const char* copy_body_lines(article_sender& state, const char* p, const char* end)
{
    char* const base = state.gathered.data();
    char* out = base + state.gathered_length;
#if defined(__SSE2__)
    const bool vector = state.scan == body_scan::vector;
#endif
    while (p < end) {
        const char* const line = p;
        char* const line_out = out;
        if (needs_dot_stuffing(*p))
            *out++ = stuffing_dot;
        for (;;) {
#if defined(__SSE2__)
            if (vector && end - p >= vector_width) {
                const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
                const auto found = static_cast<unsigned>(
                    _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))));
                if (found == 0) {
                    p += vector_width;
                    out += vector_width;
                    continue;
                }
                const auto at = static_cast<unsigned>(std::countr_zero(found));
                p += at;
                out += at;
                break;
            }
#endif
            // The rest of the line, or of the bytes, without the vector unit.
            const auto* newline =
                static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (newline == nullptr) {
                state.gathered_length = static_cast<std::size_t>(line_out - base);
                return line;
            }
            const auto length = static_cast<std::size_t>(newline - p);
            std::memcpy(out, p, length);
            p += length;
            out += length;
            break;
        }
        // p is at the line feed. A CR before it was copied and serves as the
        // CR of the line end.
        if (p == line || p[-1] != '\r')
            *out++ = '\r';
        *out++ = '\n';
        ++p;
    }
    state.gathered_length = static_cast<std::size_t>(out - base);
    return p;
}

// The body's whole lines from `p` on, through the gathered output. Returns
// where the first line without a line feed in [p, end) begins, or the start
// of a line too long for the room, which the caller then streams.
const char* send_body_lines(article_sender& state, const char* p, const char* end)
{
    while (p < end) {
        auto room = state.gathered.size() - state.gathered_length;
        const auto rest = static_cast<std::size_t>(end - p);
        if (room < 2 * rest + copy_slack) {
            write_gathered(state);
            room = state.gathered.size();
        }
        const std::size_t span = rest < (room - copy_slack) / 2 ? rest : (room - copy_slack) / 2;
        const char* const next = copy_body_lines(state, p, p + span);
        if (next == p)
            return p;
        p = next;
    }
    return p;
}

// Ends the article at a fault of the header part: said, and nothing more
// of the article goes out.
void refuse_article(article_sender& state, header_fault fault)
{
    report_header_fault(notes_of(state), state.header.line_number, fault);
    state.refused = true;
}

// Looks at bytes [p, stop) of a header-part line, before anything is done
// with them, for a CR that is not the line's end and for a NUL; `ends`
// when a line feed follows them. False when the article is refused.
bool check_header_piece(article_sender& state, const char* p, const char* stop, bool ends)
{
    auto length = static_cast<std::size_t>(stop - p);
    if (state.cr_pending) {
        state.cr_pending = false;
        if (length > 0) {
            refuse_article(state, header_fault::bare_cr);
            return false;
        }
    }
    // A CR last in the piece ends the line if the line feed follows, here
    // or at the start of the next block.
    if (length > 0 && stop[-1] == '\r') {
        --length;
        state.cr_pending = !ends;
    }
    const header_fault fault = find_header_fault(p, length);
    if (fault == header_fault::none)
        return true;
    refuse_article(state, fault);
    return false;
}

// One block read from the input, [p, end), sent line by line: body lines
// through the fast copy, header-part lines and lines that run past the block piece by piece.
void send_block(article_sender& state, const char* p, const char* end)
{
    while (p < end) {
        if (state.line_start && !state.header.in_header) {
            p = send_body_lines(state, p, end);
            if (p == end)
                return;
        }
        if (state.line_start) {
            state.line_start = false;
            state.held_cr = false;
            state.start_length = 0;
            if (state.header.in_header) {
                ++state.header.line_number;
                state.mode = line_mode::judge;
            } else {
                state.mode = line_mode::send;
                begin_sent_line(state, *p);
            }
        }
        const auto* newline =
            static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char* const stop = newline != nullptr ? newline : end;
        if (state.header.in_header && !check_header_piece(state, p, stop, newline != nullptr))
            return;
        if (newline == nullptr) {
            send_line_piece(state, p, end, false);
            return;
        }
        send_line_piece(state, p, newline, true);
        state.line_start = true;
        p = newline + 1;
    }
}

}  // namespace

send_result send_article(article_sender& state, int in, std::span<char> block,
                         const article_output& output)
{
    state.header = header_part{};
    state.line_start = true;
    state.held_cr = false;
    state.start_length = 0;
    state.output = output;
    state.write_failed = false;
    state.cr_pending = false;
    state.refused = false;
    state.gathered_length = 0;
    for (;;) {
        const ssize_t got = read(in, block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            write_gathered(state);
            errno = error;
            return state.write_failed ? send_result::write_failed : send_result::read_failed;
        }
        if (got == 0)
            break;
        send_block(state, block.data(), block.data() + got);
        if (state.refused)
            return send_result::refused;
        if (state.write_failed)
            return send_result::write_failed;
    }
    // A CR that ends the input ends no line.
    if (state.cr_pending) {
        refuse_article(state, header_fault::bare_cr);
        return send_result::refused;
    }
    end_last_line(state);
    // The end of the input ends the header part too: an article without an
    // empty line still names its sender.
    if (state.header.in_header && state.header.header_seen)
        end_header_part(state);
    write_gathered(state);
    return state.write_failed ? send_result::write_failed : send_result::done;
}

}  // namespace postwire
