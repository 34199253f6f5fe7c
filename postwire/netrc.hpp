// The login for a news server that asks for one, from the user's ~/.netrc.
#pragma once

#include <array>
#include <cstddef>

namespace postwire {

// Room for a login name or a password: 255 characters and the NUL.
inline constexpr std::size_t credential_size = 256;

struct credentials {
    std::array<char, credential_size> login{};
    std::array<char, credential_size> password{};
};

enum class netrc_result {
    found,    // `found` holds a login and a password for the server
    none,     // no file, or no entry with both for the server
    refused,  // the file may not be used (the reason has been printed)
};

// The first entry of the .netrc file `path` that is for `machine` (a
// "machine" entry with that name, ignoring case, or a "default" entry).
// A value in double quotes may hold blanks, and \" and \\ for a quote and
// a backslash. A "#" that begins a line (after blanks) starts a comment, and a macro
// definition ends at a line that is empty or holds only a CR. A file that
// is not a regular file, that its group or others may read or change, or
// that belongs to another user than the real user id, is refused with a
// message naming it, and nothing is taken from it.
netrc_result find_credentials(const char* path, const char* machine, credentials& found);

// Overwrites the password, so that no copy of it outlives its use.
void forget(credentials& used);

}  // namespace postwire
