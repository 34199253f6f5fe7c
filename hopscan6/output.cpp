// The standard streams: descriptors 0 to 2 made safe before any socket is
// opened, and the checks that tell a failed write of the trace.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "output.hpp"

namespace hopscan6 {

namespace {

// The error of the first write to standard output that failed, 0 if none.
int output_errno = 0;

void note_failure(std::FILE* f, int error)
{
    if (f == stdout && output_errno == 0)
        output_errno = error != 0 ? error : EIO;
}

}  // namespace

exit_status open_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // A closed standard output is reopened for reading only: the trace
        // then fails to be written, and says so, instead of going nowhere
        // as if it had been delivered. Closed input and diagnostics simply
        // read and write nothing.
        int flags = fd == 2 ? O_WRONLY : O_RDONLY;
        int got = open("/dev/null", flags);
        if (got != fd) {
            if (got >= 0)
                close(got);
            return exit_status::failure;
        }
    }
    return exit_status::ok;
}

void print_to(std::FILE* f, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    errno = 0;
    std::vfprintf(f, format, args);
    va_end(args);
    // A line-buffered stream writes at each line feed and drops what it
    // could not write: the error is taken now, while errno still holds it.
    if (std::ferror(f))
        note_failure(f, errno);
}

bool flush_output()
{
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        note_failure(stdout, errno);
    return output_errno == 0;
}

void finish(exit_status status)
{
    if (!flush_output()) {
        std::fprintf(stderr, "hopscan6: standard output: %s\n", std::strerror(output_errno));
        status = exit_status::failure;
    }
    std::exit(static_cast<int>(status));
}

}  // namespace hopscan6
