#include "output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace postwire {

// A closed standard descriptor would be taken by the next file or socket
// opened: the server connection would then read the article, or receive
// the program's own messages. Each closed one gets /dev/null instead. A
// closed standard output is opened for reading only: a refusal printed
// there then fails to be written, and says so, instead of going nowhere as
// if it had been delivered.
bool fill_standard_descriptors()
{
    bool input_closed = false;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        if (fd == STDIN_FILENO)
            input_closed = true;
        // The lowest free descriptor: this one, as those below it are open.
        const int null = open("/dev/null", fd == STDERR_FILENO ? O_WRONLY : O_RDONLY);
        if (null != fd) {
            if (fcntl(STDERR_FILENO, F_GETFD) >= 0)
                std::perror("postwire: /dev/null");
            std::exit(1);
        }
    }
    return input_closed;
}

bool flush_output()
{
    // The error mark also keeps a write that failed before, at a line end.
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return true;
    std::fprintf(stderr, "postwire: writing standard output: %s\n",
                 std::strerror(errno != 0 ? errno : EIO));
    return false;
}

}  // namespace postwire
