#include "sender_headers.hpp"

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

namespace {

// Replaces the name in `name` by the official name of its host entry.
void take_official_name(local_host_buffer& name)
{
    const hostent* host = gethostbyname(name.data());
    if (host == nullptr || host->h_name == nullptr)
        return;
    local_host_buffer official{};
    std::snprintf(official.data(), official.size(), "%s", host->h_name);
    name = official;
}

// A character of a generated header value: a control character (a CR or a
// line feed above all) would end the line and let what follows stand as a
// header of its own, or as a command to the server; it goes out as a blank.
void put_header_char(FILE* out, char c)
{
    constexpr unsigned char delete_character = 0x7f;
    const auto byte = static_cast<unsigned char>(c);
    std::fputc(byte < ' ' || byte == delete_character ? ' ' : c, out);
}

void put_header_text(FILE* out, const char* text)
{
    for (; *text != '\0'; ++text)
        put_header_char(out, *text);
}

}  // namespace

void local_host_name(local_host_buffer& host)
{
    if (gethostname(host.data(), host.size()) != 0)
        host[0] = '\0';
    host[host.size() - 1] = '\0';
    take_official_name(host);
    // Twice on purpose: the name the first look-up settles on may itself be
    // an alias to another source that the resolver consults (a host file
    // gives the short name's entry, the DNS knows that name by a canonical
    // one), and the second look-up takes the name it is known by there.
    // Where the first answer is official already, the second changes
    // nothing.
    take_official_name(host);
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

void write_sender_header_to(FILE* out, sender_line kind, const passwd& user, const char* host)
{
    switch (kind) {
    case sender_line::from:
        std::fputs("From: ", out);
        put_header_text(out, user.pw_name);
        std::fputc('@', out);
        put_header_text(out, host);
        std::fputs(" (", out);
        write_full_name(out, user);
        std::fputs(")\r\n", out);
        break;
    case sender_line::path:
        std::fputs("Path: ", out);
        put_header_text(out, host);
        std::fputc('!', out);
        put_header_text(out, user.pw_name);
        std::fputs("\r\n", out);
        break;
    default:
        break;
    }
}

void write_originator_line(FILE* out, const char* login, const char* host)
{
    std::fputs("Originator: ", out);
    put_header_text(out, login);
    std::fputc('@', out);
    put_header_text(out, host);
    std::fputs("\r\n", out);
}

void write_sender_header(FILE* out, sender_line kind, const char* host)
{
    const passwd* user = getpwuid(getuid());
    if (user == nullptr)
        return;
    write_sender_header_to(out, kind, *user, host);
}

}  // namespace postwire
