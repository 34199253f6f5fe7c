/*
 * Makes a process that asks about its own credentials see one leftover privilege, while the
 * kernel's real state stays as it is. plant() chooses the leftover and must run before the queries
 * it is to affect. The four functions with C library names are found ahead of the library's own;
 * they fetch the real answer through next() and alter it according to left_behind, except that the
 * ambient query is answered without asking the kernel.
 */
#include "planted_faults.hpp"

#include <dlfcn.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

namespace planted_faults {
namespace {

enum class planted {
    none,
    effective,
    permitted,
    inheritable,
    ambient,
    effective_uid,
    saved_uid,
    effective_gid,
    saved_gid,
};

// Holds one fault at a time: a second plant() replaces the first.
planted left_behind = planted::none;

// The capability that stays: the one the raw-socket tools are installed with.
constexpr unsigned long kept_capability = CAP_NET_RAW;

// RTLD_NEXT looks past this object, so a wrapper reaches the library's function instead of calling
// itself. The cast is unchecked: F must match the real signature.
template <typename F>
F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// An unknown name returns false and keeps the earlier choice.
bool plant(const char* name)
{
    const struct {
        const char* name;
        planted what;
    } names[] = {
        {"none", planted::none},           {"effective", planted::effective},
        {"permitted", planted::permitted}, {"inheritable", planted::inheritable},
        {"ambient", planted::ambient},     {"effective-uid", planted::effective_uid},
        {"saved-uid", planted::saved_uid}, {"effective-gid", planted::effective_gid},
        {"saved-gid", planted::saved_gid},
    };
    for (const auto& n : names) {
        if (std::strcmp(n.name, name) == 0) {
            left_behind = n.what;
            return true;
        }
    }
    return false;
}

}  // namespace planted_faults

using planted_faults::kept_capability;
using planted_faults::left_behind;
using planted_faults::next;
using planted_faults::planted;

extern "C" {

int capget(cap_user_header_t header, cap_user_data_t data)
{
    const int got = next<int (*)(cap_user_header_t, cap_user_data_t)>("capget")(header, data);
    // A failed call, or one without a data buffer, has no sets to alter.
    if (got != 0 || data == nullptr)
        return got;
    // CAP_NET_RAW is 13, so the bit is 0x2000 and lies in data[0], which covers capabilities 0 to
    // 31.
    const auto bit = static_cast<__u32>(1U << kept_capability);
    if (left_behind == planted::effective)
        data[0].effective |= bit;
    if (left_behind == planted::permitted)
        data[0].permitted |= bit;
    if (left_behind == planted::inheritable)
        data[0].inheritable |= bit;
    return got;
}

int prctl(int option, ...) noexcept
{
    std::va_list args;
    va_start(args, option);
    const unsigned long a2 = va_arg(args, unsigned long);
    const unsigned long a3 = va_arg(args, unsigned long);
    const unsigned long a4 = va_arg(args, unsigned long);
    const unsigned long a5 = va_arg(args, unsigned long);
    va_end(args);
    // capget does not report the ambient set, so that leftover is planted here; 1 means "is set".
    if (option == PR_CAP_AMBIENT && a2 == PR_CAP_AMBIENT_IS_SET && a3 == kept_capability &&
        left_behind == planted::ambient)
        return 1;
    using real_prctl = int (*)(int, unsigned long, unsigned long, unsigned long, unsigned long);
    return next<real_prctl>("prctl")(option, a2, a3, a4, a5);
}

int getresuid(uid_t* real, uid_t* effective, uid_t* saved) noexcept
{
    const int got = next<int (*)(uid_t*, uid_t*, uid_t*)>("getresuid")(real, effective, saved);
    // Real plus one differs from the real id whatever that is: 65534 gives 65535.
    if (got == 0 && left_behind == planted::effective_uid)
        *effective = *real + 1;
    if (got == 0 && left_behind == planted::saved_uid)
        *saved = *real + 1;
    return got;
}

int getresgid(gid_t* real, gid_t* effective, gid_t* saved) noexcept
{
    const int got = next<int (*)(gid_t*, gid_t*, gid_t*)>("getresgid")(real, effective, saved);
    if (got == 0 && left_behind == planted::effective_gid)
        *effective = *real + 1;
    if (got == 0 && left_behind == planted::saved_gid)
        *saved = *real + 1;
    return got;
}

}  // extern "C"
