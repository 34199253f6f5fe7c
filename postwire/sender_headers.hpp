// The poster's identity in the header lines that postwire adds: the local
// host's name, and the Path, From and Originator lines.
#pragma once

#include <pwd.h>

#include <array>
#include <cstddef>
#include <cstdio>

namespace postwire {

// Room for the local host's name: 255 characters and the terminating NUL.
inline constexpr std::size_t local_host_size = 256;
using local_host_buffer = std::array<char, local_host_size>;

// Kinds of generated header lines.
enum class sender_line {
    from = 1,
    path = 2,
};

// Fills `host`: the resolver's official name of this host, else the name
// that gethostname gives.
void local_host_name(local_host_buffer& host);

// Writes the full name for the comment of a From line, which begins at
// `column` of its line: NAME when set, else the comment field up to its
// first comma; every "&" stands for the login name with a capital first
// letter. A name in UTF-8 that is not all ASCII goes out as encoded words
// (RFC 2047), folded before the line would pass 78 characters; any other
// name as it stands, a parenthesis or backslash as a quoted pair, and a
// byte above 127 (no UTF-8 then) as "?".
void write_full_name(FILE* out, const passwd& user, std::size_t column);

// Writes the generated header line of `kind` for `user` on the local host
// `host` onto `out`.
void write_sender_header_to(FILE* out, sender_line kind, const passwd& user, const char* host);

// Writes the Originator line for `login` on `host` onto `out`.
void write_originator_line(FILE* out, const char* login, const char* host);

// In every generated line a control character of the login name, the host
// name or the full name goes out as a blank.

// Writes the generated header line of `kind` onto `out`, for the real
// user id's password entry (nothing when it has none).
void write_sender_header(FILE* out, sender_line kind, const char* host);

}  // namespace postwire
