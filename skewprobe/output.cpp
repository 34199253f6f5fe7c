#include "output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace skewprobe {

// A standard descriptor left closed by the caller would be taken by the raw
// socket, and what is written to it would go to the peer. Each one that is
// closed is opened on /dev/null, before any socket is. A closed standard
// output is opened for reading only: the report then fails to be written,
// and says so, instead of going nowhere as if it had been delivered.
void open_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor: this one, since those below are open.
        if (open("/dev/null", fd == STDERR_FILENO ? O_WRONLY : O_RDONLY) != fd) {
            std::perror("skewprobe: /dev/null");
            std::exit(1);
        }
    }
}

void finish_output()
{
    // The error mark also keeps a failure of an earlier flush, of the dots.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        // Pinned: scripts tell a lost report from the other outcomes by it.
        std::fprintf(stderr, "skewprobe: writing standard output: %s\n",
                     std::strerror(errno != 0 ? errno : EIO));
        std::exit(1);
    }
    std::exit(0);
}

}  // namespace skewprobe
