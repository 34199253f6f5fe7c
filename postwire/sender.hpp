// The poster's identity on the wire: the local host's name, the generated
// Path and From lines, and the signature block.
#pragma once

#include <pwd.h>

#include <cstddef>
#include <cstdio>

namespace postwire {

// Room for the local host's name: 255 characters and the terminating NUL.
inline constexpr std::size_t local_host_size = 256;
extern char local_host[local_host_size];

// At most this many signature lines are posted.
inline constexpr int signature_max_lines = 4;

// Kinds of generated header lines.
enum sender_header_kind : int {
    sender_from_line = 1,
    sender_path_line = 2,
};

// Fills local_host: the resolver's official name of this host, else the
// name that gethostname gives.
void local_host_name();

// Writes the full name for a From line: NAME when set, else the comment
// field up to its first comma; every "&" stands for the login name with a
// capital first letter.
void write_full_name(FILE* out, const passwd& user);

// Writes the generated header line of `kind` for `user` onto `out`.
void write_sender_header_to(FILE* out, int kind, const passwd& user);

// Writes the Originator line for `login` onto `out`.
void write_originator_line(FILE* out, const char* login);

// In every generated line a control character of the login name, the host
// name or the full name goes out as a blank.

// Writes the generated header line of `kind` onto server_out, for the real
// user id's password entry (nothing when it has none).
void write_sender_header(int kind);

// Builds the signature file's path from `dir` (DOTDIR or the home folder;
// a leading "~" stands for `home`) into `path`. False when it does not fit.
bool signature_path(char* path, std::size_t size, const char* dir, const char* home);

// Appends the separator and up to signature_max_lines lines of `file` to
// `out`; nothing when the file can't be opened, and only a warning when it
// is not a regular file.
void write_signature(FILE* out, const char* file);

// Appends the real user's .signature to the article on server_out.
void add_signature();

}  // namespace postwire
