// The standard streams: closed descriptors opened on /dev/null so that a
// lost report shows, and the end of the run after the report. Each case
// runs in a child of its own, since it changes descriptors 0 to 2 or ends
// the process.
#include "output.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace skewprobe {
namespace {

// Exits 0 when fd is /dev/null, open with the given access mode.
[[noreturn]] void exit_with_check(int fd, int mode)
{
    struct stat seen {};
    struct stat null {};
    const bool ok = fstat(fd, &seen) == 0 && stat("/dev/null", &null) == 0 &&
                    seen.st_rdev == null.st_rdev && (fcntl(fd, F_GETFL) & O_ACCMODE) == mode;
    _exit(ok ? 0 : 2);
}

TEST(Output, ClosedStandardDescriptorsAreOpenedOnDevNull)
{
    // Standard output for reading: a report written to it fails, and says so.
    const struct {
        int fd;
        int mode;
    } cases[] = {{STDIN_FILENO, O_RDONLY}, {STDOUT_FILENO, O_RDONLY}, {STDERR_FILENO, O_WRONLY}};
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                close(c.fd);
                open_standard_descriptors();
                exit_with_check(c.fd, c.mode);
            },
            ::testing::ExitedWithCode(0), "")
            << "descriptor " << c.fd;
    }
}

TEST(Output, AReportThatWasWrittenEndsWithStatusZero)
{
    EXPECT_EXIT(
        {
            dup2(open("/dev/null", O_WRONLY), STDOUT_FILENO);
            std::printf("report\n");
            finish_output();
        },
        ::testing::ExitedWithCode(0), "^$");
}

TEST(Output, AReportThatCouldNotBeWrittenEndsWithStatusOne)
{
    EXPECT_EXIT(
        {
            dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO);
            std::printf("report\n");
            finish_output();
        },
        ::testing::ExitedWithCode(1),
        "^skewprobe: writing standard output: No space left on device\n$");
    EXPECT_EXIT(
        {
            close(STDOUT_FILENO);
            open_standard_descriptors();
            std::printf("report\n");
            finish_output();
        },
        ::testing::ExitedWithCode(1),
        "^skewprobe: writing standard output: Bad file descriptor\n$");
}

}  // namespace
}  // namespace skewprobe
