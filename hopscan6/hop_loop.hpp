// The loop over hops and probes: probes out in hop order, replies in any
// order, lines in hop order.
#pragma once

#include <cstdint>
#include <optional>

#include "exit_status.hpp"
#include "state.hpp"

namespace hopscan6 {

probe_record& record_of(std::uint32_t seq);
awaited_probes awaited_now();
void send_due_probes();
void take_replies();
// Prints what is settled; the status to end with once the trace is over.
std::optional<exit_status> print_ready();
exit_status run_hops();

}  // namespace hopscan6
