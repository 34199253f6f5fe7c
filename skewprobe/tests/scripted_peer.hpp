// A scripted peer for the measuring routines. The run's raw_socket becomes
// one end of a connected UDP pair on loopback; the peer on the other end reads each
// probe and answers with whole IPv4 datagrams, as a raw ICMP socket would
// deliver them. The wall clock is scripted too, so that every instant the
// routine reads is the one the script chose.
#pragma once

#include "descriptor.hpp"
#include "measurement.hpp"
#include "state.hpp"
#include "wire.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace skewprobe::testing {

using bytes = std::vector<std::uint8_t>;

// The clock the routine reads: milliseconds since the epoch, set by scripts.
inline std::atomic<std::int64_t> scripted_now_ms{0};

inline int read_scripted_clock(timeval* tv)
{
    const std::int64_t ms = scripted_now_ms.load();
    tv->tv_sec = static_cast<time_t>(ms / 1000);
    tv->tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return 0;
}

// The probe clock moves with the scripted wall clock, so that a scripted
// round trip is also the time that passed.
inline std::int64_t read_scripted_probe_clock()
{
    return scripted_now_ms.load() * 1000;
}

// Both of its bytes have the top bit set, so that its first byte in memory
// has it too, stored in either byte order: a stamp read from the identifier
// then has its top bit set on every machine.
constexpr std::uint16_t test_ident = 0xca97;
static_assert((test_ident & 0x8080) == 0x8080);
// A day's start far from the epoch, so that milliseconds of day are small.
constexpr std::int64_t some_midnight_ms = 20000LL * 86400000;

struct probe {
    std::uint8_t type = 0;
    std::uint16_t ident = 0;
    std::uint16_t seq = 0;
    std::int32_t originate = 0;  // ms of day
    bool checksum_ok = false;
};

