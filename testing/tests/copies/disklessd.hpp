// rpc.disklessd's copies, as the driver names them: only the descriptor
// owner. The daemon gives up no privilege (it is started without any), and
// writes nothing to standard output: detached, it puts / on descriptors 0
// to 2 itself.
#pragma once

#include "descriptor.hpp"

#define COPY_PRIVILEGE_DROP 0
#define COPY_STANDARD_STREAMS 0

namespace copy {

using disklessd::descriptor;

}  // namespace copy
