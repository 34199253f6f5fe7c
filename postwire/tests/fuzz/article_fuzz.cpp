// The article sender over an arbitrary article, read in blocks of any
// size. What goes on the wire must be a well-formed NNTP article: every
// line ends with CR LF, no line is a lone "." before the end line, and
// un-stuffing the body gives back the input's body lines. The whole wire
// is also checked against a plain model of the header rules (an article
// with a CR inside a header-part line, or a NUL there, is refused), and
// the body scan with the vector unit must give the same bytes as the plain
// scan.
#include "article.hpp"
#include "header_part.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

void check(bool holds)
{
    if (!holds)
        std::abort();
}

constexpr const char path_line[] = "Path: fuzz!pat";
constexpr const char from_line[] = "From: pat@fuzz (Pat)";
constexpr const char originator_line[] = "Originator: pat@fuzz";

// The sender's writers: what it wrote goes, in order, into the string that
// `context` points at.
bool write_down(void* context, const char* data, std::size_t size)
{
    static_cast<std::string*>(context)->append(data, size);
    return true;
}

bool generated_lines(void* context, bool path_seen, bool from_seen)
{
    std::string& written = *static_cast<std::string*>(context);
    if (!path_seen)
        written += std::string(path_line) + "\r\n";
    written += std::string(from_seen ? originator_line : from_line) + "\r\n";
    return true;
}

// The article's lines: a line feed ends one, a CR before it belongs to the
// line end, and the last line needs no line feed.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        const bool ended = end != std::string::npos;
        if (!ended)
            end = text.size();
        std::string line = text.substr(at, end - at);
        if (ended && !line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

struct model {
    std::vector<std::string> header;  // as sent, generated lines included
    std::vector<std::string> body;    // as in the input
    bool header_ended = false;
    bool refused = false;
};

// The generated lines and the empty line that end the header part.
void end_header(model& m, bool path_seen, bool from_seen)
{
    m.header_ended = true;
    if (!path_seen)
        m.header.push_back(path_line);
    m.header.push_back(from_seen ? originator_line : from_line);
}

model expected(const std::vector<std::string>& lines)
{
    model m;
    bool header_seen = false, from_seen = false, path_seen = false;
    for (const std::string& line : lines) {
        if (m.header_ended) {
            m.body.push_back(line);
            continue;
        }
        if (line.find('\r') != std::string::npos || line.find('\0') != std::string::npos) {
            m.refused = true;
            return m;
        }
        if (postwire::header_prefix_equal(line.c_str(), "From:", 5))
            header_seen = from_seen = true;
        if (postwire::header_prefix_equal(line.c_str(), "Path:", 5))
            header_seen = path_seen = true;
        if (line.empty()) {
            if (!header_seen)
                continue;
            end_header(m, path_seen, from_seen);
            continue;
        }
        if (postwire::looks_like_header(line.c_str())) {
            header_seen = true;
            m.header.push_back(line);
        }
    }
    // The end of the input ends a header part that has had a header.
    if (!m.header_ended && header_seen)
        end_header(m, path_seen, from_seen);
    return m;
}

// Where the sender's notes go: nowhere, the model checks the bytes.
FILE* no_notes()
{
    static FILE* const null = std::fopen("/dev/null", "w");
    return null;
}

// What the sender writes for the article in `fd`, and the end line; or
// "refused" alone.
std::string sent(int fd, std::vector<char>& block, postwire::body_scan scan)
{
    const auto sender = std::make_unique<postwire::article_sender>();
    sender->scan = scan;
    sender->notes = no_notes();
    std::string written;
    const postwire::send_result result =
        postwire::send_article(*sender, fd, block, {write_down, generated_lines, &written});
    if (result == postwire::send_result::refused)
        return "refused";
    check(result == postwire::send_result::done);
    written += ".\r\n";
    return written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The first byte picks the read block; lines stay within what a header
    // line is judged by, so that the model holds exactly.
    if (size < 1 || size > postwire::header_judge_size)
        return 0;
    const std::size_t blocks[] = {1, 2, 3, 7, 16, 64, 4096, postwire::article_block_size};
    std::vector<char> block(blocks[data[0] % 8]);
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const int fd = memfd_create("article", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    check(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
    lseek(fd, 0, SEEK_SET);

    const std::string wire = sent(fd, block, postwire::body_scan::vector);
    lseek(fd, 0, SEEK_SET);
    check(sent(fd, block, postwire::body_scan::plain) == wire);
    close(fd);
    const model m = expected(lines_of(text));
    check((wire == "refused") == m.refused);
    if (m.refused)
        return 0;

    // Every line ends with CR LF: no other line feed, and nothing after the last.
    check(wire.size() >= 3 && wire.compare(wire.size() - 2, 2, "\r\n") == 0);
    for (std::size_t i = 0; i < wire.size(); ++i)
        if (wire[i] == '\n')
            check(i > 0 && wire[i - 1] == '\r');
    std::vector<std::string> wire_lines;
    for (std::size_t at = 0; at < wire.size();) {
        const std::size_t end = wire.find("\r\n", at);
        wire_lines.push_back(wire.substr(at, end - at));
        at = end + 2;
    }
    // Only the end line is a lone ".".
    check(wire_lines.back() == ".");
    wire_lines.pop_back();
    for (const std::string& line : wire_lines)
        check(line != ".");

    // Un-stuffed, the wire gives back the header that the rules keep and
    // the input's body lines.
    std::vector<std::string> unstuffed;
    for (const std::string& line : wire_lines)
        unstuffed.push_back(line[0] == '.' ? line.substr(1) : line);
    std::size_t at = 0;
    for (const std::string& line : m.header)
        check(at < unstuffed.size() && unstuffed[at++] == line);
    if (m.header_ended)
        check(at < unstuffed.size() && unstuffed[at++].empty());
    check(unstuffed.size() - at == m.body.size());
    for (const std::string& line : m.body)
        check(unstuffed[at++] == line);
    return 0;
}
