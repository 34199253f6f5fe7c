/*
 * Splits a news server setting into security form, host and port, working from left to right on a
 * single pointer. The scheme sets the form and its default port, the host is copied out, and the
 * port step may then override that default. Text without a scheme skips all checks. On a failure
 * the output may be partly filled, so the result must be looked at first.
 */
#include "server_url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

namespace postwire {

namespace {

constexpr char nntp_scheme[] = "nntp://";
constexpr char nntps_scheme[] = "nntps://";
constexpr unsigned long largest_port = 65535;
constexpr int decimal_base = 10;

// Only `text` is folded, so `prefix` must be in lower case. A shorter text fails at its NUL,
// before anything beyond it is read.
bool starts_with_folded(const char* text, const char* prefix)
{
    for (; *prefix != '\0'; ++text, ++prefix) {
        char c = *text;
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != *prefix)
            return false;
    }
    return true;
}

// The bytes of a host name (RFC 1123 letters, digits, "-" and "."; "_"
// as some resolvers allow it).
bool host_byte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// ":PORT" and an optional "/" to the end, or nothing.
url_result take_port(const char* p, std::uint16_t& port)
{
    if (*p == ':') {
        ++p;
        unsigned long value = 0;
        const char* digits = p;
        // Six digits at most keep the value from overflowing; a seventh is caught below. So
        // "000119" gives 119, while "0000119" is a bad port.
        while (*p >= '0' && *p <= '9' && p - digits < 6) {
            value = value * decimal_base + static_cast<unsigned long>(*p - '0');
            ++p;
        }
        if (p == digits || (*p >= '0' && *p <= '9') || value == 0 || value > largest_port)
            return url_result::bad_port;
        port = static_cast<std::uint16_t>(value);
    }
    if (*p == '/')
        ++p;
    return *p == '\0' ? url_result::ok : url_result::trailing_text;
}

}  // namespace

url_result parse_server_url(const char* text, server_address& out)
{
    out = server_address{};
    const char* p = text;
    if (starts_with_folded(text, nntps_scheme)) {
        out.form = server_form::tls;
        out.port = nntps_port;
        p += sizeof nntps_scheme - 1;
    } else if (starts_with_folded(text, nntp_scheme)) {
        out.form = server_form::starttls;
        out.port = nntp_port;
        p += sizeof nntp_scheme - 1;
    } else {
        // The port stays 0 and `host_is_address` false here, even when the text is a numeric
        // address.
        std::snprintf(out.host.data(), out.host.size(), "%s", text);
        return url_result::ok;
    }

    const char* host = p;
    std::size_t length = 0;
    if (*p == '[') {
        const char* close = std::strchr(p, ']');
        if (close == nullptr)
            return url_result::bad_host;
        host = p + 1;
        length = static_cast<std::size_t>(close - host);
        p = close + 1;
        if (length == 0)
            return url_result::no_host;
        // Copied before the check because inet_pton needs a terminated string without the
        // brackets. It fits because `text` is at most 255 bytes.
        std::memcpy(out.host.data(), host, length);
        out.host[length] = '\0';
        in6_addr address{};
        if (inet_pton(AF_INET6, out.host.data(), &address) != 1)
            return url_result::bad_address;
        out.host_is_address = true;
    } else {
        while (host_byte(*p))
            ++p;
        length = static_cast<std::size_t>(p - host);
        if (*p != '\0' && *p != ':' && *p != '/')
            return url_result::bad_host;
        if (length == 0)
            return url_result::no_host;
        std::memcpy(out.host.data(), host, length);
        out.host[length] = '\0';
        in_addr address{};
        // A failed conversion is no error here: the host is then simply a name.
        out.host_is_address = inet_pton(AF_INET, out.host.data(), &address) == 1;
    }
    return take_port(p, out.port);
}

const char* url_problem(url_result result)
{
    switch (result) {
    case url_result::ok:
        return "it is a news server's name";
    case url_result::no_host:
        return "it names no host";
    case url_result::bad_host:
        return "its host is neither a name nor an address in brackets";
    case url_result::bad_address:
        return "what stands in brackets is no IPv6 address";
    case url_result::bad_port:
        return "its port is not a number from 1 to 65535";
    case url_result::trailing_text:
        return "there is more after the host and port than a \"/\"";
    }
    // Reached only by a value outside the enumerators.
    return "";
}

}  // namespace postwire
