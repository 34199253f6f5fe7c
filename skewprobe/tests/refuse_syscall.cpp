// Runs a program under a seccomp filter that makes one system call fail,
// so that tests can see how skewprobe meets a refusal the system really
// gives back:
//
//   refuse_syscall NAME ERRNO|kill [ARG=VALUE ...] -- PROGRAM ARGS...
//
// NAME is one of the calls below; ARG=VALUE (argument index, decimal value)
// narrows the refusal to calls whose argument matches, for example
// "1=0 2=4" for setsockopt(fd, IPPROTO_IP, IP_OPTIONS, ...). "kill" ends the
// process at the call, so a test can tell that it was never made.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The filter only judges calls made with this machine's own system call
// table. Where the architecture is not known here the helper still builds
// and refuses to run, so that only the tests that use it cannot work.
#if defined(__x86_64__)
constexpr unsigned native_arch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr unsigned native_arch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr unsigned native_arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned native_arch = AUDIT_ARCH_ARM;
#elif defined(__s390x__)
constexpr unsigned native_arch = AUDIT_ARCH_S390X;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned native_arch = AUDIT_ARCH_PPC64LE;
#elif defined(__powerpc64__)
constexpr unsigned native_arch = AUDIT_ARCH_PPC64;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr unsigned native_arch = AUDIT_ARCH_RISCV64;
#elif defined(__mips__) && defined(__LP64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned native_arch = AUDIT_ARCH_MIPSEL64;
#elif defined(__mips__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned native_arch = AUDIT_ARCH_MIPSEL;
#else
constexpr unsigned native_arch = 0;
#endif

// Where a 32-bit machine has both, the C library calls the 32-bit-id setuid.
#if defined(SYS_setuid32)
constexpr long setuid_call = SYS_setuid32;
#else
constexpr long setuid_call = SYS_setuid;
#endif

// An argument is 64 bits in seccomp_data whatever the machine; the values
// matched here fit in its low word, which lies first only where the machine
// is little-endian.
constexpr unsigned low_word_offset = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0;

struct named_call {
    const char* name;
    long nr;
};

const named_call calls[] = {
    {"socket", SYS_socket},           {"setuid", setuid_call},    {"setsockopt", SYS_setsockopt},
    {"getsockname", SYS_getsockname}, {"recvfrom", SYS_recvfrom}, {"sendto", SYS_sendto},
    {"connect", SYS_connect},         {"capset", SYS_capset},
};

sock_filter stmt(unsigned short code, unsigned k)
{
    return BPF_STMT(code, k);
}
sock_filter jump(unsigned short code, unsigned k, unsigned char jt, unsigned char jf)
{
    return BPF_JUMP(code, k, jt, jf);
}

[[noreturn]] void usage()
{
    std::fputs("usage: refuse_syscall NAME ERRNO|kill [ARG=VALUE ...] -- PROGRAM ARGS...\n",
               stderr);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5)
        usage();
    if (native_arch == 0) {
        std::fputs("refuse_syscall: no system call filter for this architecture\n", stderr);
        return 2;
    }
    long nr = -1;
    for (const named_call& c : calls)
        if (std::strcmp(c.name, argv[1]) == 0)
            nr = c.nr;
    if (nr < 0)
        usage();
    const unsigned action =
        std::strcmp(argv[2], "kill") == 0
            ? SECCOMP_RET_KILL_PROCESS
            : SECCOMP_RET_ERRNO | (static_cast<unsigned>(std::atoi(argv[2])) & SECCOMP_RET_DATA);
    int i = 3;
    std::vector<std::pair<unsigned, unsigned>> matches;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        unsigned index = 0;
        unsigned value = 0;
        if (std::sscanf(argv[i], "%u=%u", &index, &value) != 2 || index > 5)
            usage();
        matches.emplace_back(index, value);
    }
    if (i + 1 >= argc)
        usage();

    // Every test that fails falls through to the last instruction, allow.
    std::vector<sock_filter> f;
    f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    const std::size_t n_matches = matches.size();
    const std::size_t allow_index = 5 + 2 * n_matches;
    // The false branch of the jump at jump_index, to the final allow.
    const auto to_allow = [&](std::size_t jump_index) {
        return static_cast<unsigned char>(allow_index - (jump_index + 1));
    };
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, native_arch, 0, to_allow(1)));
    f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, to_allow(3)));
    for (const auto& [index, value] : matches) {
        f.push_back(stmt(
            BPF_LD | BPF_W | BPF_ABS,
            static_cast<unsigned>(offsetof(seccomp_data, args) + 8 * index + low_word_offset)));
        f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, value, 0, to_allow(f.size())));
    }
    f.push_back(stmt(BPF_RET | BPF_K, action));
    f.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));

    sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        std::perror("refuse_syscall: seccomp");
        return 2;
    }
    execvp(argv[i + 1], argv + i + 1);
    std::perror("refuse_syscall: exec");
    return 127;
}
