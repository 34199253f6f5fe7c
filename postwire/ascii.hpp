// ASCII case folding, the same in every locale the process may run in:
// header names and host names are compared by it.
#pragma once

namespace postwire {

// An ASCII capital letter as its small letter; every other byte unchanged.
inline char fold_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace postwire
