// A kernel that leaves one thing behind after the privilege drop: the
// driver's own capget, prctl, getresuid and getresgid stand in front of the
// C library's, pass every call on to it, and add to what it reports the
// one capability or id the case plants.
#pragma once

namespace planted_faults {

// "none", a capability set ("effective", "permitted", "inheritable",
// "ambient"), or an id ("effective-uid", "saved-uid", "effective-gid",
// "saved-gid"); false for any other name.
bool plant(const char* name);

}  // namespace planted_faults
