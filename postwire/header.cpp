/*
 * Tells header lines from other text by ASCII rules alone, keeping no state and reading
 * NUL-terminated strings in place.
 */
#include "header.hpp"

#include <cstring>

namespace postwire {

namespace {

// isalpha in the C locale, whatever locale the process runs in.
bool is_ascii_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

char fold_lower(char c)
{
    if (c >= 'A' && c <= 'Z')
        return static_cast<char>(c - 'A' + 'a');
    return c;
}

bool header_prefix_equal(const char* line, const char* name, std::size_t n)
{
    // Stops at the first difference, so a short line is not overrun: "Fr" against "From:" fails at
    // index 2.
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
    // The colon is not null here, so a line without a blank, such as "Subject:", fails too.
    return blank == colon + 1;
}

}  // namespace postwire
