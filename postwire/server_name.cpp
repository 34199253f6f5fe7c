#include "server_name.hpp"

#include "file_stream.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace postwire {

namespace {

// Reads up to the end of the current line in `file`.
void skip_line(FILE* file)
{
    int c = 0;
    while ((c = std::getc(file)) != EOF && c != '\n') {
    }
}

}  // namespace

const char* lookup_server_name(const char* file, server_name_buffer& buffer)
{
    char* const name = buffer.data();
    if (const char* env = std::getenv("NNTPSERVER"); env != nullptr) {
        if (std::strlen(env) >= buffer.size())
            return nullptr;
        std::snprintf(name, buffer.size(), "%s", env);
        return name;
    }
    if (file == nullptr)
        return nullptr;
    const file_stream in(std::fopen(file, "r"));
    if (!in.is_open())
        return nullptr;
    const int size = static_cast<int>(buffer.size());
    while (std::fgets(name, size, in.get()) != nullptr) {
        char* const newline = std::strchr(name, '\n');
        if (name[0] == '\n' || name[0] == '#') {
            // A comment longer than the buffer is skipped whole, not taken up
            // again in the middle as a name.
            if (newline == nullptr)
                skip_line(in.get());
            continue;
        }
        if (newline == nullptr) {
            // A name of exactly 255 characters leaves only its line feed unread;
            // anything longer is refused rather than used cut.
            const int next = std::getc(in.get());
            if (next != '\n' && next != EOF)
                return nullptr;
        }
        if (newline != nullptr)
            *newline = '\0';
        return name;
    }
    return nullptr;
}

}  // namespace postwire
