// The judging of single datagrams and the folding of single samples, at the
// edges of their rules, with the probe state of a run that sent three probes.
#include "option_exchange.hpp"
#include "scripted_peer.hpp"
#include "timestamp_exchange.hpp"

#include <gtest/gtest.h>

#include <string>

namespace skewprobe::testing {
namespace {

// Probe 3 left at 10:00:00.000 by the wall clock, and at 5 s by the probe
// clock; its reply is read 10.5 ms later by the probe clock.
constexpr std::int32_t sent_ms = 36000000;
constexpr std::int64_t sent_us = 5000000;
constexpr std::int64_t received_us = sent_us + 10500;

// A Timestamp Reply to probe 3 read `rtt` ms after it left by the wall clock.
struct judge_case {
    const char* name;
    reply_judge judge;
    int option;
    bytes (*datagram)();
    std::int64_t rtt;
    reply_verdict::kind_t kind;
    int status = status_ok;
};

bytes reply_with_stamp(std::uint32_t stamp)
{
    return timestamp_reply(3, sent_ms, stamp);
}
bytes whole_reply()
{
    return reply_with_stamp(sent_ms + 4);
}

bytes cut_reply(std::size_t icmp_bytes)
{
    bytes m = icmp_message(icmp_timestamp_reply, test_ident, 3, sent_ms, sent_ms + 4);
    m.resize(icmp_bytes);
    store_host16(m, 2, 0);
    store_host16(m, 2, internet_checksum(m));
    return ipv4_datagram(m);
}

bytes with_sequence(std::uint16_t seq)
{
    return timestamp_reply(seq, sent_ms, sent_ms + 4);
}

bytes echo_with(std::uint32_t peer_receive, std::uint32_t last)
{
    return echo_reply(3, returned_option(36, 37, 0x03, {sent_ms, peer_receive, sent_ms + 3, last}));
}

const judge_case judge_cases[] = {
    {"WholeReply", judge_timestamp_reply, 0, whole_reply, 10, reply_verdict::sample},
    {"RoundTripOneStampStepPastTheTimePassed", judge_timestamp_reply, 0, whole_reply, 11,
     reply_verdict::sample},
    {"RoundTripLongerThanThatIsImpossible", judge_timestamp_reply, 0, whole_reply, 12,
     reply_verdict::answered_only},
    {"NegativeRoundTrip", judge_timestamp_reply, 0, whole_reply, -1, reply_verdict::answered_only},
    {"SequenceZeroNeverWentOut", judge_timestamp_reply, 0, [] { return with_sequence(0); }, 10,
     reply_verdict::ignore},
    {"SequenceNotYetSent", judge_timestamp_reply, 0, [] { return with_sequence(4); }, 10,
     reply_verdict::ignore},
    {"WrongChecksum", judge_timestamp_reply, 0,
     [] {
         bytes d = whole_reply();
         d[22] ^= 1;
         return d;
     },
     10, reply_verdict::ignore},
    {"SixteenBytes", judge_timestamp_reply, 0, [] { return cut_reply(16); }, 10,
     reply_verdict::ignore},
    {"NineteenBytes", judge_timestamp_reply, 0, [] { return cut_reply(19); }, 10,
     reply_verdict::ignore},
    {"HeaderLengthBelowTwentyBytes", judge_timestamp_reply, 0,
     [] {
         bytes d = whole_reply();
         d[0] = 0x44;
         return d;
     },
     10, reply_verdict::ignore},
    {"LastMillisecondOfTheDay", judge_timestamp_reply, 0, [] { return reply_with_stamp(86399999); },
     10, reply_verdict::sample},
    {"StampOfOneDay", judge_timestamp_reply, 0, [] { return reply_with_stamp(86400000); }, 10,
     reply_verdict::answered_only},
    {"StampWithTheTopBit", judge_timestamp_reply, 0,
     [] { return reply_with_stamp(0x80000000U | 4); }, 10, reply_verdict::finish,
     status_nonstandard_stamp},
    {"EchoWhole", judge_echo_reply, 36, [] { return echo_with(sent_ms + 2, sent_ms + 10); }, 0,
     reply_verdict::sample},
    {"EchoLastSlotPastTheTimePassed", judge_echo_reply, 36,
     [] { return echo_with(sent_ms + 2, sent_ms + 12); }, 0, reply_verdict::answered_only},
    // A peer's stamp: the round trip, from our own two stamps, is true.
    {"EchoPeerStampOfOneDay", judge_echo_reply, 36,
     [] { return echo_with(86400000, sent_ms + 10); }, 0, reply_verdict::answered_only},
    {"EchoWrongChecksum", judge_echo_reply, 36,
     [] {
         bytes d = echo_with(sent_ms + 2, sent_ms + 10);
         d.back() ^= 1;
         return d;
     },
     0, reply_verdict::ignore},
};

void PrintTo(const judge_case& c, std::ostream* os)
{
    *os << c.name;
}

class Judge : public ::testing::TestWithParam<judge_case> {};

TEST_P(Judge, Datagram)
{
    const judge_case& c = GetParam();
    prepare_run(1000, 0, c.option);
    last_sent_seq = 3;
    probe_sent_us[1] = sent_us - 2000000;
    probe_sent_us[2] = sent_us - 1000000;
    probe_sent_us[3] = sent_us;
    const bytes d = c.datagram();
    const reply_verdict v = c.judge(d, receive_instant{sent_ms + c.rtt, received_us});
    EXPECT_EQ(v.kind, c.kind);
    if (c.kind != reply_verdict::ignore) {
        EXPECT_EQ(v.seq, 3);
    }
    if (c.kind == reply_verdict::finish) {
        EXPECT_EQ(v.status, c.status);
    }
    if (c.kind == reply_verdict::sample) {
        EXPECT_EQ(v.round_trip_ms, c.option != 0 ? 10 : c.rtt);  // the option brings its own
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Judge, ::testing::ValuesIn(judge_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The way out and back of one sample as the stamps give them, and what the
// fold makes of them.
struct fold_case {
    const char* name;
    std::int64_t forward_ms;
    std::int64_t backward_ms;
    std::int64_t offset_ms;
    std::int32_t least_rtt_ms;
};

const fold_case fold_cases[] = {
    {"PeerAhead", 1010, -990, 1000, 20},
    {"PeerAheadAcrossItsMidnight", 1 + 43199000 - 86400000, 1 - 43199000 + 86400000, 43199000, 2},
    {"PeerBehindAcrossOurMidnight", 1 - 43199000 - 86400000, 1 + 43199000, -43199000, 2},
    // Exactly half a day either way is the same clock reading; both come
    // out as the lower end of the day's range, with the true round trip.
    {"PeerTwelveHoursAhead", 1 + 43200000, 1 - 43200000, -43200000, 2},
    {"PeerTwelveHoursBehind", 1 - 43200000, 1 + 43200000, -43200000, 2},
    // 10 ms short of half a day ahead, 20 ms out: the way out is corrected,
    // and the offset comes out a day lower, just below the range.
    {"PeerJustShortOfTwelveHoursAhead", 20 + 43199990, 20 - 43199990, -43200010, 40},
};

void PrintTo(const fold_case& c, std::ostream* os)
{
    *os << c.name;
}

class Fold : public ::testing::TestWithParam<fold_case> {};

TEST_P(Fold, Sample)
{
    const fold_case& c = GetParam();
    prepare_run(1000, 0);
    least_rtt_ms = unset_ms;
    sample_minima m;
    reply_verdict v;
    v.kind = reply_verdict::sample;
    v.round_trip_ms = c.forward_ms + c.backward_ms;
    v.forward_ms = c.forward_ms;
    v.backward_ms = c.backward_ms;
    EXPECT_EQ(fold_sample(v, m), c.offset_ms);
    EXPECT_EQ(least_rtt_ms, c.least_rtt_ms);
    EXPECT_EQ(least_rtt_delta_ms, c.offset_ms);
}

INSTANTIATE_TEST_SUITE_P(Table, Fold, ::testing::ValuesIn(fold_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Fold, TieForTheLeastRoundTripKeepsTheEarlierSample)
{
    prepare_run(1000, 0);
    least_rtt_ms = unset_ms;
    least_rtt_delta_ms = unset_ms;
    sample_minima m;
    reply_verdict v;
    v.kind = reply_verdict::sample;
    v.round_trip_ms = 20;
    v.forward_ms = 14;  // offset 4
    v.backward_ms = 6;
    fold_sample(v, m);
    v.forward_ms = 6;  // the same sum, offset -4
    v.backward_ms = 14;
    fold_sample(v, m);
    EXPECT_EQ(least_rtt_ms, 20);
    EXPECT_EQ(least_rtt_delta_ms, 4);
}

}  // namespace
}  // namespace skewprobe::testing