// An IPv4 datagram around an ICMP message, with options in the header.
inline bytes ipv4_datagram(const bytes& icmp, const bytes& options = {})
{
    // Put together in a receive-sized buffer first: g++ 12 at -O2 and above
    // warns falsely about growing or indexing a vector of a computed size.
    std::array<std::uint8_t, receive_buffer_size> buf{};
    const std::size_t n = 20 + options.size() + icmp.size();
    if (n > buf.size())
        throw std::length_error("datagram larger than the receive buffer");
    buf[0] = static_cast<std::uint8_t>(0x40 | ((20 + options.size()) / 4));
    buf[8] = 64;
    buf[9] = 1;
    std::copy(options.begin(), options.end(), buf.begin() + 20);
    std::copy(icmp.begin(), icmp.end(),
              buf.begin() + 20 + static_cast<std::ptrdiff_t>(options.size()));
    return bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

inline bytes icmp_message(std::uint8_t type, std::uint16_t ident, std::uint16_t seq,
                          std::uint32_t originate, std::uint32_t receive = 0,
                          std::uint32_t transmit = 0)
{
    bytes m(20, 0);
    m[0] = type;
    store_host16(m, 4, ident);
    store_host16(m, 6, seq);
    store_be32(m, 8, originate);
    store_be32(m, 12, receive);
    store_be32(m, 16, transmit);
    store_host16(m, 2, internet_checksum(m));
    return m;
}

// The peer's transmit stamp is never read: it stands this far from its
// receive stamp, so that reading the wrong one shows in every offset.
constexpr std::uint32_t transmit_stamp_later_ms = 500;

inline bytes timestamp_reply(std::uint16_t seq, std::int64_t originate, std::int64_t peer_stamp,
                             std::uint16_t ident = test_ident)
{
    const auto receive = static_cast<std::uint32_t>(peer_stamp);
    return ipv4_datagram(icmp_message(icmp_timestamp_reply, ident, seq,
                                      static_cast<std::uint32_t>(originate), receive,
                                      receive + transmit_stamp_later_ms));
}

// The timestamp option as a reply brings it back: stamps[k] for slot k.
inline bytes returned_option(int length, int pointer, int overflow_flag,
                             const std::vector<std::uint32_t>& stamps)
{
    // At least the four bytes written below, whatever length is claimed.
    bytes o(static_cast<std::size_t>(length < 4 ? 4 : length), 0);
    o[0] = 68;
    o[1] = static_cast<std::uint8_t>(length);
    o[2] = static_cast<std::uint8_t>(pointer);
    o[3] = static_cast<std::uint8_t>(overflow_flag);
    for (std::size_t k = 0; k < stamps.size() && 12 + 8 * k <= o.size(); ++k)
        store_be32(o, 8 + 8 * k, stamps[k]);
    return o;
}

inline bytes echo_reply(std::uint16_t seq, const bytes& options, std::uint16_t ident = test_ident)
{
    return ipv4_datagram(icmp_message(icmp_echo_reply, ident, seq, 0), options);
}

class scripted_peer {
public:
    // Called for every probe that arrives; returns the datagrams to send
    // back and may set scripted_now_ms before they go.
    using script = std::function<std::vector<bytes>(const probe&)>;

    scripted_peer(run_state& run, script s) : script_(std::move(s))
    {
        near_ = udp_socket();
        far_ = udp_socket();
        sockaddr_in a = bound_address(near_.get());
        sockaddr_in b = bound_address(far_.get());
        if (connect(near_.get(), reinterpret_cast<sockaddr*>(&b), sizeof b) != 0 ||
            connect(far_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("connect");
        far_address = b;
        run.settings.raw_socket = near_.get();
        run.read_wall_clock = read_scripted_clock;
        run.read_probe_clock = read_scripted_probe_clock;
    }

    ~scripted_peer() { stop(); }

    scripted_peer(const scripted_peer&) = delete;
    scripted_peer& operator=(const scripted_peer&) = delete;

    void start()
    {
        thread_ = std::thread([this] { serve(); });
    }

    void stop()
    {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    // Sends a datagram to the routine at once: stale traffic before it
    // starts, or from a script, besides the datagrams it returns.
    void send_now(const bytes& d) { send(far_.get(), d.data(), d.size(), 0); }

    // Closes the peer's end, so that the next probe is refused.
    void close_far() { far_ = descriptor(); }

    int probes_seen() const { return probes_.load(); }

    sockaddr_in far_address{};

private:
    static descriptor udp_socket()
    {
        descriptor fd(socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!fd.is_open() || bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("udp socket");
        return fd;
    }

    static sockaddr_in bound_address(int fd)
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return a;
    }

    void serve()
    {
        for (;;) {
            // Once told to stop, the probes already queued are still read,
            // so that every probe the routine sent is counted, however late
            // this thread got to run.
            const bool last_round = stopping_;
            pollfd p{far_.get(), POLLIN, 0};
            if (!far_.is_open() || poll(&p, 1, last_round ? 0 : 5) <= 0) {
                if (last_round)
                    return;
                continue;
            }
            std::uint8_t buf[64];
            const ssize_t n = recv(far_.get(), buf, sizeof buf, 0);
            if (n != 20)
                continue;
            const std::span<const std::uint8_t> m(buf, 20);
            probe pr;
            pr.type = m[0];
            pr.ident = load_host16(m, 4);
            pr.seq = load_host16(m, 6);
            pr.originate = static_cast<std::int32_t>(load_be32(m, 8));
            pr.checksum_ok = internet_checksum(m) == 0;
            ++probes_;
            for (const bytes& d : script_(pr))
                send(far_.get(), d.data(), d.size(), 0);
        }
    }

    script script_;
    descriptor near_;
    descriptor far_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> probes_{0};
};

// A fresh record with the settings and state a run has before measuring,
// and the scripted clock at 01:00. On the heap: it holds a probe time per
// sequence number.
inline std::unique_ptr<run_state> fresh_run(std::int32_t smoothed, std::int32_t deviation,
                                            int option = 0)
{
    auto run = std::make_unique<run_state>();
    run->settings.probe_ident = 0x10000 | test_ident;  // only the low 16 bits identify probes
    run->settings.option_length = option;
    run->smoothed_rtt_ms = smoothed;
    run->rtt_deviation_ms = deviation;
    scripted_now_ms = some_midnight_ms + 3600000;
    return run;
}

inline std::int64_t ms_of_day_now()
{
    return scripted_now_ms.load() % 86400000;
}

// Probe 3 of a run that sent three probes left at 10:00:00.000 by the wall
// clock, and at 5 s by the probe clock; its reply is read 10.5 ms later by
// the probe clock.
constexpr std::int32_t sent_ms = 36000000;
constexpr std::int64_t sent_us = 5000000;
constexpr std::int64_t received_us = sent_us + 10500;

// A datagram, read `rtt` ms after probe 3 left by the wall clock, and what
// a judge must make of it.
struct judge_case {
    const char* name;
    bytes (*datagram)();
    std::int64_t rtt;
    verdict_kind kind;
    measure_status status = status_ok;
};

inline void PrintTo(const judge_case& c, std::ostream* os)
{
    *os << c.name;
}

// Judges c's datagram with the probe state of that run; a sample must come
// with the round trip want_round_trip.
inline void check_judged(const judge_case& c, reply_judge judge, int option,
                         std::int64_t want_round_trip)
{
    const auto run = fresh_run(1000, 0, option);
    run->last_sent_seq = 3;
    run->probe_sent_us[1] = sent_us - 2000000;
    run->probe_sent_us[2] = sent_us - 1000000;
    run->probe_sent_us[3] = sent_us;
    const bytes d = c.datagram();
    const reply_verdict v = judge(*run, d, receive_instant{sent_ms + c.rtt, received_us});
    EXPECT_EQ(v.kind, c.kind);
    if (c.kind != verdict_kind::ignore) {
        EXPECT_EQ(v.seq, 3);
    }
    if (c.kind == verdict_kind::finish) {
        EXPECT_EQ(v.status, c.status);
    }
    if (c.kind == verdict_kind::sample) {
        EXPECT_EQ(v.round_trip_ms, want_round_trip);
    }
}

}  // namespace skewprobe::testing
