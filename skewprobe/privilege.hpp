// Giving up the privilege that opening the raw socket needed.
#pragma once

namespace skewprobe {

// Sets the group and user ids to the real ones and, for a caller other than
// root, drops every capability the program may have been installed with,
// then checks the ids and every capability set as the kernel reports them.
// Writes a diagnostic and returns false when the process could not be made
// to hold only its caller's rights.
bool give_up_privilege();

}  // namespace skewprobe
