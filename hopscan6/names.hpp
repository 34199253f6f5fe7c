// Responders' names, looked up aside by a few threads of their own while
// the trace goes on: the probes and the reading of the ICMPv6 socket never
// wait for the resolver.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>

#include "state.hpp"

namespace hopscan6 {

// Lookups that run at once: a trace with names takes the time of the
// slowest of them, not their sum, while no more are asked for together.
inline constexpr int lookups_at_once = 32;
// Every probe on its way to the hop lines may hold one.
inline constexpr std::size_t lookup_slots = probe_ring_size;

// The lookup of addr's name for hop `hop`: the one already asked for the
// same hop and address if there is one (each responder is looked up once
// per hop, however many probes it answers), else a new one.
int ask_name(int hop, const in6_addr& addr);
// The name once the lookup has ended (the numeric form where the resolver
// has none), nullptr while it runs.
const char* known_name(int lookup);
// The probe that held the lookup has been printed.
void drop_name(int lookup);
// Whether any lookup still runs.
bool names_pending();
// Readable once a lookup has ended since the last clear_name_wakeups;
// -1 before any lookup was asked for.
int name_wakeup_fd();
void clear_name_wakeups();
// What the resolver calls addr, or its numeric form.
void look_up_name(const in6_addr& addr, std::array<char, name_buf_size>& name);

}  // namespace hopscan6
