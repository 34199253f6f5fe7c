// One received ICMPv6 message against a window of probes in flight.
//
// Input: byte 0, bit 0 turns -v on, bits 1 to 6 give the probes in
// flight less one and bit 7 turns -I (Echo probes) on; bytes 1 to 4 the first unprinted probe's
// number and 5 to 12 a mask of those already settled (both big-endian); the rest is the message, of
// any length. The message goes through match_reply and the dump directly, then through the loop's
// own read of a socket, cut to the reply buffer as a real read cuts it.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hop_loop.hpp"
#include "probe.hpp"
#include "reply.hpp"
#include "settings.hpp"
#include "state.hpp"

using namespace hopscan6;

namespace {

constexpr std::uint32_t our_id = 4242;
// The corpus quotes probes sent from source port 0.
constexpr int our_port = 0;
constexpr auto untouched = static_cast<hopscan6::verdict>(99);
constexpr std::size_t header_size = 13;
int pair[2] = {-1, -1};

// A broken invariant is a finding: say which, then abort.
void check_at(bool ok, int line)
{
    if (!ok) {
        std::fprintf(stderr, "reply_fuzz.cpp:%d: invariant broken\n", line);
        std::abort();
    }
}
#define check(ok) check_at((ok), __LINE__)

std::uint32_t be32(const std::uint8_t* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}

// What the verdict must be, told from the rules once more: only Time
// Exceeded in transit and Destination Unreachable answer; the quote holds
// UDP at once or behind one first fragment; it carries our id and the
// number of a probe still awaited, sent from our port. With -I the quote
// holds an Echo Request (next header 58) with our port as its identifier
// and the probe number's low bits as its sequence, or the message is the
// Echo Reply to it.
bool ours(const std::uint8_t* p, std::uint8_t echo_type)
{
    if (settings.method == probe_method::udp)
        return (p[0] << 8 | p[1]) == our_port;
    return p[0] == echo_type && p[1] == 0 && (p[4] << 8 | p[5]) == our_port &&
           (p[6] << 8 | p[7]) == (be32(p + 12) & 0xffff);
}

verdict expected_verdict(std::span<const std::uint8_t> m, const awaited_probes& awaited,
                         std::uint32_t& seq)
{
    bool echo = settings.method == probe_method::echo;
    if (echo && m.size() >= 24 && m[0] == 129) {
        if (!ours(m.data(), 129) || be32(&m[8]) != our_id || !awaited.contains(be32(&m[12])))
            return verdict::none;
        seq = be32(&m[12]);
        return verdict::echo_reply;
    }
    if (m.size() < 2 || !((m[0] == 3 && m[1] == 0) || m[0] == 1) || m.size() < 15)
        return verdict::none;
    std::size_t udp = 48;
    std::uint8_t next = m[14];
    if (next == 44) {
        if (m.size() < 52 || ((m[50] << 8 | m[51]) & 0xfff8) != 0)
            return verdict::none;
        next = m[48];
        udp = 56;
    }
    if (next != (echo ? 58 : 17) || m.size() < udp + 24 || !ours(&m[udp], 128) ||
        be32(&m[udp + 8]) != our_id || !awaited.contains(be32(&m[udp + 12])))
        return verdict::none;
    seq = be32(&m[udp + 12]);
    if (m[0] == 3)
        return verdict::time_exceeded;
    switch (m[1]) {
    case 0:
        return verdict::no_route;
    case 1:
        return verdict::prohibited;
    case 3:
        return verdict::address_unreachable;
    case 4:
        return verdict::port_unreachable;
    default:
        return verdict::other_unreachable;
    }
}

// The dump: two header lines' worth, then one word line per label
// 40, 44, ... below the length.
void check_dump(std::span<const std::uint8_t> m)
{
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    check(out != nullptr);
    dump_message(out, m);
    std::fclose(out);
    std::string s(text, size);
    std::free(text);
    std::string lead = "\n" + std::to_string(m.size()) + " bytes from ";
    check(s.compare(0, lead.size(), lead) == 0);
    std::size_t words = m.size() > 40 ? (m.size() - 40 + 3) / 4 : 0;
    std::size_t lines = 0;
    for (char c : s)
        lines += c == '\n';
    check(lines == 2 + words);  // the leading line feed, the header line, the words
    check(s.back() == '\n');
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The dump of -v goes to standard output; the fuzzer's own to stderr.
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0)
        std::abort();
    int on = 1;
    setsockopt(pair[0], SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    int big = 1 << 20;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    state.icmp_fd = pair[0];
    state.probe_id = our_id;
    state.source_port = our_port;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < header_size)
        return 0;
    settings = trace_settings{};
    settings.numeric_only = true;  // the loop looks up no name of a made-up responder
    settings.verbosity = data[0] & 1;
    settings.max_in_flight = ((data[0] >> 1) & 63) + 1;
    settings.method = (data[0] & 0x80) != 0 ? probe_method::echo : probe_method::udp;
    std::uint32_t first = be32(data + 1);
    std::uint64_t settled = static_cast<std::uint64_t>(be32(data + 5)) << 32 | be32(data + 9);
    auto n = static_cast<std::uint32_t>(settings.max_in_flight);

    state.first_unprinted = first;
    state.first_unjudged = first;
    state.end_hop = 0;
    state.probe_seq = first + n - 1;
    timespec far = monotonic_now();
    far.tv_sec += 3600;
    for (std::uint32_t i = 0; i < n; ++i) {
        probe_record& p = record_of(first + i);
        p = probe_record{};
        p.seq = first + i;
        p.deadline = far;
        if ((settled >> i) & 1u) {
            p.phase = probe_phase::answered;
            p.verdict = untouched;  // no verdict match_reply gives: must stay as it is
        }
    }
    awaited_probes awaited = awaited_now();
    for (std::uint32_t i = 0; i < 64; ++i)
        check(awaited.contains(first + i) == (i < n && ((settled >> i) & 1u) == 0));

    std::span<const std::uint8_t> msg(data + header_size, size - header_size);
    std::uint32_t want_seq = 0;
    verdict want = expected_verdict(msg, awaited, want_seq);
    std::uint32_t seq = 0;
    timeval sent{-1, -1};
    verdict got = match_reply(msg, awaited, seq, sent);
    check(got == want);
    if (got != verdict::none)
        check(seq == want_seq);
    else
        check(seq == 0 && sent.tv_sec == -1 && sent.tv_usec == -1);
    check_dump(msg);

    // The same message as the loop takes it from the socket: only what a
    // read of the reply buffer's size keeps of it, and only the probe it
    // answers changes. The loop reads only while some probe waits, and a
    // real read never gives an empty message.
    if (awaited.open == 0 || msg.empty() ||
        send(pair[1], msg.data(), msg.size(), 0) != static_cast<ssize_t>(msg.size()))
        return 0;
    std::span<const std::uint8_t> kept = msg.first(std::min(msg.size(), reply_buf_size));
    std::uint32_t kept_seq = 0;
    verdict kept_verdict = expected_verdict(kept, awaited, kept_seq);
    take_replies();
    for (std::uint32_t i = 0; i < n; ++i) {
        const probe_record& p = record_of(first + i);
        bool answered_now = kept_verdict != verdict::none && p.seq == kept_seq;
        if ((settled >> i) & 1u)
            check(p.phase == probe_phase::answered && p.verdict == untouched);
        else if (answered_now)
            check(p.phase == probe_phase::answered && p.verdict == kept_verdict);
        else
            check(p.phase == probe_phase::waiting);
    }
    return 0;
}
