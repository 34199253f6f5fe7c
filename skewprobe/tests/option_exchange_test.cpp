// measure_by_option() against a scripted peer that returns the timestamp
// option as a kernel would, or as it should not; the judging of single Echo
// Replies; the option as it is built.
#include "option_exchange.hpp"
#include "scripted_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace skewprobe::testing {
namespace {

constexpr std::uint32_t offset_ms = 5000;

// All four instants of a zero round trip with the peer 5000 ms ahead.
std::vector<std::uint32_t> good_stamps(const probe& p)
{
    const auto t = static_cast<std::uint32_t>(p.originate);
    return {t, t + offset_ms, t + offset_ms, t};
}

struct option_case {
    const char* name;
    int option;                    // 36 (-o) or 28 (-o1)
    bytes (*reply)(const probe&);  // the option as it comes back
    measure_status status;
    const char* diagnostics;  // standard error, exactly
    std::int32_t delta = 0;   // when status_ok
};

bytes four_slots(const probe& p)
{
    return returned_option(36, 37, 0x03, good_stamps(p));
}

bytes three_slots(const probe& p)
{
    const auto t = static_cast<std::uint32_t>(p.originate);
    return returned_option(28, 29, 0x03, {t, t + offset_ms, t});
}

const option_case option_cases[] = {
    {"FourStamps", 36, four_slots, status_ok, "", 5000},
    {"ThreeStampsWithOneSlotLess", 28, three_slots, status_ok, "", 5000},
    {"FlagZero", 36, [](const probe& p) { return returned_option(36, 37, 0x00, good_stamps(p)); },
     status_nonstandard_stamp, "Wrong timestamp 0\n"},
    {"FlagOne", 28, [](const probe& p) { return returned_option(28, 29, 0x01, good_stamps(p)); },
     status_nonstandard_stamp, "Wrong timestamp 1\n"},
    {"OverflowOneWithThreeSlotsIsSilent", 28,
     [](const probe& p) {
         bytes o = three_slots(p);
         o[3] = 0x13;
         return o;
     },
     status_ok, "", 5000},
    {"OverflowOneWithFourSlotsIsReported", 36,
     [](const probe& p) { return returned_option(36, 37, 0x13, good_stamps(p)); }, status_ok,
     "Overflow 1 hops\n", 5000},
    {"OverflowTwoWithThreeSlotsIsReported", 28,
     [](const probe& p) {
         bytes o = three_slots(p);
         o[3] = 0x23;
         return o;
     },
     status_ok, "Overflow 2 hops\n", 5000},
    {"PointerFiveMeansNothingStamped", 36,
     [](const probe&) { return returned_option(36, 5, 0x03, {}); }, status_wrong_timestamps,
     "wrong timestamps\n"},
    {"PointerBetweenSlotsCountsOnlyWholeOnes", 36,
     [](const probe& p) { return returned_option(36, 36, 0x03, good_stamps(p)); },
     status_wrong_timestamps, "wrong timestamps\n"},
    {"ThreeStampsWhereFourWereAsked", 36,
     [](const probe& p) {
         std::vector<std::uint32_t> s = good_stamps(p);
         s.pop_back();
         return returned_option(36, 29, 0x03, s);
     },
     status_wrong_timestamps, "wrong timestamps\n"},
    {"StampOfZero", 36,
     [](const probe& p) {
         std::vector<std::uint32_t> s = good_stamps(p);
         s[2] = 0;
         return returned_option(36, 37, 0x03, s);
     },
     status_wrong_timestamps, "wrong timestamps\n"},
    {"TopBitInAFilledSlot", 36,
     [](const probe& p) {
         std::vector<std::uint32_t> s = good_stamps(p);
         s[1] |= 0x80000000U;
         return returned_option(36, 37, 0x03, s);
     },
     status_nonstandard_stamp, ""},
    {"TopBitInAnUnfilledSlotIsNotRead", 36,
     [](const probe& p) {
         std::vector<std::uint32_t> s = good_stamps(p);
         s[3] = 0x80000000U;
         return returned_option(36, 29, 0x03, s);
     },
     status_wrong_timestamps, "wrong timestamps\n"},
    {"SlotBeyondTheFourthIsOnlyTestedForItsTopBit", 36,
     [](const probe& p) {
         // The length byte claims a fifth slot past the header's end; its
         // stamp would be the ICMP identifier, whose top bit is set.
         bytes o = four_slots(p);
         o[1] = 44;
         o[2] = 45;
         return o;
     },
     status_nonstandard_stamp, ""},
    {"PointerBeyondTheOptionIsBoundedByItsLength", 36,
     [](const probe& p) {
         // Claims five slots in a four-slot option; where a fifth stamp
         // would be, the ICMP identifier that follows has its top bit set.
         bytes o = four_slots(p);
         o[2] = 45;
         return o;
     },
     status_ok, "", 5000},
};

void PrintTo(const option_case& c, std::ostream* os)
{
    *os << c.name;
}

class OptionReply : public ::testing::TestWithParam<option_case> {};

TEST_P(OptionReply, IsJudged)
{
    const option_case& c = GetParam();
    const auto run = fresh_run(1000, 0, c.option);
    probe first;
    scripted_peer peer(*run, [&](const probe& p) {
        if (p.seq == 1)
            first = p;
        scripted_now_ms = some_midnight_ms + p.originate;
        bytes r = echo_reply(p.seq, c.reply(p));
        return std::vector<bytes>{r};
    });
    peer.start();
    ::testing::internal::CaptureStderr();
    const measure_status result = measure_by_option(*run, peer.far_address);
    const std::string err = ::testing::internal::GetCapturedStderr();
    peer.stop();
    EXPECT_EQ(first.type, icmp_echo);
    EXPECT_TRUE(first.checksum_ok);
    EXPECT_EQ(result, c.status);
    EXPECT_EQ(err, c.diagnostics);
    if (c.status == status_ok) {
        EXPECT_EQ(peer.probes_seen(), 1);
        EXPECT_EQ(run->delta_ms, c.delta);
        EXPECT_EQ(run->least_rtt_delta_ms, c.delta);
        EXPECT_EQ(run->smoothed_rtt_ms, 750);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, OptionReply, ::testing::ValuesIn(option_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Single Echo Replies with the option judged at the edges of the rules.
bytes echo_with(std::uint32_t peer_receive, std::uint32_t last)
{
    return echo_reply(3, returned_option(36, 37, 0x03, {sent_ms, peer_receive, sent_ms + 3, last}));
}

const judge_case echo_reply_cases[] = {
    {"EchoWhole", [] { return echo_with(sent_ms + 2, sent_ms + 10); }, 0, verdict_kind::sample},
    {"EchoLastSlotPastTheTimePassed", [] { return echo_with(sent_ms + 2, sent_ms + 12); }, 0,
     verdict_kind::answered_only},
    // A peer's stamp: the round trip, from our own two stamps, is true.
    {"EchoPeerStampOfOneDay", [] { return echo_with(86400000, sent_ms + 10); }, 0,
     verdict_kind::answered_only},
    {"EchoWrongChecksum",
     [] {
         bytes d = echo_with(sent_ms + 2, sent_ms + 10);
         d.back() ^= 1;
         return d;
     },
     0, verdict_kind::ignore},
};

class EchoReplyJudge : public ::testing::TestWithParam<judge_case> {};

TEST_P(EchoReplyJudge, Datagram)
{
    // The option brings its own round trip, from our own two stamps.
    check_judged(GetParam(), judge_echo_reply, 36, 10);
}

INSTANTIATE_TEST_SUITE_P(Table, EchoReplyJudge, ::testing::ValuesIn(echo_reply_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(MeasureByOption, FourSlotSamplesLeaveOutThePeersTurnaround)
{
    // Out 20 ms, 10 ms inside the peer, back 15 ms, the peer 100 ms behind.
    const auto run = fresh_run(45, 0, 36);
    scripted_peer peer(*run, [](const probe& p) {
        const auto t = static_cast<std::uint32_t>(p.originate);
        scripted_now_ms += 45;
        return std::vector<bytes>{echo_reply(
            p.seq, returned_option(36, 37, 0x03, {t, t + 20 - 100, t + 30 - 100, t + 45}))};
    });
    peer.start();
    EXPECT_EQ(measure_by_option(*run, peer.far_address), status_ok);
    peer.stop();
    EXPECT_EQ(run->last_sent_seq, 50);
    EXPECT_EQ(run->least_rtt_ms, 35);
    EXPECT_EQ(run->delta_ms, -97);  // (-80 - 115) / 2, toward zero
    EXPECT_EQ(run->least_rtt_delta_ms, -97);
}

TEST(MeasureByOption, OptionNotFirstInTheHeaderIsNeverAnAnswer)
{
    const auto run = fresh_run(10, 0, 36);
    scripted_peer peer(*run, [](const probe& p) {
        bytes o{1, 1, 1, 1};  // four no-operation options ahead of it
        bytes ts = four_slots(p);
        o.insert(o.end(), ts.begin(), ts.end());
        return std::vector<bytes>{echo_reply(p.seq, o)};
    });
    peer.start();
    EXPECT_EQ(measure_by_option(*run, peer.far_address), status_peer_silent);
    peer.stop();
    EXPECT_EQ(peer.probes_seen(), 11);
}

TEST(MeasureByOption, OptionCutShortByTheDatagramIsNotReadPastItsEnd)
{
    // First a full reply for another process, then one whose header claims
    // the option but which ends after slot 0: its other stamps must not be
    // taken from the bytes the first one left behind.
    const auto run = fresh_run(1000, 0, 36);
    constexpr std::uint16_t ident = 0x1234;  // no top bit in its first byte
    run->settings.probe_ident = ident;
    scripted_peer peer(*run, [](const probe& p) {
        scripted_now_ms = some_midnight_ms + p.originate;
        bytes full = echo_reply(p.seq, four_slots(p), ident ^ 1);
        bytes cut(full.begin(), full.begin() + 32);
        cut[0] = 0x46;  // the ICMP header at 24, inside what arrived
        cut[24] = icmp_echo_reply;
        cut[25] = 0;
        store_host16(cut, 28, ident);
        store_host16(cut, 30, p.seq);
        store_host16(cut, 26, 0);
        store_host16(cut, 26, internet_checksum(std::span(cut).subspan(24)));
        return std::vector<bytes>{full, cut};
    });
    peer.start();
    ::testing::internal::CaptureStderr();
    const measure_status result = measure_by_option(*run, peer.far_address);
    const std::string err = ::testing::internal::GetCapturedStderr();
    peer.stop();
    EXPECT_EQ(result, status_wrong_timestamps);
    EXPECT_EQ(err, "wrong timestamps\n");
}

TEST(MeasureByOption, NegativeRoundTripIsSkippedButCountsAsAnswered)
{
    const auto run = fresh_run(50, 0, 28);
    scripted_peer peer(*run, [](const probe& p) {
        const auto t = static_cast<std::uint32_t>(p.originate);
        if (p.seq <= 10)
            return std::vector<bytes>{
                echo_reply(p.seq, returned_option(28, 29, 0x03, {86399990, 86399995, 4}))};
        return std::vector<bytes>{echo_reply(p.seq, returned_option(28, 29, 0x03, {t, t + 3, t}))};
    });
    peer.start();
    EXPECT_EQ(measure_by_option(*run, peer.far_address), status_ok);
    peer.stop();
    EXPECT_EQ(run->last_sent_seq, 11);
    EXPECT_EQ(run->delta_ms, 3);
}

TEST(TimestampOption, IsBuiltWithPrespecifiedAddresses)
{
    in_addr local{};
    in_addr peer{};
    inet_pton(AF_INET, "198.18.0.1", &local);
    inet_pton(AF_INET, "198.18.0.2", &peer);
    const timestamp_option four = build_timestamp_option(36, local, peer);
    const bytes want4{68, 36, 5,   3,  198, 18, 0, 1, 0, 0, 0,   0,  198, 18, 0, 2, 0, 0,
                      0,  0,  198, 18, 0,   2,  0, 0, 0, 0, 198, 18, 0,   1,  0, 0, 0, 0};
    EXPECT_EQ(bytes(four.begin(), four.end()), want4);
    const timestamp_option three = build_timestamp_option(28, local, peer);
    const bytes want3{68, 28, 5, 3, 198, 18, 0,   1,  0, 0, 0, 0, 198, 18,
                      0,  2,  0, 0, 0,   0,  198, 18, 0, 1, 0, 0, 0,   0};
    EXPECT_EQ(bytes(three.begin(), three.begin() + 28), want3);
    EXPECT_TRUE(
        std::all_of(three.begin() + 28, three.end(), [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace skewprobe::testing
