#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "settings.hpp"
#include "setup.hpp"
#include "state.hpp"

using namespace hopscan6;

namespace {

int flag_of(int fd, int option)
{
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, option, &value, &len), 0);
    return value;
}

}  // namespace

// -d and -r reach both sockets, and the send buffer is sized for one probe.
TEST(Hopscan6Sockets, DebugAndDontRouteOnBothSockets)
{
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "-d -r" : "neither");
        settings = trace_settings{};
        settings.sock_debug = on;
        settings.bypass_routing = on;
        settings.data_size = 3000;
        state.icmp_fd = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
        if (state.icmp_fd < 0 && (errno == EPERM || errno == EACCES)) {
            // The project's rule for tests that need root: skip with the
            // reason, but never under CI, where every test must run.
            const char* ci = std::getenv("CI");
            if (ci != nullptr && std::string_view(ci) == "true")
                FAIL() << "needs root for a raw ICMPv6 socket; CI=true does not allow skipping";
            GTEST_SKIP() << "needs root for a raw ICMPv6 socket";
        }
        ASSERT_GE(state.icmp_fd, 0);
        ASSERT_EQ(configure_sockets(), exit_status::ok);
        for (int fd : {state.icmp_fd, state.udp_fd}) {
            EXPECT_EQ(flag_of(fd, SO_DONTROUTE) != 0, on) << fd;
            EXPECT_EQ(flag_of(fd, SO_DEBUG) != 0, on) << fd;
        }
        EXPECT_GE(flag_of(state.udp_fd, SO_SNDBUF), 3000);
        close(state.icmp_fd);
        close(state.udp_fd);
    }
}

// The checksum offset is an option of raw sockets alone: on any other
// socket it is refused, which ends the run with status 2.
TEST(Hopscan6Sockets, ChecksumOffsetRefused)
{
    settings = trace_settings{};
    state.icmp_fd = socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_GE(state.icmp_fd, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(configure_sockets(), exit_status::checksum_option);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("setsockopt(RAW_CHECKSUM): ", 0), 0u) << err;
    close(state.icmp_fd);
}

namespace {

int open_descriptors()
{
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        n += fcntl(fd, F_GETFD) != -1;
    return n;
}

}  // namespace

// A failed step closes the socket it opened: a link-local destination
// without a scope cannot be routed, so connecting the route-finding socket
// fails.
TEST(Hopscan6Sockets, FailedSourceChoiceLeavesNothingOpen)
{
    settings = trace_settings{};
    sockaddr_in6 route_probe{};
    route_probe.sin6_family = AF_INET6;
    ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &route_probe.sin6_addr), 1);
    int before = open_descriptors();
    testing::internal::CaptureStderr();
    EXPECT_EQ(choose_source(route_probe), exit_status::failure);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("connect: ", 0), 0u) << err;
    EXPECT_EQ(open_descriptors(), before);
}
