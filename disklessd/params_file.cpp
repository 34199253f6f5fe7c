#include "params_file.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "descriptor.hpp"
#include "settings.hpp"
#include "trace.hpp"

namespace disklessd {

bool copy_cut(std::span<char> dest, const char* text)
{
    if (dest.empty()) {
        return text[0] == '\0';
    }
    std::size_t n = std::strlen(text);
    bool whole = n <= dest.size() - 1;
    if (!whole) {
        n = dest.size() - 1;
    }
    std::memcpy(dest.data(), text, n);
    dest[n] = '\0';
    return whole;
}

namespace {

// The next character; a carriage return right before a line feed is read
// with it as the line end, so that CR LF lines read as LF lines.
int next_char(std::FILE* file)
{
    int c = getc_unlocked(file);
    if (c != '\r') {
        return c;
    }
    int next = getc_unlocked(file);
    if (next == '\n') {
        return next;
    }
    if (next != EOF) {
        ungetc(next, file);
    }
    return c;
}

// Reads past the rest of a logical line that did not fit, continuation
// lines included. previous is the last character read of it.
void skip_rest_of_line(int previous, std::FILE* file)
{
    for (int c = next_char(file); c != EOF; c = next_char(file)) {
        if (c == '\n' && previous != '\\') {
            return;
        }
        previous = c;
    }
}

}  // namespace

line_status read_entry_line(std::span<char> buffer, std::FILE* file)
{
    if (buffer.empty()) {
        return line_status::end_of_file;
    }
    // The last place is for the terminating NUL.
    const std::size_t room = buffer.size() - 1;
    std::size_t pos = 0;
    std::size_t physical_start = 0;  // where the current physical line began
    int c = EOF;
    while ((c = next_char(file)) != EOF) {
        if (c == '\n' && pos > physical_start && buffer[pos - 1] == '\\') {
            --pos;  // backslash and line feed join this line to the next
            physical_start = pos;
            continue;
        }
        if (pos == room) {
            // Full. Only the line feed that ends the line may still come,
            // or a backslash and line feed that join the next line to it.
            if (c == '\n') {
                break;
            }
            int last = c;
            if (c == '\\') {
                last = next_char(file);
                if (last == '\n') {
                    physical_start = pos;
                    continue;
                }
            }
            buffer[0] = '\0';
            if (last != EOF) {
                skip_rest_of_line(last, file);
            }
            return line_status::overlong_line;
        }
        buffer[pos++] = static_cast<char>(c);
        if (c == '\n') {
            break;
        }
    }
    buffer[pos] = '\0';
    return pos > 0 ? line_status::entry_line : line_status::end_of_file;
}

namespace {

// A line's first token names the client when it is the client's official
// name, or resolves to it.
bool names_client(const char* token, const char* client)
{
    if (std::strcmp(token, client) == 0) {
        return true;
    }
    const hostent* entry = gethostbyname(token);
    return entry != nullptr && entry->h_name != nullptr && std::strcmp(entry->h_name, client) == 0;
}

}  // namespace

lookup_result find_client_entry(const char* client, const char* key, std::span<char> name,
                                std::span<char> value, std::FILE* file)
{
    std::array<char, entry_line_size> line{};
    for (line_status status = read_entry_line(line, file); status != line_status::end_of_file;
         status = read_entry_line(line, file)) {
        if (status == line_status::overlong_line || line[0] == '#') {
            continue;
        }
        std::array<char*, max_entry_tokens> tokens{};
        std::size_t count = 0;
        char* rest = nullptr;
        // All tokens are taken before any name is resolved: the resolver
        // must not come between the calls of the tokenizer.
        for (char* token = strtok_r(line.data(), token_separators, &rest); token != nullptr;
             token = strtok_r(nullptr, token_separators, &rest)) {
            if (token[0] == '#') {
                break;
            }
            if (count < max_entry_tokens) {
                tokens[count++] = token;
            }
        }
        if (count == 0 || !names_client(tokens[0], client)) {
            continue;
        }
        // A cut name would be another host's.
        if (!name.empty() && !copy_cut(name, tokens[0])) {
            copy_cut(name, "");
            return lookup_result::name_too_long;
        }
        if (key == nullptr) {
            return lookup_result::entry_found;
        }
        copy_cut(value, "");
        std::size_t key_length = std::strlen(key);
        for (std::size_t i = 1; i < count; ++i) {
            if (std::strncmp(tokens[i], key, key_length) == 0 && tokens[i][key_length] == '=') {
                // A cut value would name another path: no value at all.
                if (!copy_cut(value, tokens[i] + key_length + 1)) {
                    copy_cut(value, "");
                    return lookup_result::value_too_long;
                }
                break;
            }
        }
        return lookup_result::entry_found;
    }
    return lookup_result::no_entry;
}

namespace {

bool file_lost = false;

// Rewritten in place while being read, a file is read again this many
// times in all before the request is given up.
constexpr int read_attempts = 4;

// How long a file without a final line end must stay as it is before it is
// taken as written whole.
constexpr long unfinished_write_pause_ns = 20'000'000;

enum class read_status {
    whole,        // one version of the file, all of it
    not_regular,  // a device, a FIFO, a directory ...: never read
    failed,       // errno tells why
    kept_changing,
};

// The same version of the file: an in-place rewrite changes its size or
// its modification and change times, a replacement its inode.
bool same_version(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Whether text, a whole reading of the file, ends in the middle of a
// logical line: without a final line end, or with the backslash and line
// end that join the next line, which has not come.
bool ends_unfinished(const std::vector<char>& text)
{
    std::size_t size = text.size();
    if (size == 0) {
        return false;
    }
    if (text[size - 1] != '\n') {
        return true;
    }
    --size;
    if (size > 0 && text[size - 1] == '\r') {
        --size;
    }
    return size > 0 && text[size - 1] == '\\';
}

// Reads the whole file into text, from its start, as it stood at one
// moment: what fstat tells of it before and after the reading agrees, and
// the reading ended exactly at the size it gave.
read_status read_one_version(int fd, std::vector<char>& text)
{
    for (int attempt = 0; attempt < read_attempts; ++attempt) {
        struct stat before {};
        if (fstat(fd, &before) != 0) {
            return read_status::failed;
        }
        if (!S_ISREG(before.st_mode)) {
            return read_status::not_regular;
        }
        auto size = static_cast<std::size_t>(before.st_size);
        // One byte more than it holds, to see that it grew.
        try {
            text.resize(size + 1);
        } catch (const std::bad_alloc&) {
            errno = ENOMEM;
            return read_status::failed;
        }
        std::size_t got = 0;
        while (got < text.size()) {
            ssize_t n = pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return read_status::failed;
            }
            if (n == 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        struct stat after {};
        if (fstat(fd, &after) != 0) {
            return read_status::failed;
        }
        if (got != size || !same_version(before, after)) {
            continue;
        }
        text.resize(size);
        // A write that extends the file shows its bytes as it copies them,
        // under times it set when it began: a reader can meet it cut in a
        // line, with fstat unchanged around the reading. Files end with a
        // whole line, so one that does not is looked at again a moment later.
        if (ends_unfinished(text)) {
            const timespec pause{0, unfinished_write_pause_ns};
            nanosleep(&pause, nullptr);
            if (fstat(fd, &after) != 0) {
                return read_status::failed;
            }
            if (!same_version(before, after)) {
                continue;
            }
        }
        return read_status::whole;
    }
    return read_status::kept_changing;
}

// Scans text, one version of the file, for the client's entry.
lookup_result scan(const std::vector<char>& text, const char* client, const char* key,
                   std::span<char> name, std::span<char> value)
{
    if (text.empty()) {
        return lookup_result::no_entry;
    }
    // The stream only reads; its type has no const.
    std::FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (file == nullptr) {
        trace("", "cannot read %s: %s\n", daemon_settings.params_file, std::strerror(errno));
        return lookup_result::no_entry;
    }
    lookup_result found = find_client_entry(client, key, name, value, file);
    std::fclose(file);
    return found;
}

lookup_result lookup(const char* client, const char* key, std::span<char> name,
                     std::span<char> value)
{
    // Never waits in opening (a FIFO), never becomes the controlling
    // terminal (a terminal named as the file).
    descriptor file(
        open(daemon_settings.params_file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.is_open()) {
        // Pinned text: the man page and log watchers name it.
        std::fprintf(stderr, "No %s\n", daemon_settings.params_file);
        file_lost = true;
        return lookup_result::file_lost;
    }
    std::vector<char> text;
    read_status status = read_one_version(file.get(), text);
    int why = errno;
    if (!file.close()) {
        // Pinned text.
        std::fprintf(stderr, "Could not close %s\n", daemon_settings.params_file);
    }
    switch (status) {
    case read_status::whole:
        return scan(text, client, key, name, value);
    case read_status::not_regular:
        trace("", "%s is not a regular file\n", daemon_settings.params_file);
        break;
    case read_status::failed:
        trace("", "cannot read %s: %s\n", daemon_settings.params_file, std::strerror(why));
        break;
    case read_status::kept_changing:
        trace("", "%s changed while it was read\n", daemon_settings.params_file);
        break;
    }
    return lookup_result::no_entry;
}

}  // namespace

bool params_file_lost()
{
    return file_lost;
}

lookup_result lookup_client_name(const char* client, std::span<char> name)
{
    return lookup(client, nullptr, name, {});
}

lookup_result lookup_client_key(const char* client, const char* key, std::span<char> value)
{
    return lookup(client, key, {}, value);
}

}  // namespace disklessd
