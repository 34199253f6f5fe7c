// -M's report: a line per hop with each responder once and its round
// trips, then the links; or, with -j, the document with each hop's probes,
// nodes and links.
#pragma once

#include "exit_status.hpp"
#include "multipath.hpp"

namespace hopscan6 {

exit_status report_multipath(const multipath_state& mp);

}  // namespace hopscan6
