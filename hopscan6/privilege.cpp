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

// The most capability numbers the kernel's sets can hold.
constexpr unsigned long capability_limit = 32 * _LINUX_CAPABILITY_U32S_3;

// Whether any capability is still in the ambient set. Numbers past the
// kernel's last, and a kernel without the set, answer EINVAL.
bool ambient_capability_held()
{
    for (unsigned long cap = 0; cap < capability_limit; ++cap) {
        int held = prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0);
        if (held < 0)
            return false;
        if (held > 0)
            return true;
    }
    return false;
}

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
    bool held = ambient_capability_held();
    for (const auto& word : now)
        held = held || word.effective != 0 || word.permitted != 0 || word.inheritable != 0;
    if (held) {
        std::fputs("hopscan6: capabilities are still held after dropping them\n", stderr);
        return false;
    }
    return true;
}

// Whether the effective and saved user and group ids are all the caller's:
// a saved id of the installation's would let the process take it back.
bool only_callers_ids()
{
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) {
        std::perror("hopscan6: reading the user and group ids");
        return false;
    }
    if (euid != ruid || suid != ruid || egid != rgid || sgid != rgid) {
        std::fputs("hopscan6: other user or group ids are still held after dropping them\n",
                   stderr);
        return false;
    }
    return true;
}

}  // namespace

exit_status give_up_privilege()
{
    // The group goes first: once the user id is the caller's, the right to
    // change the group may have gone with it.
    gid_t gid = getgid();
    if (setresgid(gid, gid, gid) != 0) {
        std::perror("hopscan6: setresgid");
        return exit_status::failure;
    }
    if (setuid(getuid()) != 0) {
        std::perror("hopscan6: setuid");
        return exit_status::failure;
    }
    if (!only_callers_ids())
        return exit_status::failure;
    // Root keeps what root has; anyone else runs with no capability at all.
    if (getuid() != 0 && !drop_capabilities())
        return exit_status::failure;
    return exit_status::ok;
}

}  // namespace hopscan6
