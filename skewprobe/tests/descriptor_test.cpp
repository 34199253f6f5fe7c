// The descriptor owner closes what it holds, once, and only what it holds.
#include "descriptor.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <utility>

namespace skewprobe {
namespace {

// Only EBADF means the number is not open; a failure of fcntl for another reason still counts as
// open.
bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(Descriptor, ClosesWhatItHoldsWhenItGoes)
{
    int fd = -1;
    {
        const descriptor d(open("/dev/null", O_RDONLY));
        // Kept outside the block, since the number must be checked after its owner is gone.
        fd = d.get();
        ASSERT_TRUE(d.is_open());
        EXPECT_TRUE(is_open(fd));
    }
    EXPECT_FALSE(is_open(fd));
}

TEST(Descriptor, AMoveHandsTheDescriptorOn)
{
    descriptor a(open("/dev/null", O_RDONLY));
    const int fd = a.get();
    {
        const descriptor b(std::move(a));
        EXPECT_FALSE(a.is_open());
        EXPECT_EQ(b.get(), fd);
    }
    // Checked before the next open, which takes the lowest free number and could make this one
    // valid again.
    EXPECT_FALSE(is_open(fd));
    descriptor c(open("/dev/null", O_RDONLY));
    const int other = c.get();
    descriptor d(open("/dev/null", O_RDONLY));
    // Read before the assignment, after which d reports the number it took from c.
    const int replaced = d.get();
    d = std::move(c);
    EXPECT_EQ(d.get(), other);
    EXPECT_FALSE(c.is_open());
    EXPECT_FALSE(is_open(replaced));  // at once, not when c goes
    EXPECT_TRUE(is_open(other));
}

TEST(Descriptor, CloseClosesNowAndTellsAFailure)
{
    descriptor d(open("/dev/null", O_RDONLY));
    const int fd = d.get();
    EXPECT_TRUE(d.close());
    EXPECT_FALSE(d.is_open());
    EXPECT_FALSE(is_open(fd));
    EXPECT_TRUE(d.close());  // nothing left to close
    // Nothing has been opened since d closed this number, so closing it again fails instead of
    // hitting another descriptor.
    descriptor stale(fd);    // closed behind its back
    EXPECT_FALSE(stale.close());
    EXPECT_FALSE(stale.is_open());
}

TEST(Descriptor, AReleasedDescriptorStaysOpen)
{
    int fd = -1;
    {
        descriptor d(open("/dev/null", O_RDONLY));
        fd = d.release();
        EXPECT_FALSE(d.is_open());
    }
    EXPECT_TRUE(is_open(fd));
    // After release no owner closes it, so the test must.
    close(fd);
}

}  // namespace
}  // namespace skewprobe
