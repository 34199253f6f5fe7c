// skewprobe's copies, as the driver names them.
#pragma once

#include "descriptor.hpp"
#include "output.hpp"
#include "privilege.hpp"

#include <cstdio>

#define COPY_PRIVILEGE_DROP 1
#define COPY_STANDARD_STREAMS 1

namespace copy {

using skewprobe::descriptor;
using skewprobe::finish_output;
using skewprobe::give_up_privilege;
using skewprobe::open_standard_descriptors;

// As the report is written.
inline void print_line(const char* text)
{
    std::printf("%s\n", text);
}

}  // namespace copy
