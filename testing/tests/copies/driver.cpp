// Runs one tool's copy of the few lines each tool keeps for itself (the
// privilege drop and its check, the opening of closed standard descriptors
// and the check of what went to standard output, the descriptor owner)
// through one case of testing/tests/copies_test.py's table. Built once per
// tool, with that tool's sources and its adapter (COPY_ADAPTER) naming its
// copy; the code below is the same for all of them, so that a copy whose
// members are named differently does not even build.
//
//   driver drop PLANT        the drop, with PLANT left behind by the kernel
//   driver streams FD        the standard descriptors, described on FD
//   driver owner CASE        one case of the descriptor owner
#include COPY_ADAPTER

#include "planted_faults.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

#if COPY_PRIVILEGE_DROP
// The ids a setuid and setgid root installation starts with, run by an
// ordinary user: so that the drop, run as root, has something to give up.
constexpr uid_t caller_id = 65534;

int drop(const char* plant)
{
    if (!planted_faults::plant(plant)) {
        std::fprintf(stderr, "driver: no such plant: %s\n", plant);
        return 2;
    }
    if (getuid() == 0 && (setresgid(caller_id, 0, 0) != 0 || setresuid(caller_id, 0, 0) != 0)) {
        std::perror("driver: taking the ids of a setuid root installation");
        return 2;
    }
    return copy::give_up_privilege() ? 0 : 1;
}
#endif

#if COPY_STANDARD_STREAMS
// "null" or "other", and the access mode: what a standard descriptor is.
std::string describe(int fd)
{
    struct stat seen {};
    struct stat null {};
    if (fstat(fd, &seen) != 0)
        return "closed";
    const bool is_null =
        stat("/dev/null", &null) == 0 && S_ISCHR(seen.st_mode) && seen.st_rdev == null.st_rdev;
    const int mode = fcntl(fd, F_GETFL) & O_ACCMODE;
    return std::string(is_null ? "null " : "other ") + (mode == O_RDONLY   ? "r"
                                                        : mode == O_WRONLY ? "w"
                                                                           : "rw");
}

int streams(int report_fd)
{
    copy::open_standard_descriptors();
    std::string seen;
    for (int fd = 0; fd <= 2; ++fd)
        seen += std::to_string(fd) + ": " + describe(fd) + "\n";
    if (write(report_fd, seen.data(), seen.size()) != static_cast<ssize_t>(seen.size()))
        return 2;
    close(report_fd);
    copy::print_line("a line of output");
    copy::finish_output();
}
#endif

// Whether fd is an open descriptor of this process.
bool open_here(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

int owned_null()
{
    return open("/dev/null", O_RDONLY);
}

// Each case prints what it saw; the table knows what that must be.
int owner(const std::string& what)
{
    using copy::descriptor;
    if (what == "closes-when-it-goes") {
        int fd = -1;
        {
            const descriptor d(owned_null());
            fd = d.get();
            std::printf("held %d\n", d.is_open() && open_here(fd));
        }
        std::printf("after %d\n", open_here(fd));
    } else if (what == "empty") {
        const descriptor d;
        std::printf("open %d fd %d\n", d.is_open(), d.get());
    } else if (what == "release") {
        int fd = -1;
        {
            descriptor d(owned_null());
            fd = d.release();
            std::printf("held %d\n", d.is_open());
        }
        std::printf("after %d\n", open_here(fd));
    } else if (what == "move") {
        descriptor from(owned_null());
        const int fd = from.get();
        {
            const descriptor to(std::move(from));
            std::printf("from %d to %d\n", from.is_open(), to.get() == fd);
        }
        std::printf("after %d\n", open_here(fd));
    } else if (what == "move-assign") {
        descriptor from(owned_null());
        descriptor to(owned_null());
        const int held = to.get();
        const int moved = from.get();
        to = std::move(from);
        std::printf("replaced %d moved %d from %d\n", open_here(held),
                    to.get() == moved && open_here(moved), from.is_open());
    } else if (what == "close") {
        descriptor d(owned_null());
        const int fd = d.get();
        const bool first = d.close();
        const bool again = d.close();
        std::printf("closed %d open %d again %d\n", first && !open_here(fd), d.is_open(), again);
        descriptor stale(fd);  // closed behind the owner's back
        std::printf("stale %d\n", stale.close());
    } else {
        std::fprintf(stderr, "driver: no such case: %s\n", what.c_str());
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
#if COPY_PRIVILEGE_DROP
    if (argc == 3 && std::strcmp(argv[1], "drop") == 0)
        return drop(argv[2]);
#endif
#if COPY_STANDARD_STREAMS
    if (argc == 3 && std::strcmp(argv[1], "streams") == 0)
        return streams(std::atoi(argv[2]));
#endif
    if (argc == 3 && std::strcmp(argv[1], "owner") == 0)
        return owner(argv[2]);
    std::fprintf(stderr, "usage: driver drop PLANT | streams FD | owner CASE\n");
    return 2;
}
