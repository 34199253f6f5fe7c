// Giving up the privilege that opening the raw socket needed.
#pragma once

namespace skewprobe {

// Sets the user id to the real user id and, for a caller other than root,
// drops every capability the program may have been installed with. Writes a
// diagnostic and returns false when the process could not be made to hold
// only its caller's rights.
bool give_up_privilege();

}  // namespace skewprobe
