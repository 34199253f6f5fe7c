// -M's loop: the probes the discovery calls for, out in flight together,
// and their answers fed back as they come.
#pragma once

#include "exit_status.hpp"
#include "multipath.hpp"

namespace hopscan6 {

// The -M part of the run state, for the life of the process.
extern multipath_state discovery;

// Every path to the destination, then its report; the status to end with.
exit_status run_multipath();

}  // namespace hopscan6
