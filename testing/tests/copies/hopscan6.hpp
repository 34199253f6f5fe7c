// hopscan6's copies, as the driver names them.
#pragma once

#include "descriptor.hpp"
#include "output.hpp"
#include "privilege.hpp"

#include <cstdlib>

#define COPY_PRIVILEGE_DROP 1
#define COPY_STANDARD_STREAMS 1

namespace copy {

using hopscan6::descriptor;

inline bool give_up_privilege()
{
    return hopscan6::give_up_privilege() == hopscan6::exit_status::ok;
}

// main() ends at once when the descriptors cannot be made safe.
inline void open_standard_descriptors()
{
    if (hopscan6::open_standard_descriptors() != hopscan6::exit_status::ok)
        std::exit(static_cast<int>(hopscan6::exit_status::failure));
}

// As a hop line is written.
inline void print_line(const char* text)
{
    hopscan6::print_to(stdout, "%s\n", text);
}

[[noreturn]] inline void finish_output()
{
    hopscan6::finish(hopscan6::exit_status::ok);
}

}  // namespace copy
