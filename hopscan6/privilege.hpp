// Giving up the privilege that opened the raw socket.
#pragma once

#include "exit_status.hpp"

namespace hopscan6 {

// Sets the group and user ids to the real ones and, for a caller other than
// root, empties every capability set; exit_status::ok once the ids and the
// sets as the kernel reports them show that no privilege is left.
exit_status give_up_privilege();

}  // namespace hopscan6
