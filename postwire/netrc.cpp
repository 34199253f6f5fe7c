#include "netrc.hpp"

#include "ascii.hpp"
#include "descriptor.hpp"
#include "file_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace postwire {

namespace {

bool is_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool same_host(const char* a, const char* b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (fold_lower(*a) != fold_lower(*b))
            return false;
    return *a == *b;
}

// One token of the file: a word, or a text in double quotes, which may hold
// blanks, escaped quotes and backslashes, but not a CR or a line feed (it
// could not go on one command line). False at the end of the file. A token too long for `token`
// comes back marked as such and is never used.
struct token_reader {
    FILE* in;
    bool too_long = false;

    // Whether only blanks stand between the last line feed and the next byte.
    bool at_line_start = true;

    int get()
    {
        const int c = std::getc(in);
        if (c == '\n')
            at_line_start = true;
        return c;
    }

    // Skips blanks, line ends and comments: a "#" that begins a line (after
    // blanks) starts a comment to the end of that line.
    int skip_space()
    {
        for (;;) {
            const bool line_start = at_line_start;
            const int c = get();
            if (c == EOF)
                return EOF;
            if (is_space(c))
                continue;
            if (c == '#' && line_start) {
                int rest = 0;
                while ((rest = get()) != EOF && rest != '\n') {
                }
                continue;
            }
            at_line_start = false;
            return c;
        }
    }

    bool next(std::array<char, credential_size>& token)
    {
        int c = skip_space();
        if (c == EOF)
            return false;
        const bool quoted = c == '"';
        if (quoted)
            c = get();
        std::size_t length = 0;
        too_long = false;
        auto append = [&](int byte) {
            if (length + 1 < token.size())
                token[length++] = static_cast<char>(byte);
            else
                too_long = true;
        };
        for (; c != EOF; c = get()) {
            // In a quoted text \" is a quote and \\ a backslash; a backslash
            // before anything else stands for itself.
            if (quoted && c == '\\') {
                c = get();
                if (c == '"' || c == '\\') {
                    append(c);
                    continue;
                }
                append('\\');
                if (c == EOF)
                    break;
            }
            if (quoted ? (c == '"' || c == '\n' || c == '\r') : is_space(c))
                break;
            append(c);
        }
        if (c != '\n')
            at_line_start = false;
        token[length] = '\0';
        return true;
    }

    // A macro definition runs to the first empty line: one that holds
    // nothing, or only a CR (a file with CR LF lines).
    void skip_macro()
    {
        std::size_t line_length = 0;
        bool only_cr = true;
        int c = 0;
        // The rest of the macdef line itself is no line of the macro.
        if (!at_line_start) {
            while ((c = get()) != EOF && c != '\n') {
            }
        }
        while ((c = get()) != EOF) {
            if (c == '\n') {
                if (line_length == 0 || only_cr)
                    return;
                line_length = 0;
                only_cr = true;
                continue;
            }
            ++line_length;
            if (c != '\r')
                only_cr = false;
        }
    }
};

netrc_result read_entries(FILE* in, const char* path, const char* machine, credentials& found)
{
    token_reader reader{in};
    std::array<char, credential_size> token{};
    bool matching = false;
    bool have_login = false;
    bool have_password = false;
    bool unusable = false;
    auto finish = [&]() -> netrc_result {
        if (unusable) {
            std::fprintf(
                stderr, "postwire: %s: a login or password longer than %zu characters; not used.\n",
                path, credential_size - 1);
            return netrc_result::refused;
        }
        return have_login && have_password ? netrc_result::found : netrc_result::none;
    };
    while (reader.next(token)) {
        if (std::strcmp(token.data(), "machine") == 0 ||
            std::strcmp(token.data(), "default") == 0) {
            // The first entry for the server is the one: the next entry ends it.
            if (matching)
                return finish();
            if (token[0] == 'd') {
                matching = true;
            } else if (reader.next(token)) {
                matching = !reader.too_long && same_host(token.data(), machine);
            }
        } else if (std::strcmp(token.data(), "login") == 0 ||
                   std::strcmp(token.data(), "password") == 0) {
            const bool is_login = token[0] == 'l';
            auto& value = is_login ? found.login : found.password;
            if (!reader.next(value))
                break;
            if (!matching)
                continue;
            unusable = unusable || reader.too_long;
            (is_login ? have_login : have_password) = true;
        } else if (std::strcmp(token.data(), "account") == 0) {
            reader.next(token);
        } else if (std::strcmp(token.data(), "macdef") == 0) {
            reader.next(token);
            reader.skip_macro();
        }
    }
    if (matching)
        return finish();
    return netrc_result::none;
}

}  // namespace

netrc_result find_credentials(const char* path, const char* machine, credentials& found)
{
    forget(found);
    // Not blocking: a FIFO in its place must not hold the run up.
    descriptor fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.is_open())
        return netrc_result::none;
    struct stat status {};
    if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        std::fprintf(stderr, "postwire: %s is not a regular file; no login is taken from it.\n",
                     path);
        return netrc_result::refused;
    }
    if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        std::fprintf(
            stderr,
            "postwire: %s may be read by others than its owner; no login is taken from it.\n",
            path);
        return netrc_result::refused;
    }
    // Whoever may change the file may send the user's password anywhere.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        std::fprintf(
            stderr,
            "postwire: %s may be changed by others than its owner; no login is taken from it.\n",
            path);
        return netrc_result::refused;
    }
    if (status.st_uid != getuid()) {
        std::fprintf(stderr, "postwire: %s belongs to another user; no login is taken from it.\n",
                     path);
        return netrc_result::refused;
    }
    file_stream in(fdopen(fd.get(), "r"));
    if (!in.is_open())
        return netrc_result::none;
    fd.release();  // the stream closes it now
    // The stream reads through a buffer of ours, wiped after use, so that no
    // copy of the password stays behind in freed memory.
    static std::array<char, BUFSIZ> buffer;
    std::setvbuf(in.get(), buffer.data(), _IOFBF, buffer.size());
    const netrc_result result = read_entries(in.get(), path, machine, found);
    in.close();
    explicit_bzero(buffer.data(), buffer.size());
    if (result != netrc_result::found)
        forget(found);
    return result;
}

void forget(credentials& used)
{
    explicit_bzero(used.login.data(), used.login.size());
    explicit_bzero(used.password.data(), used.password.size());
}

}  // namespace postwire
