// Giving up the privilege that opened the raw socket.
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "trace.hpp"

namespace hopscan6 {

namespace {

// Empties the permitted, effective and inheritable sets, and the ambient
// set where the kernel has one, so that a program installed with file
// capabilities keeps none of them.
int drop_capabilities()
{
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return -1;
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    return static_cast<int>(syscall(SYS_capset, &header, data));
}

}  // namespace

int give_up_privilege()
{
    if (setuid(getuid()) != 0) {
        std::perror("hopscan6: setuid");
        return 1;
    }
    // Root keeps what root has; anyone else runs with no capability at all.
    if (getuid() != 0 && drop_capabilities() != 0) {
        std::perror("hopscan6: capset");
        return 1;
    }
    return 0;
}

}  // namespace hopscan6
