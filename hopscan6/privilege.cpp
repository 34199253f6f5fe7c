// Giving up the privilege that opened the raw socket.
#include <linux/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "privilege.hpp"

// The C library has both calls, but no header of it declares them: the
// kernel's header gives the types, and the prototypes are the C library's.
extern "C" {
int capget(cap_user_header_t header, cap_user_data_t data);
int capset(cap_user_header_t header, const cap_user_data_t data);
}

namespace hopscan6 {

namespace {

// Empties the permitted, effective and inheritable sets, and the ambient
// set where the kernel has one, so that a program installed with file
// capabilities keeps none of them; then reads the sets back, since only
// what the kernel reports afterwards shows that they are gone.
bool drop_capabilities()
{
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
        std::perror("hopscan6: cannot clear ambient capabilities");
        return false;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (capset(&header, none) != 0) {
        std::perror("hopscan6: capset");
        return false;
    }
    __user_cap_data_struct now[_LINUX_CAPABILITY_U32S_3] = {};
    if (capget(&header, now) != 0) {
        std::perror("hopscan6: capget");
        return false;
    }
    for (const auto& word : now) {
        if (word.effective != 0 || word.permitted != 0 || word.inheritable != 0) {
            std::fputs("hopscan6: capabilities are still held after dropping them\n", stderr);
            return false;
        }
    }
    return true;
}

}  // namespace

exit_status give_up_privilege()
{
    if (setuid(getuid()) != 0) {
        std::perror("hopscan6: setuid");
        return exit_status::failure;
    }
    // Root keeps what root has; anyone else runs with no capability at all.
    if (getuid() != 0 && !drop_capabilities())
        return exit_status::failure;
    return exit_status::ok;
}

}  // namespace hopscan6
