// The standard streams: closed descriptors opened on /dev/null, standard
// output for reading so that a lost message shows, and the check of what
// went to standard output. Each case runs in a child of its own, since it
// changes descriptors 0 to 2.
#include "output.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace postwire {
namespace {

// Whether fd is /dev/null, open with the given access mode.
bool is_null_with_mode(int fd, int mode)
{
    struct stat seen {};
    struct stat null {};
    return fstat(fd, &seen) == 0 && stat("/dev/null", &null) == 0 && seen.st_rdev == null.st_rdev &&
           (fcntl(fd, F_GETFL) & O_ACCMODE) == mode;
}

TEST(Output, ClosedStandardDescriptorsAreOpenedOnDevNull)
{
    const struct {
        int fd;
        int mode;
        bool input_closed;
    } cases[] = {{STDIN_FILENO, O_RDONLY, true},
                 {STDOUT_FILENO, O_RDONLY, false},
                 {STDERR_FILENO, O_WRONLY, false}};
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                close(c.fd);
                const bool input_closed = fill_standard_descriptors();
                _exit(input_closed == c.input_closed && is_null_with_mode(c.fd, c.mode) ? 0 : 2);
            },
            ::testing::ExitedWithCode(0), "")
            << "descriptor " << c.fd;
    }
}

TEST(Output, AMessageThatCouldNotBeWrittenIsTold)
{
    const struct {
        const char* what;
        bool closed;  // else standard output is /dev/full
        const char* told;
    } cases[] = {
        {"closed", true, "^postwire: writing standard output: Bad file descriptor\n$"},
        {"full", false, "^postwire: writing standard output: No space left on device\n$"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                if (c.closed)
                    close(STDOUT_FILENO);
                else
                    dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO);
                static_cast<void>(fill_standard_descriptors());
                std::puts("Article not accepted by server; not posted.");
                _exit(flush_output() ? 0 : 1);
            },
            ::testing::ExitedWithCode(1), c.told)
            << c.what;
    }
    EXPECT_EXIT(
        {
            dup2(open("/dev/null", O_WRONLY), STDOUT_FILENO);
            std::puts("Article not accepted by server; not posted.");
            _exit(flush_output() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace postwire
