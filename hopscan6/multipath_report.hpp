// -M's report: a line per hop with each responder once and its round
// trips, then the links; or, with -j, the document with each hop's probes,
// nodes and links.
#pragma once

#include <array>

#include "exit_status.hpp"
#include "multipath.hpp"
#include "state.hpp"

namespace hopscan6 {

// Each responder's name by node, as the resolver gave it (its numeric form
// where the resolver has none): one lookup per responder of a hop, shown
// on its hop line, its links and in -j.
struct mp_names {
    mp_table<std::array<char, name_buf_size>, mp_max_nodes> name;
};

// `names`: nullptr with -n.
exit_status report_multipath(const multipath_state& mp, const mp_names* names);

}  // namespace hopscan6
