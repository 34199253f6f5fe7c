#include "privilege.hpp"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

// The C library has both calls, but no header of it declares them: the
// kernel's header gives the types, and the prototypes are the C library's.
extern "C" {
int capget(cap_user_header_t header, cap_user_data_t data);
int capset(cap_user_header_t header, const cap_user_data_t data);
}

namespace skewprobe {

namespace {

// Installed with file capabilities (cap_net_raw+ep) the program keeps them
// across setuid to its own user id; they must go as well.
bool drop_capabilities()
{
    // Ambient capabilities would survive into anything this process runs.
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
        std::perror("skewprobe: cannot clear ambient capabilities");
        return false;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
    if (capset(&header, none) != 0) {
        std::perror("skewprobe: cannot drop capabilities");
        return false;
    }
    __user_cap_data_struct now[_LINUX_CAPABILITY_U32S_3]{};
    if (capget(&header, now) != 0) {
        std::perror("skewprobe: cannot read capabilities");
        return false;
    }
    for (const auto& word : now) {
        if (word.effective != 0 || word.permitted != 0) {
            std::fputs("skewprobe: capabilities are still held after dropping them\n", stderr);
            return false;
        }
    }
    return true;
}

}  // namespace

bool give_up_privilege()
{
    if (setuid(getuid()) != 0) {
        std::perror("skewprobe: cannot give up privilege: setuid");
        return false;
    }
    // Root's capabilities are the caller's own rights, not the installation's.
    if (getuid() == 0)
        return true;
    return drop_capabilities();
}

}  // namespace skewprobe
