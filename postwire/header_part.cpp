#include "header_part.hpp"

#include "utf8.hpp"

#include <cstring>

namespace postwire {

namespace {

// The two header lines whose presence the header part notes, told by the
// first characters of the line: the name and its colon.
constexpr char from_name[] = "From:";
constexpr char path_name[] = "Path:";
constexpr std::size_t header_name_length = sizeof from_name - 1;
static_assert(sizeof path_name - 1 == header_name_length);

// isalpha in the C locale, whatever locale the process runs in.
bool is_ascii_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool header_prefix_equal(const char* line, const char* name, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (fold_lower(line[i]) != fold_lower(name[i]))
            return false;
        if (line[i] == '\0')
            return true;  // both ended here
    }
    return true;
}

bool looks_like_header(const char* line)
{
    if (line[0] == ' ' || line[0] == '\t')
        return true;
    if (!is_ascii_letter(line[0]))
        return false;
    const char* colon = std::strchr(line, ':');
    if (colon == nullptr)
        return false;
    const char* blank = std::strchr(line, ' ');
    if (blank == colon + 1)
        return true;
    // A tab after the colon separates the value as a blank does.
    return colon[1] == '\t' && (blank == nullptr || blank > colon);
}

header_verdict judge_header_line(header_part& part, const char* line, std::size_t length)
{
    if (header_prefix_equal(line, from_name, header_name_length))
        part.header_seen = part.from_seen = true;
    if (header_prefix_equal(line, path_name, header_name_length))
        part.header_seen = part.path_seen = true;
    if (length == 0) {
        // Empty lines before the first header are dropped; the first one
        // after a header ends the header part.
        if (!part.header_seen)
            return header_verdict::drop;
        part.in_header = false;
        return header_verdict::end_of_header;
    }
    if (!looks_like_header(line))
        return header_verdict::drop;
    part.header_seen = true;
    return header_verdict::send;
}

header_fault find_header_fault(const char* bytes, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i) {
        if (bytes[i] == '\r')
            return header_fault::bare_cr;
        if (bytes[i] == '\0')
            return header_fault::nul;
    }
    return header_fault::none;
}

void report_dropped_line(FILE* out, std::size_t number, const char* text, std::size_t length)
{
    // Enough of the line to know it by, each byte of it shown as it is only
    // where it can't drive the user's terminal.
    constexpr std::size_t shown_characters = 80;
    constexpr unsigned char delete_character = 0x7f;
    // U+0080 to U+009F, in UTF-8 C2 80 to C2 9F: control characters too.
    constexpr unsigned char c1_lead = 0xc2;
    constexpr unsigned char c1_last = 0x9f;
    std::fprintf(
        out,
        "postwire: line %zu of the header part is not a header line and is not sent: ", number);
    std::size_t at = 0;
    for (std::size_t shown = 0; shown < shown_characters && at < length; ++shown) {
        const auto byte = static_cast<unsigned char>(text[at]);
        std::size_t size = utf8_character_length(text + at, length - at);
        if (size == 2 && byte == c1_lead && static_cast<unsigned char>(text[at + 1]) <= c1_last)
            size = 0;
        if (size == 0 || byte < ' ' || byte == delete_character) {
            std::fprintf(out, "\\%03o", byte);
            ++at;
            continue;
        }
        std::fwrite(text + at, 1, size, out);
        at += size;
    }
    std::fputc('\n', out);
}

void report_header_fault(FILE* out, std::size_t number, header_fault fault)
{
    const char* what = fault == header_fault::nul ? "a NUL byte" : "a CR that ends no line";
    std::fprintf(out,
                 "postwire: line %zu of the header part holds %s; the article is not posted.\n",
                 number, what);
}

}  // namespace postwire
