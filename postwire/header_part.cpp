#include "header_part.hpp"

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
    return blank == colon + 1;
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

}  // namespace postwire
