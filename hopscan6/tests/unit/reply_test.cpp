/*
 * Builds ICMPv6 messages byte by byte and checks how they are matched to probes and how they are
 * printed; no socket is involved. The builders lay out errors that quote a UDP or an Echo probe,
 * and Echo Replies, and the tests hand them to match_reply with the set of probes still awaited.
 * match_reply also depends on the globals settings and state, so a test sets the probe id, the
 * source port and, for Echo, the method before it calls. The dump tests use messages whose bytes
 * equal their own offsets, so the expected text shows which bytes were read.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture.hpp"
#include "reply.hpp"
#include "settings.hpp"
#include "state.hpp"

using namespace hopscan6;

namespace {

constexpr std::uint32_t our_id = 4242;
constexpr std::uint16_t our_port = 40001;  // the sending socket's source port

// Says what stands between the quoted IPv6 header and the UDP header. Only plain and fragment
// (offset 0) lead to a readable UDP header; the two later-fragment forms differ in whether the
// more-fragments flag is set, so that a test of the flag alone cannot pass for a test of the
// offset.
enum class quote { plain, fragment, later_fragment, last_fragment_flagless, other_extension };

// Writes in network order, as the probe's id and number travel. There is no bounds check: m must
// already hold at + 4 bytes.
void put_be32(std::vector<std::uint8_t>& m, std::size_t at, std::uint32_t v)
{
    v = htonl(v);
    std::memcpy(m.data() + at, &v, 4);
}

// The two timestamp words stay in host order, since the machine that wrote them is the one that
// reads them back.
void put_host32(std::vector<std::uint8_t>& m, std::size_t at, std::int32_t v)
{
    std::memcpy(m.data() + at, &v, 4);
}

// An ICMPv6 error as the kernel sends it: 8 bytes of ICMPv6 header, the
// probe's IPv6 header, perhaps one extension header, its UDP header and
// the 16-byte probe header.
std::vector<std::uint8_t> error_quoting(std::uint8_t type, std::uint8_t code, quote q,
                                        std::uint32_t id, std::uint32_t seq,
                                        std::uint16_t port = our_port)
{
    // 8 bytes of ICMPv6, 40 of IPv6, 8 of UDP and 16 of probe header make 72; an extension header
    // adds 8.
    std::vector<std::uint8_t> m(q == quote::plain ? 72 : 80, 0);
    m[0] = type;
    m[1] = code;
    // The quoted IPv6 header starts at byte 8: version 6 in the top four bits here, next header at
    // 14, hop limit at 15, source at 16 and destination at 32.
    m[8] = 0x60;
    m[15] = 1;
    m[16] = 0xfd;  // quoted source fd00::1, destination fd00::9
    m[31] = 1;
    m[32] = 0xfd;
    m[47] = 9;
    std::size_t udp = 48;
    if (q == quote::plain) {
        m[14] = 17;
    } else {
        m[14] = q == quote::other_extension ? 60 : 44;  // 60: destination options
        // The extension header begins with its own next-header byte, here UDP, so a reader that
        // skipped any extension would find a believable probe behind it.
        m[48] = 17;
        if (q == quote::later_fragment) {
            // The offset sits above the three low bits of this 16-bit field: 185 << 3 is 0x05c8,
            // and the more-fragments bit makes it 0x05c9.
            m[50] = 0x05;  // offset 185 units (1480 bytes), more fragments
            m[51] = 0xc9;
        } else if (q == quote::last_fragment_flagless) {
            m[51] = 0x08;  // offset 1 unit, no flags
        } else {
            m[51] = 0x01;  // offset 0, more fragments: the first one
        }
        udp = 56;
    }
    // The source port is the first field of the UDP header, high byte first: 40001 is 0x9c41, so
    // 0x9c and then 0x41. The rest of that header stays zero, and the matching cases show that the
    // verdict does not depend on it.
    m[udp] = static_cast<std::uint8_t>(port >> 8);
    m[udp + 1] = static_cast<std::uint8_t>(port);
    put_be32(m, udp + 8, id);
    put_be32(m, udp + 12, seq);
    put_host32(m, udp + 16, 1700000000);
    put_host32(m, udp + 20, 123456);
    return m;
}

struct match_case {
    const char* what;
    std::vector<std::uint8_t> msg;
    std::size_t len;  // bytes received; 0: all of msg
    verdict expected;
};

// What Destination Unreachable with each code means on the hop line.
verdict unreachable(std::uint8_t code)
{
    // Written out apart from the code under test, so that the expected verdicts do not come from
    // it. Codes 2, 5, 6 and 255 in the cases below take the default.
    switch (code) {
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

}  // namespace

// Each case awaits probe 7 alone and changes one thing about a good answer: type, code, id, port,
// number, headers or length. A refused message must also leave the caller's send time untouched.
TEST(Hopscan6MatchReply, Verdicts)
{
    settings = trace_settings{};
    state.probe_id = our_id;
    state.source_port = our_port;
    // The cut lengths sit on the layout's edges. 71 and 79 are one byte less than a whole plain or
    // fragment quote, 48 ends where the fragment header would begin, and 14 ends just before the
    // next-header byte at index 14.
    std::vector<match_case> cases = {
        {"time exceeded, plain quote", error_quoting(3, 0, quote::plain, our_id, 7), 0,
         verdict::time_exceeded},
        {"time exceeded, behind a fragment header", error_quoting(3, 0, quote::fragment, our_id, 7),
         0, verdict::time_exceeded},
        {"behind another extension header", error_quoting(3, 0, quote::other_extension, our_id, 7),
         0, verdict::none},
        // A later fragment holds no UDP header, whatever its bytes.
        {"time exceeded, a later fragment", error_quoting(3, 0, quote::later_fragment, our_id, 7),
         0, verdict::none},
        {"port unreachable, a later fragment",
         error_quoting(1, 4, quote::later_fragment, our_id, 7), 0, verdict::none},
        {"offset of one unit, no flags",
         error_quoting(1, 4, quote::last_fragment_flagless, our_id, 7), 0, verdict::none},
        {"another process's probe", error_quoting(3, 0, quote::plain, our_id + 1, 7), 0,
         verdict::none},
        // Another PID namespace's run: its id and numbers are ours, its port is not.
        {"another run's port", error_quoting(3, 0, quote::plain, our_id, 7, our_port + 1), 0,
         verdict::none},
        {"another run's port, fragment", error_quoting(1, 4, quote::fragment, our_id, 7, 1), 0,
         verdict::none},
        {"an older probe", error_quoting(3, 0, quote::plain, our_id, 6), 0, verdict::none},
        {"fragment reassembly time exceeded", error_quoting(3, 1, quote::plain, our_id, 7), 0,
         verdict::none},
        {"packet too big", error_quoting(2, 0, quote::plain, our_id, 7), 0, verdict::none},
        {"parameter problem", error_quoting(4, 0, quote::plain, our_id, 7), 0, verdict::none},
        {"echo reply", error_quoting(129, 0, quote::plain, our_id, 7), 0, verdict::none},
        {"plain quote one byte short", error_quoting(3, 0, quote::plain, our_id, 7), 71,
         verdict::none},
        {"fragment quote one byte short", error_quoting(1, 4, quote::fragment, our_id, 7), 79,
         verdict::none},
        {"fragment quote cut at its header", error_quoting(1, 4, quote::fragment, our_id, 7), 48,
         verdict::none},
        {"cut before the next header byte", error_quoting(1, 4, quote::plain, our_id, 7), 14,
         verdict::none},
        {"type byte only", error_quoting(1, 4, quote::plain, our_id, 7), 1, verdict::none},
        {"unreachable code 255", error_quoting(1, 255, quote::plain, our_id, 7), 0,
         verdict::other_unreachable},
    };
    // Codes 0 to 6 run through both readable layouts, so the mapping to a verdict must hold with
    // and without a fragment header.
    for (std::uint8_t code = 0; code <= 6; ++code)
        cases.push_back({"destination unreachable", error_quoting(1, code, quote::plain, our_id, 7),
                         0, unreachable(code)});
    for (std::uint8_t code = 0; code <= 6; ++code)
        cases.push_back({"destination unreachable, fragment",
                         error_quoting(1, code, quote::fragment, our_id, 7), 0, unreachable(code)});

    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", code " + std::to_string(c.msg[1]));
        // The message sits in a buffer that still holds a whole earlier
        // answer: nothing past the received length may be taken for it.
        std::array<std::uint8_t, reply_buf_size> buf{};
        // The leftover is a complete answer to probe 7. With the fragment quote cut at 48, for
        // example, the bytes from 48 on still hold a valid fragment header, UDP port and probe
        // header, so reading beyond len would give a match instead of none.
        auto full = error_quoting(c.msg[0], c.msg[1], quote::fragment, our_id, 7);
        std::memcpy(buf.data(), full.data(), full.size());
        std::size_t len = c.len ? c.len : c.msg.size();
        std::memcpy(buf.data(), c.msg.data(), len);

        // No case carries -1 as its time, so finding it afterwards shows that match_reply wrote
        // nothing there.
        timeval sent{-1, -1};
        std::uint32_t seq = 0;
        verdict got = match_reply(std::span<const std::uint8_t>(buf.data(), len),
                                  awaited_probes::only(7), seq, sent);
        EXPECT_EQ(got, c.expected);
        if (got != verdict::none) {
            EXPECT_EQ(seq, 7u);
            EXPECT_EQ(sent.tv_sec, 1700000000);
            EXPECT_EQ(sent.tv_usec, 123456);
        } else {
            EXPECT_EQ(sent.tv_sec, -1);
        }
    }
}

// The same two messages are matched silent and verbose. Probe 6 is not awaited, so its error is
// dumped when verbosity is 1; at 0 neither message may print a thing.
TEST(Hopscan6MatchReply, DumpsWhatIsNoAnswerOnlyWhenVerbose)
{
    state.probe_id = our_id;
    state.source_port = our_port;
    auto older = error_quoting(3, 0, quote::plain, our_id, 6);
    auto answer = error_quoting(3, 0, quote::plain, our_id, 7);
    timeval sent{};
    std::uint32_t seq = 0;
    for (int verbosity : {0, 1}) {
        settings.verbosity = verbosity;
        testing::internal::CaptureStdout();
        EXPECT_EQ(match_reply(older, awaited_probes::only(7), seq, sent), verdict::none);
        EXPECT_EQ(match_reply(answer, awaited_probes::only(7), seq, sent), verdict::time_exceeded);
        std::string printed = testing::internal::GetCapturedStdout();
        // rfind with position 0 finds the text only at the very start, so this compares the dump's
        // heading and leaves out the word lines that follow it.
        if (verbosity == 0)
            EXPECT_EQ(printed, "");
        else
            EXPECT_EQ(printed.rfind("\n72 bytes from fd00::1 to fd00::9: icmp type 3 (Time "
                                    "Exceeded in Transit) code 0\n",
                                    0),
                      0u)
                << printed;
    }
    // settings is global, so a verbosity left at 1 would make later tests print their refused
    // messages.
    settings.verbosity = 0;
}

// With several probes in flight an answer names its own probe, and only
// probes still awaited can be answered.
TEST(Hopscan6MatchReply, SeveralProbesInFlight)
{
    settings = trace_settings{};
    state.probe_id = our_id;
    state.source_port = our_port;
    // Probes 10 to 15 sent; 11 and 14 already settled.
    awaited_probes awaited{10, 0b101101};
    // Bit n of the mask stands for probe 10 + n, so 0b101101 awaits 10, 12, 13 and 15. The last
    // two cases lie 64 away on either side: a shift count that kept only its low six bits would
    // take both for probe 10.
    const std::pair<std::uint32_t, bool> cases[] = {
        {9, false},  {10, true}, {11, false}, {12, true},       {13, true},
        {14, false}, {15, true}, {16, false}, {10 + 64, false}, {10 - 64, false},
    };
    for (const auto& [quoted, answers] : cases) {
        SCOPED_TRACE(quoted);
        auto msg = error_quoting(3, 0, quote::plain, our_id, quoted);
        std::uint32_t seq = 0;
        timeval sent{};
        EXPECT_EQ(match_reply(msg, awaited, seq, sent),
                  answers ? verdict::time_exceeded : verdict::none);
        // The number is handed back only with a match; otherwise seq keeps the 0 it was given,
        // which is none of the quoted numbers.
        EXPECT_EQ(seq, answers ? quoted : 0u);
    }
    // Across the wrap of the probe numbers.
    awaited_probes wrapped{0xfffffffeu, 0b111};
    // Three bits from 0xfffffffe cover 0xfffffffe, 0xffffffff and 0, because the distance is
    // counted modulo 2^32. Number 1 is at distance 3, whose bit is clear.
    EXPECT_TRUE(wrapped.contains(0xffffffffu));
    EXPECT_TRUE(wrapped.contains(0u));
    EXPECT_FALSE(wrapped.contains(1u));
}

// The dump shows each 32-bit word as this machine reads it: the bytes 08 09
// 0a 0b are x0b0a0908 on a little-endian machine and x08090a0b on a
// big-endian one. The text of the word made of the bytes first .. first + 3:
std::string host_word(unsigned first)
{
    const unsigned b[4] = {first, first + 1, first + 2, first + 3};
    char text[16];
    if constexpr (std::endian::native == std::endian::little)
        std::snprintf(text, sizeof text, "x%02x%02x%02x%02x", b[3], b[2], b[1], b[0]);
    else
        std::snprintf(text, sizeof text, "x%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
    return text;
}

// Holds the helper to literal text, since the dump tests below build their expected words with it.
TEST(Hopscan6DumpMessage, HostWordsAreReadInTheMachinesByteOrder)
{
    EXPECT_EQ(host_word(8), std::endian::native == std::endian::little ? "x0b0a0908" : "x08090a0b");
}

TEST(Hopscan6DumpMessage, ExactText)
{
    // With each byte equal to its offset, the source printed as 1011 to 1e1f must come from bytes
    // 16 to 31, and the destination from 32 to 47. The word lines are labelled from 40 while their
    // bytes start at 8, right after the ICMPv6 header: 64 bytes give six lines, 40 to 60.
    std::vector<std::uint8_t> echo(64);
    for (std::size_t i = 0; i < echo.size(); ++i)
        echo[i] = static_cast<std::uint8_t>(i);
    echo[0] = 129;
    echo[1] = 0;
    captured_stream out;
    dump_message(out.get(), echo);
    EXPECT_EQ(out.text(), "\n64 bytes from 1011:1213:1415:1617:1819:1a1b:1c1d:1e1f to "
                          "2021:2223:2425:2627:2829:2a2b:2c2d:2e2f"
                          ": icmp type 129 (Echo Reply) code 0\n"
                          "40: " +
                              host_word(8) +
                              "\n"
                              "44: " +
                              host_word(12) +
                              "\n"
                              "48: " +
                              host_word(16) +
                              "\n"
                              "52: " +
                              host_word(20) +
                              "\n"
                              "56: " +
                              host_word(24) +
                              "\n"
                              "60: " +
                              host_word(28) + "\n");
}

// Missing address bytes print as zero. At 41 bytes the destination has only its first nine, 20 to
// 28, and so ends in 2800::; at 20 bytes the source has four and the destination none. A word line
// needs a length above its label, so 40 bytes give none and 41 give one.
TEST(Hopscan6DumpMessage, ShortMessagesHaveNoWordLinesAndNoBorrowedBytes)
{
    struct short_case {
        std::size_t len;
        std::string text;
    };
    const short_case cases[] = {
        {40, "\n40 bytes from 1011:1213:1415:1617:1819:1a1b:1c1d:1e1f to 2021:2223:2425:2627::"
             ": icmp type 136 (OUT-OF-RANGE) code 0\n"},
        {41, "\n41 bytes from 1011:1213:1415:1617:1819:1a1b:1c1d:1e1f to 2021:2223:2425:2627:2800::"
             ": icmp type 136 (OUT-OF-RANGE) code 0\n"
             "40: " +
                 host_word(8) + "\n"},
        {20, "\n20 bytes from 1011:1213:: to ::: icmp type 136 (OUT-OF-RANGE) code 0\n"},
    };
    // The whole buffer is filled, so a byte taken from past the given length would show up as a
    // nonzero digit in an address.
    std::array<std::uint8_t, reply_buf_size> buf{};
    for (std::size_t i = 0; i < buf.size(); ++i)
        buf[i] = static_cast<std::uint8_t>(i);
    buf[0] = 136;
    buf[1] = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        captured_stream out;
        dump_message(out.get(), std::span<const std::uint8_t>(buf.data(), c.len));
        EXPECT_EQ(out.text(), c.text);
    }
}

TEST(Hopscan6Icmp6TypeLabel, Names)
{
    // 5, 127 and 133 are the neighbours of the two named ranges, 0 to 4 and 128 to 132, and 255 is
    // the largest type a byte can hold.
    const std::pair<int, const char*> cases[] = {
        {0, "Error"},
        {1, "Destination Unreachable"},
        {2, "Packet Too Big"},
        {3, "Time Exceeded in Transit"},
        {4, "Parameter Problem"},
        {5, "OUT-OF-RANGE"},
        {127, "OUT-OF-RANGE"},
        {128, "Echo Request"},
        {129, "Echo Reply"},
        {130, "Membership Query"},
        {131, "Membership Report"},
        {132, "Membership Reduction"},
        {133, "OUT-OF-RANGE"},
        {136, "OUT-OF-RANGE"},
        {255, "OUT-OF-RANGE"},
    };
    for (const auto& [type, name] : cases)
        EXPECT_STREQ(icmp6_type_label(static_cast<std::uint8_t>(type)), name) << type;
}

namespace {

// Being wider than 16 bits, this number cannot be recovered from the Echo sequence, which is just
// 7; the full value has to come from the probe header.
constexpr std::uint32_t echo_probe_no = 0x10007;  // the Echo sequence holds its low 16 bits

// An Echo probe as -I sends it, or the Echo Reply to it: the 8-byte
// ICMPv6 header (identifier, sequence), then the 16-byte probe header.
std::vector<std::uint8_t> echo_message(std::uint8_t type, std::uint16_t identifier,
                                       std::uint16_t echo_seq, std::uint32_t id, std::uint32_t seq)
{
    // Code and checksum stay zero. The number appears twice, as echo_seq in bytes 6 and 7 and in
    // full at byte 12, and the two are separate arguments so that a case can make them disagree.
    std::vector<std::uint8_t> m(24, 0);
    m[0] = type;
    m[4] = static_cast<std::uint8_t>(identifier >> 8);
    m[5] = static_cast<std::uint8_t>(identifier);
    m[6] = static_cast<std::uint8_t>(echo_seq >> 8);
    m[7] = static_cast<std::uint8_t>(echo_seq);
    put_be32(m, 8, id);
    put_be32(m, 12, seq);
    put_host32(m, 16, 1700000000);
    put_host32(m, 20, 123456);
    return m;
}

// An ICMPv6 error quoting an Echo probe, behind its IPv6 header with next
// header `next` (58, or 44 for a first fragment holding it).
[[gnu::noinline]] std::vector<std::uint8_t>
error_quoting_echo(std::uint8_t type, std::uint8_t code, std::uint8_t next,
                   const std::vector<std::uint8_t>& probe)
{
    // The headers are laid out in a fixed array and copied into a vector of
    // the final size: growing or inserting into the vector draws false
    // array-bounds, stringop-overflow and null-dereference warnings from
    // g++ 12 at -O3. Inlined into a long test body, even the copy below
    // draws a false null-dereference warning there, so it stays a call.
    std::array<std::uint8_t, 56> head{};
    head[0] = type;
    head[1] = code;
    head[8] = 0x60;
    head[14] = next;
    std::size_t head_size = 48;
    // The fragment header names ICMPv6 as what it carries, and moves the probe from byte 48 to
    // byte 56.
    if (next == 44) {
        head[48] = 58;
        head[51] = 0x01;  // offset 0, more fragments
        head_size = 56;
    }
    std::vector<std::uint8_t> m(head_size + probe.size());
    std::memcpy(m.data(), head.data(), head_size);
    // An empty vector may give a null data(), which memcpy must not receive even for a size of 0.
    if (!probe.empty())
        std::memcpy(m.data() + head_size, probe.data(), probe.size());
    return m;
}

}  // namespace

// An Echo run is recognised by the identifier, which must equal state.source_port, together with
// the process id and number in the probe header. The last two cases turn this round and show that
// a UDP run accepts neither an Echo Reply nor a quoted Echo Request.
TEST(Hopscan6MatchReply, EchoProbes)
{
    settings = trace_settings{};
    state.probe_id = our_id;
    state.source_port = our_port;
    constexpr std::uint32_t seq = echo_probe_no;
    // The defaults make a request that belongs to this run, so each case names only what it
    // changes.
    auto request = [&](std::uint16_t identifier = our_port, std::uint32_t quoted = echo_probe_no,
                       std::uint16_t low = static_cast<std::uint16_t>(echo_probe_no)) {
        return echo_message(128, identifier, low, our_id, quoted);
    };
    auto reply = [&](std::uint16_t identifier = our_port,
                     std::uint16_t low = static_cast<std::uint16_t>(echo_probe_no)) {
        return echo_message(129, identifier, low, our_id, seq);
    };
    // Identifier and sequence are right here; the process id in the probe header is the one thing
    // that differs.
    auto reply_other_id =
        echo_message(129, our_port, static_cast<std::uint16_t>(seq), our_id + 1, seq);
    auto reply_cut = reply();
    reply_cut.pop_back();
    auto udp_quote = error_quoting(3, 0, quote::plain, our_id, seq);
    struct echo_case {
        const char* what;
        probe_method method;
        std::vector<std::uint8_t> msg;
        verdict expected;
    };
    // The older probe is consistent in itself, 0x10006 with the low half 6, so it is refused for
    // not being awaited and not for a mismatch. The quoted reply is likewise right in everything
    // but its type, 129 where a request has 128.
    const echo_case cases[] = {
        {"time exceeded", probe_method::echo, error_quoting_echo(3, 0, 58, request()),
         verdict::time_exceeded},
        {"time exceeded, first fragment", probe_method::echo,
         error_quoting_echo(3, 0, 44, request()), verdict::time_exceeded},
        {"no route", probe_method::echo, error_quoting_echo(1, 0, 58, request()),
         verdict::no_route},
        {"prohibited", probe_method::echo, error_quoting_echo(1, 1, 58, request()),
         verdict::prohibited},
        {"address unreachable", probe_method::echo, error_quoting_echo(1, 3, 58, request()),
         verdict::address_unreachable},
        {"echo reply", probe_method::echo, reply(), verdict::echo_reply},
        {"echo reply, another run's identifier", probe_method::echo, reply(our_port + 1),
         verdict::none},
        {"echo reply, sequence not the probe's", probe_method::echo, reply(our_port, 8),
         verdict::none},
        {"echo reply, another process id", probe_method::echo, reply_other_id, verdict::none},
        {"echo reply one byte short", probe_method::echo, reply_cut, verdict::none},
        {"quote of another run's request", probe_method::echo,
         error_quoting_echo(3, 0, 58, request(1)), verdict::none},
        {"quote of an older probe", probe_method::echo,
         error_quoting_echo(3, 0, 58, request(our_port, seq - 1, 6)), verdict::none},
        {"quote of a reply, not a request", probe_method::echo,
         error_quoting_echo(3, 0, 58, echo_message(129, our_port, 7, our_id, seq)), verdict::none},
        {"quote of a UDP probe", probe_method::echo, udp_quote, verdict::none},
        {"echo reply to a UDP run", probe_method::udp, reply(), verdict::none},
        {"echo request quote to a UDP run", probe_method::udp,
         error_quoting_echo(3, 0, 58, request()), verdict::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // match_reply takes the method from the global settings, so it has to be set before each
        // call.
        settings.method = c.method;
        std::uint32_t got_seq = 0;
        timeval sent{-1, -1};
        verdict got = match_reply(c.msg, awaited_probes::only(seq), got_seq, sent);
        EXPECT_EQ(got, c.expected);
        if (got != verdict::none) {
            EXPECT_EQ(got_seq, seq);
            EXPECT_EQ(sent.tv_sec, 1700000000);
            EXPECT_EQ(sent.tv_usec, 123456);
        }
    }
    // Puts the default method back, so that the tests that run after this one do not inherit the
    // last case's choice.
    settings = trace_settings{};
}
