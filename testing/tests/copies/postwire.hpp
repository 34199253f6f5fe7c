// postwire's copies, as the driver names them. postwire gives up no
// privilege: it never has any.
#pragma once

#include "descriptor.hpp"
#include "output.hpp"

#include <cstdio>
#include <cstdlib>

#define COPY_PRIVILEGE_DROP 0
#define COPY_STANDARD_STREAMS 1

namespace copy {

using postwire::descriptor;

inline void open_standard_descriptors()
{
    static_cast<void>(postwire::fill_standard_descriptors());
}

// As a refusal is written.
inline void print_line(const char* text)
{
    std::puts(text);
}

// As a failed run ends after its last words went to standard output; here
// the run itself went well.
[[noreturn]] inline void finish_output()
{
    std::exit(postwire::flush_output() ? 0 : 1);
}

}  // namespace copy
