#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

bool raw_socket_allowed()
{
    int fd = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

long long rmem_max()
{
    long long v = 0;
    if (std::FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
        if (std::fscanf(f, "%lld", &v) != 1)
            v = 0;
        std::fclose(f);
    }
    return v;
}

// Sets the sockets up in a child process (without CAP_NET_ADMIN when
// `limited`, as an installed copy runs) and gives back how many probes'
// answers its receive queue holds.
int room_in_child(int in_flight, int data_size, bool limited)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (limited) {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
            if (syscall(SYS_capget, &header, caps) != 0)
                _exit(200);
            caps[0].effective &= ~(1u << CAP_NET_ADMIN);
            if (syscall(SYS_capset, &header, caps) != 0)
                _exit(201);
        }
        settings = trace_settings{};
        settings.max_in_flight = in_flight;
        settings.data_size = data_size;
        state.icmp_fd = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
        if (configure_sockets() != exit_status::ok)
            _exit(202);
        _exit(state.in_flight_room);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Every fragment of a large probe draws its own Time Exceeded: the queue
// holds what the probes in flight can bring, and where the system gives
// less room (its limit, for a caller that may not exceed it) fewer probes
// go out at once.
TEST(Hopscan6Sockets, ReceiveRoomForTheProbesInFlight)
{
    if (!raw_socket_allowed()) {
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string_view(ci) == "true")
            FAIL() << "needs root for a raw ICMPv6 socket; CI=true does not allow skipping";
        GTEST_SKIP() << "needs root for a raw ICMPv6 socket";
    }
    constexpr long long charge = 4096;  // what one message may take of the queue
    struct room_case {
        int in_flight, data_size, messages;  // messages per probe: its fragments
    };
    for (const room_case& c :
         {room_case{1, 16, 1}, room_case{16, 30000, 25}, room_case{64, 65534, 54}}) {
        SCOPED_TRACE(std::to_string(c.in_flight) + " in flight, " + std::to_string(c.data_size) +
                     " bytes");
        // Root may go beyond the system's limit: room for all of them.
        EXPECT_GE(room_in_child(c.in_flight, c.data_size, false), c.in_flight);
        // The system's limit, doubled for its bookkeeping as it does, holds
        // this many probes' answers; never fewer than one probe.
        long long wanted = static_cast<long long>(c.in_flight) * c.messages * charge;
        long long have = std::max(2 * std::min(wanted, rmem_max()), 212992LL);
        long long expected = std::clamp(have / (c.messages * charge), 1LL, 64LL);
        EXPECT_EQ(room_in_child(c.in_flight, c.data_size, true), expected);
    }
}
