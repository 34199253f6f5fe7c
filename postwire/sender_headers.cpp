#include "sender_headers.hpp"

#include "connection.hpp"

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

void local_host_name()
{
    if (gethostname(local_host, sizeof local_host) != 0)
        local_host[0] = '\0';
    local_host[sizeof local_host - 1] = '\0';
    take_official_name(local_host);
    // Twice on purpose: the name the first look-up settles on may itself be
    // an alias to another source that the resolver consults (a host file
    // gives the short name's entry, the DNS knows that name by a canonical
    // one), and the second look-up takes the name it is known by there.
    // Where the first answer is official already, the second changes
    // nothing.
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

void write_sender_header_to(FILE* out, sender_line kind, const passwd& user)
{
    switch (kind) {
    case sender_line::from:
        std::fputs("From: ", out);
        put_header_text(out, user.pw_name);
        std::fputc('@', out);
        put_header_text(out, local_host);
        std::fputs(" (", out);
        write_full_name(out, user);
        std::fputs(")\r\n", out);
        break;
    case sender_line::path:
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

void write_sender_header(sender_line kind)
{
    const passwd* user = getpwuid(getuid());
    if (user == nullptr)
        return;
    write_sender_header_to(server_out, kind, *user);
}

}  // namespace postwire
