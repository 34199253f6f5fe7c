// How the news server is named: a bare name or address (the nntp service,
// in clear, as always), nntp://HOST[:PORT] (STARTTLS where the server
// offers it) or nntps://HOST[:PORT] (TLS from the first byte).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace postwire {

enum class server_form {
    bare,      // the name as given, the port of the nntp service, no TLS
    starttls,  // nntp://: CAPABILITIES, then STARTTLS where it is listed
    tls,       // nntps://: TLS from the first byte
};

// Default ports of the two forms that name one.
inline constexpr std::uint16_t nntp_port = 119;
inline constexpr std::uint16_t nntps_port = 563;

// Room for the host: 255 characters and the NUL.
inline constexpr std::size_t server_host_size = 256;

struct server_address {
    server_form form = server_form::bare;
    // The name, or the address without its brackets.
    std::array<char, server_host_size> host{};
    // The host is an IPv4 or IPv6 address: the certificate must name that
    // address, and no SNI is sent.
    bool host_is_address = false;
    // 0 for a bare name: the nntp service's port.
    std::uint16_t port = 0;
};

enum class url_result {
    ok,
    no_host,        // nothing between the "//" and the port or the end
    bad_host,       // a byte that no host name holds, or an unclosed "["
    bad_address,    // what stands in brackets is no IPv6 address
    bad_port,       // not a number from 1 to 65535
    trailing_text,  // more after the host and port than one "/"
};

// Reads the server's name `text` (NUL-terminated, at most
// server_host_size - 1 bytes) into `out`. Any text that starts with neither
// "nntp://" nor "nntps://" (in any case) is a bare name, taken whole.
url_result parse_server_url(const char* text, server_address& out);

// What is wrong, as the end of a sentence ("the port is not ...").
const char* url_problem(url_result result);

}  // namespace postwire
