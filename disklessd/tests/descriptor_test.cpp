/*
 * Checks that a descriptor closes the file it owns once: at the end of its scope, on replacement
 * or by close(). A move or a release passes that duty on and leaves the source empty.
 */
#include "descriptor.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <utility>

namespace {

using disklessd::descriptor;

bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

TEST(Descriptor, ClosesWhenItGoesOutOfScopeOrIsReplaced)
{
    int fd = open("/", O_RDONLY);
    ASSERT_GE(fd, 0);
    {
        descriptor owner(fd);
        EXPECT_EQ(owner.get(), fd);
        EXPECT_TRUE(is_open(fd));
    }
    EXPECT_FALSE(is_open(fd));

    descriptor first(open("/", O_RDONLY));
    int first_fd = first.get();
    // The new file opens while first still holds the old one, so the two numbers differ and
    // first_fd can be tested as closed.
    first = descriptor(open("/", O_RDONLY));
    EXPECT_FALSE(is_open(first_fd));
    EXPECT_TRUE(is_open(first.get()));
}

TEST(Descriptor, MovedOrReleasedItIsNotClosedTwice)
{
    descriptor from(open("/", O_RDONLY));
    int fd = from.get();
    descriptor to(std::move(from));
    EXPECT_FALSE(from.is_open());
    EXPECT_EQ(to.get(), fd);
    EXPECT_TRUE(to.close());
    EXPECT_FALSE(is_open(fd));
    EXPECT_TRUE(to.close());  // already closed: nothing to do

    descriptor kept(open("/", O_RDONLY));
    int released = kept.release();
    EXPECT_FALSE(kept.is_open());
    EXPECT_TRUE(is_open(released));
    EXPECT_TRUE(descriptor(released).close());
}

TEST(Descriptor, CloseTellsAFailure)
{
    int fd = open("/", O_RDONLY);
    ASSERT_GE(fd, 0);
    ::close(fd);
    descriptor stale(fd);  // closed behind its back
    // A failed close must still empty the object, or its destructor would try the number again.
    EXPECT_FALSE(stale.close());
    EXPECT_FALSE(stale.is_open());
}

}  // namespace
