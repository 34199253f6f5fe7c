// The connection: the time-out it was built with.
#include "connection.hpp"

#include <gtest/gtest.h>

namespace {

using namespace postwire;

// The library that the shipped program links was built with the
// time-out that its messages and its manual state; the tests' own copy of
// the program, built with 1 second, shows that the messages print this
// value.
TEST(ServerTimeout, ShippedValue)
{
    EXPECT_EQ(server_timeout_seconds, 60);
}

}  // namespace
