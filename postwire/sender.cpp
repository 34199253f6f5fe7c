#include "sender.hpp"

#include "clientlib.hpp"

#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace postwire {

char local_host[local_host_size] = {};

namespace {

// A signature line is read in pieces of at most 255 bytes.
constexpr std::size_t signature_line_size = 256;
constexpr const char signature_name[] = ".signature";

// Copies the official name of `name`'s host entry into local_host.
void take_official_name(const char* name)
{
    const hostent* host = gethostbyname(name);
    if (host == nullptr || host->h_name == nullptr)
        return;
    std::array<char, local_host_size> official{};
    std::snprintf(official.data(), official.size(), "%s", host->h_name);
    std::memcpy(local_host, official.data(), official.size());
}

// A character of a generated header value: a control character (a CR or a
// line feed above all) would end the line and let what follows stand as a
// header of its own, or as a command to the server; it goes out as a blank.
void put_header_char(FILE* out, char c)
{
    const auto byte = static_cast<unsigned char>(c);
    std::fputc(byte < 0x20 || byte == 0x7f ? ' ' : c, out);
}

void put_header_text(FILE* out, const char* text)
{
    for (; *text != '\0'; ++text)
        put_header_char(out, *text);
}

// Writes one text line with NNTP dot-stuffing, so that it can't end the
// article early.
void write_text_line(FILE* out, const char* text)
{
    if (text[0] == '.')
        std::fputc('.', out);
    std::fprintf(out, "%s\r\n", text);
}

}  // namespace

void local_host_name()
{
    if (gethostname(local_host, sizeof local_host) != 0)
        local_host[0] = '\0';
    local_host[sizeof local_host - 1] = '\0';
    take_official_name(local_host);
    take_official_name(local_host);
}

void write_full_name(FILE* out, const passwd& user)
{
    const char* name = std::getenv("NAME");
    const char* end = nullptr;
    if (name == nullptr) {
        name = user.pw_gecos != nullptr ? user.pw_gecos : "";
        end = std::strchr(name, ',');
    }
    if (end == nullptr)
        end = name + std::strlen(name);
    const char* login = user.pw_name != nullptr ? user.pw_name : "";
    for (const char* p = name; p != end; ++p) {
        if (*p != '&') {
            put_header_char(out, *p);
            continue;
        }
        if (login[0] != '\0') {
            put_header_char(out,
                            static_cast<char>(std::toupper(static_cast<unsigned char>(login[0]))));
            put_header_text(out, login + 1);
        }
    }
}

void write_sender_header_to(FILE* out, int kind, const passwd& user)
{
    switch (kind) {
    case sender_from_line:
        std::fputs("From: ", out);
        put_header_text(out, user.pw_name);
        std::fputc('@', out);
        put_header_text(out, local_host);
        std::fputs(" (", out);
        write_full_name(out, user);
        std::fputs(")\r\n", out);
        break;
    case sender_path_line:
        std::fputs("Path: ", out);
        put_header_text(out, local_host);
        std::fputc('!', out);
        put_header_text(out, user.pw_name);
        std::fputs("\r\n", out);
        break;
    default:
        break;
    }
}

void write_originator_line(FILE* out, const char* login)
{
    std::fputs("Originator: ", out);
    put_header_text(out, login);
    std::fputc('@', out);
    put_header_text(out, local_host);
    std::fputs("\r\n", out);
}

void write_sender_header(int kind)
{
    const passwd* user = getpwuid(getuid());
    if (user == nullptr)
        return;
    write_sender_header_to(server_out, kind, *user);
}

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
    const int fd = open(file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        std::fprintf(stderr,
                     "Warning: %s is not a regular file; it was not posted as your signature.\n",
                     file);
        close(fd);
        return;
    }
    FILE* in = fdopen(fd, "r");
    if (in == nullptr) {
        close(fd);
        return;
    }
    std::fputs("-- \r\n", out);
    std::array<char, signature_line_size> line{};
    int reads = 0;
    while (std::fgets(line.data(), static_cast<int>(line.size()), in) != nullptr) {
        if (++reads > signature_max_lines) {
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
    std::fclose(in);
}

void add_signature()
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
    write_signature(server_out, path.data());
}

}  // namespace postwire
