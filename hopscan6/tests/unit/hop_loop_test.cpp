// The loop's waits: what one wait takes, which probe a message settles,
// and when a probe is given up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "hop_loop.hpp"
#include "probe.hpp"
#include "settings.hpp"
#include "state.hpp"

using namespace hopscan6;

namespace {
// An ICMPv6 message that answers nothing.
const std::uint8_t echo_reply[16] = {129, 0, 0, 0, 0, 1, 0, 1};

// A Time Exceeded quoting probe `seq` of this process, sent at (sec, usec).
std::vector<std::uint8_t> answer_to(std::uint32_t seq, std::int32_t sec, std::int32_t usec)
{
    std::vector<std::uint8_t> m(72, 0);
    m[0] = 3;
    m[8] = 0x60;
    m[14] = 17;
    std::uint32_t id = htonl(state.probe_id), s = htonl(seq);
    std::memcpy(&m[56], &id, 4);
    std::memcpy(&m[60], &s, 4);
    std::memcpy(&m[64], &sec, 4);
    std::memcpy(&m[68], &usec, 4);
    return m;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Whether fd has become readable within a bound far beyond any loopback delay.
bool becomes_readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
}

}  // namespace

class Hopscan6Waiting : public testing::Test {
protected:
    int pair[2] = {-1, -1};
    void SetUp() override
    {
        settings = trace_settings{};
        settings.wait_secs = 2;
        settings.numeric_only = true;  // no lookup leaves the machine
        state = trace_state{};
        state.probe_id = 777;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
        int on = 1;
        ASSERT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
        state.icmp_fd = pair[0];
    }
    void TearDown() override
    {
        close(pair[0]);
        close(pair[1]);
    }

    // Probes first..last in flight as if sent just now, nothing on the wire.
    void put_in_flight(std::uint32_t first, std::uint32_t last)
    {
        settings.max_in_flight = static_cast<int>(last - first + 1);
        state.first_unprinted = first;
        state.first_unjudged = first;
        state.probe_seq = last;
        for (std::uint32_t seq = first; seq <= last; ++seq) {
            probe_record& p = record_of(seq);
            p = probe_record{};
            p.seq = seq;
            p.deadline = monotonic_now();
            p.deadline.tv_sec += settings.wait_secs;
        }
    }

    // Waits until probe seq is settled, at most three times its wait, so
    // that a wait that never ends shows as a failure, not as a hung test.
    probe_phase settle(std::uint32_t seq)
    {
        auto give_up =
            std::chrono::steady_clock::now() + std::chrono::seconds(3 * settings.wait_secs);
        while (record_of(seq).phase == probe_phase::waiting &&
               std::chrono::steady_clock::now() < give_up)
            take_replies();
        return record_of(seq).phase;
    }

    void send_to_tracer(const std::vector<std::uint8_t>& m)
    {
        ASSERT_GT(send(pair[1], m.data(), m.size(), 0), 0);
    }
};

