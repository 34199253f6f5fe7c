// Giving up the privilege that opened the raw socket.
#pragma once

#include "exit_status.hpp"

namespace hopscan6 {

// exit_status::ok once no privilege is left, checked after the drop.
exit_status give_up_privilege();

}  // namespace hopscan6
