#include "signature.hpp"

#include "article.hpp"
#include "descriptor.hpp"
#include "file_stream.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace postwire {

namespace {

// A signature line is read in pieces of at most 255 bytes.
constexpr std::size_t signature_line_size = 256;
constexpr const char signature_name[] = ".signature";

// Writes one text line of the article, dot-stuffed.
void write_text_line(FILE* out, const char* text)
{
    if (needs_dot_stuffing(text[0]))
        std::fputc(stuffing_dot, out);
    std::fprintf(out, "%s\r\n", text);
}

}  // namespace

bool signature_path(char* path, std::size_t size, const char* dir, const char* home)
{
    int length = 0;
    if (dir[0] == '~')
        length = std::snprintf(path, size, "%s%s/%s", home, dir + 1, signature_name);
    else
        length = std::snprintf(path, size, "%s/%s", dir, signature_name);
    return length >= 0 && static_cast<std::size_t>(length) < size;
}

void write_signature(FILE* out, const char* file)
{
    // Not blocking, and only a regular file: a FIFO or a device in its place
    // would hold the post up for ever.
    descriptor fd(open(file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.is_open())
        return;
    struct stat status {};
    if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        std::fprintf(stderr,
                     "postwire: %s is not a regular file; it was not posted as your signature.\n",
                     file);
        return;
    }
    const file_stream in(fdopen(fd.get(), "r"));
    if (!in.is_open())
        return;
    fd.release();  // the stream closes it now
    std::fputs("-- \r\n", out);
    std::array<char, signature_line_size> line{};
    int reads = 0;
    while (std::fgets(line.data(), static_cast<int>(line.size()), in.get()) != nullptr) {
        if (++reads > signature_max_lines) {
            // These two lines are the words users and scripts have always
            // seen; they stay as they are.
            std::fprintf(stderr, "Warning: .signature files should be no longer than %d lines.\n",
                         signature_max_lines);
            std::fprintf(stderr, "(Only %d lines of your .signature were posted.)\n",
                         signature_max_lines);
            break;
        }
        if (char* newline = std::strchr(line.data(), '\n'); newline != nullptr) {
            // A CR before the line feed belongs to the line end.
            if (newline != line.data() && newline[-1] == '\r')
                --newline;
            *newline = '\0';
        }
        write_text_line(out, line.data());
    }
}

void add_signature(FILE* out)
{
    const passwd* user = getpwuid(getuid());
    if (user == nullptr)
        return;
    const char* home = user->pw_dir != nullptr ? user->pw_dir : "";
    const char* dir = std::getenv("DOTDIR");
    if (dir == nullptr)
        dir = home;
    // Any path the system could open fits; a longer one can't name the file.
    std::array<char, PATH_MAX> path{};
    if (!signature_path(path.data(), path.size(), dir, home))
        return;
    write_signature(out, path.data());
}

}  // namespace postwire