TEST_F(Hopscan6Waiting, SteadyStreamOfOtherMessagesDoesNotLengthenTheWait)
{
    put_in_flight(1, 1);
    std::atomic<bool> stop{false};
    int peer = pair[1];
    // A message that answers nothing every millisecond, far more often than
    // any wait could time out. The stream gives up after three times the
    // wait, so that a wait that starts its timer afresh shows as too long a
    // wait, not as a test that never ends.
    std::thread stream([&] {
        auto give_up =
            std::chrono::steady_clock::now() + std::chrono::seconds(3 * settings.wait_secs);
        while (!stop && std::chrono::steady_clock::now() < give_up) {
            (void)send(peer, echo_reply, sizeof echo_reply, MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    auto t0 = std::chrono::steady_clock::now();
    probe_phase phase = settle(1);
    double took = seconds_since(t0);
    stop = true;
    stream.join();
    EXPECT_EQ(phase, probe_phase::lost);
    // Room for a loaded machine, well short of the stream's end or a
    // second whole wait.
    EXPECT_GE(took, 1.95);
    EXPECT_LE(took, 3.5);
}

// What counts is when a message came, not when it was read: the answer
// that came after the wait is no answer even though it is the probe's own,
// and one that came in time counts even when read after the wait.
TEST_F(Hopscan6Waiting, ArrivalDecidesNotTheRead)
{
    for (bool in_time : {false, true}) {
        SCOPED_TRACE(in_time ? "came in time" : "came late");
        put_in_flight(5, 5);
        if (in_time)
            send_to_tracer(answer_to(5, 1700000000, 42));
        record_of(5).deadline = monotonic_now();  // the wait is over before the read
        if (!in_time)
            send_to_tracer(answer_to(5, 1700000000, 42));
        auto t0 = std::chrono::steady_clock::now();
        take_replies();
        EXPECT_LT(seconds_since(t0), 0.5);
        EXPECT_EQ(record_of(5).phase, in_time ? probe_phase::answered : probe_phase::lost);
    }
}

TEST_F(Hopscan6Waiting, AnswerBehindOtherMessagesIsTaken)
{
    put_in_flight(5, 5);
    send_to_tracer(std::vector<std::uint8_t>(echo_reply, echo_reply + sizeof echo_reply));
    send_to_tracer(answer_to(4, 1, 1));
    send_to_tracer(answer_to(5, 1700000000, 42));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(settle(5), probe_phase::answered);
    EXPECT_LT(seconds_since(t0), 0.5);
    const probe_record& p = record_of(5);
    EXPECT_EQ(p.verdict, verdict::time_exceeded);
    EXPECT_EQ(p.sent.tv_sec, 1700000000);
    EXPECT_EQ(p.sent.tv_usec, 42);
    timeval now{};
    gettimeofday(&now, nullptr);
    EXPECT_LE(std::abs(now.tv_sec - p.received.tv_sec), 1);
}

// Answers in any order land on their own probes, with their own stamps.
TEST_F(Hopscan6Waiting, AnswersOutOfOrderLandOnTheirProbes)
{
    put_in_flight(10, 13);
    for (std::uint32_t seq : {13u, 11u, 10u})
        send_to_tracer(
            answer_to(seq, static_cast<std::int32_t>(1000 + seq), static_cast<std::int32_t>(seq)));
    auto t0 = std::chrono::steady_clock::now();
    while (record_of(10).phase == probe_phase::waiting && seconds_since(t0) < 1)
        take_replies();
    for (std::uint32_t seq : {10u, 11u, 13u}) {
        SCOPED_TRACE(seq);
        ASSERT_EQ(record_of(seq).phase, probe_phase::answered);
        EXPECT_EQ(record_of(seq).sent.tv_sec, static_cast<time_t>(1000 + seq));
        EXPECT_EQ(record_of(seq).sent.tv_usec, static_cast<suseconds_t>(seq));
    }
    EXPECT_EQ(record_of(12).phase, probe_phase::waiting);
    // A second answer to a probe already answered is no answer any more.
    send_to_tracer(answer_to(13, 1, 1));
    take_replies();
    EXPECT_EQ(record_of(13).sent.tv_sec, 1013);
}

// Each probe's wait runs from its own sending.
TEST_F(Hopscan6Waiting, EachProbeHasItsOwnDeadline)
{
    put_in_flight(1, 2);
    record_of(2).deadline.tv_sec += 1;  // sent a second after the first
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(settle(1), probe_phase::lost);
    double first = seconds_since(t0);
    EXPECT_EQ(record_of(2).phase, probe_phase::waiting);
    EXPECT_EQ(settle(2), probe_phase::lost);
    double second = seconds_since(t0);
    EXPECT_GE(first, 1.95);
    EXPECT_LE(first, 2.8);
    EXPECT_GE(second, 2.95);
    EXPECT_LE(second, 3.8);
}

TEST_F(Hopscan6Waiting, SilenceIsAProbeLostAfterTheWait)
{
    put_in_flight(1, 1);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(settle(1), probe_phase::lost);
    double took = seconds_since(t0);
    EXPECT_GE(took, 1.95);
    EXPECT_LE(took, 3.0);  // room for a loaded machine, well short of a second wait
}

TEST_F(Hopscan6Waiting, FailedReadWaitsOnInTheTimeLeft)
{
    // A UDP socket connected to a closed loopback port holds the refusal as
    // a pending error: the wait reports it ready, and the read fails.
    int closed = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    close(closed);
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(send(fd, "x", 1, 0), 1);
    ASSERT_TRUE(becomes_readable(fd));  // the refusal has come
    state.icmp_fd = fd;

    sockaddr_in6 sender{};
    reply_arrival arrival;
    timespec deadline = monotonic_now();
    deadline.tv_sec += 2;
    EXPECT_LT(await_reply(fd, sender, deadline, arrival), 0);
    ASSERT_EQ(send(fd, "x", 1, 0), 1);
    ASSERT_TRUE(becomes_readable(fd));
    put_in_flight(1, 1);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(settle(1), probe_phase::lost);
    double took = seconds_since(t0);
    EXPECT_GE(took, 1.9);
    EXPECT_LE(took, 3.0);
    close(fd);
}
