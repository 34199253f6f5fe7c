// Which news server to use: NNTPSERVER, else the server file.
#pragma once

#include <array>
#include <cstddef>

namespace postwire {

// Room for a server name: 255 characters and the terminating NUL.
inline constexpr std::size_t server_name_size = 256;
using server_name_buffer = std::array<char, server_name_size>;

// The news server's name, in `name`: NNTPSERVER when set (the empty string
// included), else the first line of `file` that is neither empty nor a
// comment. Null when there is none, and when the name would not fit
// server_name_size (it is never cut into another name).
const char* lookup_server_name(const char* file, server_name_buffer& name);

}  // namespace postwire
