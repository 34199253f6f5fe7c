/*
 * Sends real UDP probes over the IPv6 loopback and checks what arrives, then checks the round-trip
 * arithmetic on fixed times. A receiver binds first, set_up_sender then aims the global state at
 * its address, emit_probe sends, and take reads the datagram back with its hop limit. The settings
 * and state globals are shared by the sending tests, so each of those sets them up afresh and
 * closes state.udp_fd at its end.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "probe.hpp"
#include "settings.hpp"
#include "setup.hpp"
#include "state.hpp"

using namespace hopscan6;

namespace {

std::uint32_t be32_at(const std::uint8_t* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}

// No byte swap here: the probe carries its seconds and microseconds in the machine's own order,
// unlike its id and number.
std::int32_t host32_at(const std::uint8_t* p)
{
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A UDP receiver on the loopback address that reports each datagram's hop limit.
struct receiver {
    int fd;
    sockaddr_in6 addr{};
    receiver() : fd(socket(AF_INET6, SOCK_DGRAM, 0))
    {
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        int on = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on);
        // Port 0 lets the kernel pick a free port; getsockname then writes it into addr, which the
        // sender takes as its target.
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    }
    ~receiver() { close(fd); }
    receiver(const receiver&) = delete;
    receiver& operator=(const receiver&) = delete;

    // Blocks until a datagram arrives, so a probe must be sent first. A hop limit of -1 means that
    // the kernel attached none.
    std::vector<std::uint8_t> take(int& hop_limit)
    {
        std::vector<std::uint8_t> data(70000);
        std::array<std::uint8_t, 256> control{};
        iovec iov{data.data(), data.size()};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control.data();
        mh.msg_controllen = control.size();
        ssize_t n = recvmsg(fd, &mh, 0);
        data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        hop_limit = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
            if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)
                std::memcpy(&hop_limit, CMSG_DATA(c), sizeof hop_limit);
        return data;
    }
};

void set_up_sender(const receiver& rx, int data_size)
{
    settings = trace_settings{};
    settings.data_size = data_size;
    state.udp_fd = socket(AF_INET6, SOCK_DGRAM, 0);
    state.target = rx.addr;
    std::snprintf(state.target_name.data(), state.target_name.size(), "::1");
    ASSERT_EQ(allocate_probe(), exit_status::ok);
}

}  // namespace

TEST(Hopscan6EmitProbe, PayloadAndHopLimit)
{
    receiver rx;
    set_up_sender(rx, 40);
    timeval before{};
    gettimeofday(&before, nullptr);
    // Hop limits 5, 6 and 7 differ from the probe numbers 1, 2 and 3, so a mix-up of the two would
    // show.
    for (std::uint32_t n : {1u, 2u, 3u}) {
        emit_probe(n, static_cast<int>(n) + 4);
        int hops = 0;
        auto got = rx.take(hops);
        ASSERT_EQ(got.size(), 40u);
        EXPECT_EQ(hops, static_cast<int>(n) + 4);
        EXPECT_EQ(be32_at(&got[0]), state.probe_id);
        EXPECT_EQ(be32_at(&got[4]), n);
        EXPECT_LE(std::abs(host32_at(&got[8]) - static_cast<std::int32_t>(before.tv_sec)), 2);
        std::int32_t usec = host32_at(&got[12]);
        EXPECT_TRUE(usec >= 0 && usec <= 999999) << usec;
        // Past the 16-byte header the 40-byte payload is 24 zero bytes.
        EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + 16, got.end()),
                  std::vector<std::uint8_t>(24, 0));
    }
    close(state.udp_fd);
}

TEST(Hopscan6EmitProbe, HeaderAloneAtSixteenBytes)
{
    receiver rx;
    set_up_sender(rx, 16);
    emit_probe(9, 1);
    int hops = 0;
    auto got = rx.take(hops);
    ASSERT_EQ(got.size(), 16u);
    EXPECT_EQ(be32_at(&got[4]), 9u);
    close(state.udp_fd);
}

TEST(Hopscan6EmitProbe, RefusedHopLimitEndsTheRun)
{
    receiver rx;
    set_up_sender(rx, 16);
    // 255 is the largest hop limit IPv6 can carry, so the kernel refuses 256 with EINVAL.
    send_report report = emit_probe(1, 256);
    EXPECT_TRUE(report.hop_limit_refused);
    // Told when the probe's turn comes on its line; the loop then ends the
    // run with status 1.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tell_send_report(report));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "setsockopt: Invalid argument\n");
    close(state.udp_fd);
}

TEST(Hopscan6ElapsedMs, Arithmetic)
{
    // The second after 2^31 - 1: 2^31 where time_t has 64 bits, -2^31 where
    // it has 32 (armhf); the low 32 bits, all the probe keeps, are the same.
    constexpr auto past_the_wrap = static_cast<time_t>(2147483648LL);
    struct elapsed_case {
        timeval sent, received;
        double ms;
    };
    // The first case crosses a second: 1 s less 998000 us is 2000 us, or 2 ms. In the last, both
    // seconds have the same low 32 bits, so only the 500 us remain.
    const elapsed_case cases[] = {
        {{10, 999000}, {11, 1000}, 2.0},
        {{5, 0}, {5, 512}, 0.512},
        {{5, 100}, {5, 100}, 0.0},
        {{1700000000, 250000}, {1700000003, 0}, 2750.0},
        // The probe keeps 32 bits of seconds: across the wrap of that count.
        {{2147483647, 999999}, {past_the_wrap, 1}, 0.002},
        {{-2147483647 - 1, 0}, {past_the_wrap, 500}, 0.5},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(elapsed_ms(c.sent, c.received), c.ms, 1e-9)
            << c.sent.tv_sec << " -> " << c.received.tv_sec;
}
