// measure() against a scripted peer: termination, samples, minima, and the
// datagrams it must not take for answers; the judging of single Timestamp
// Replies.
#include "scripted_peer.hpp"
#include "timestamp_exchange.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace skewprobe::testing {
namespace {

// A reply that takes d1 ms out and d2 ms back from a peer whose clock is
// `offset` ms ahead; the clock, still at the probe's send instant, reads the
// receive instant when it arrives.
std::vector<bytes> answer(const probe& p, std::int64_t d1, std::int64_t d2, std::int64_t offset)
{
    scripted_now_ms += d1 + d2;
    return {timestamp_reply(p.seq, p.originate, p.originate + d1 + offset)};
}

TEST(Measure, ZeroRoundTripEndsAfterOneSample)
{
    const auto run = fresh_run(1000, 0);
    probe first;
    scripted_peer peer(*run, [&](const probe& p) {
        first = p;
        return answer(p, 0, 0, 250);
    });
    peer.start();
    EXPECT_EQ(measure(*run, peer.far_address), status_ok);
    peer.stop();
    EXPECT_EQ(peer.probes_seen(), 1);
    EXPECT_EQ(first.type, icmp_timestamp);
    EXPECT_EQ(first.ident, test_ident);
    EXPECT_EQ(first.seq, 1);
    EXPECT_TRUE(first.checksum_ok);
    EXPECT_EQ(first.originate, 3600000);
    EXPECT_EQ(run->smoothed_rtt_ms, 750);
    EXPECT_EQ(run->rtt_deviation_ms, 187);
    EXPECT_EQ(run->least_rtt_ms, 0);
    EXPECT_EQ(run->delta_ms, 250);
    EXPECT_EQ(run->least_rtt_delta_ms, 250);
}

TEST(Measure, SteadyPeerEndsAtFirstQuietWaitAfterFiftySamples)
{
    // Odd probes take 10 ms out and 50 back, even ones 20 out and 21 back:
    // the offset comes from the two separate minima, the least-sum one from
    // the even samples. Both halve a negative odd difference toward zero.
    // Round trips of tens of ms keep every wait long enough for the peer
    // thread to answer on a busy machine.
    const auto run = fresh_run(50, 0);
    scripted_peer peer(*run, [](const probe& p) {
        return p.seq % 2 ? answer(p, 10, 50, -2) : answer(p, 20, 21, -2);
    });
    peer.start();
    EXPECT_EQ(measure(*run, peer.far_address), status_ok);
    peer.stop();
    EXPECT_EQ(peer.probes_seen(), 50);
    EXPECT_EQ(run->last_sent_seq, 50);
    EXPECT_EQ(run->highest_answered_seq, 50);
    EXPECT_EQ(run->least_rtt_ms, 41);
    EXPECT_EQ(run->delta_ms, -7);            // (8 - 23) / 2
    EXPECT_EQ(run->least_rtt_delta_ms, -2);  // (18 - 23) / 2
}

TEST(Measure, FiftiethSampleStillStartsAFreshWait)
{
    // Probe 1 is answered 49 times at once, then once more 360 ms later and
    // again 720 ms later, all with a round trip of 600 ms, so that every
    // wait lasts 600 ms. The fiftieth sample starts a fresh wait, until
    // 960 ms, in which the last copy is a sample; were the wait the one
    // the 49th started, it would have ended at 600 ms. The last copy's way
    // out is 140 ms shorter than the others', which the offset shows.
    const auto run = fresh_run(600, 0);
    scripted_peer* self = nullptr;
    scripted_peer peer(*run, [&](const probe& p) {
        scripted_now_ms = some_midnight_ms + p.originate + 600;
        const bytes copy = timestamp_reply(p.seq, p.originate, p.originate + 300);
        for (int i = 0; i < 49; ++i)
            self->send_now(copy);
        usleep(360000);
        self->send_now(copy);
        usleep(360000);
        return std::vector<bytes>{timestamp_reply(p.seq, p.originate, p.originate + 160)};
    });
    self = &peer;
    peer.start();
    EXPECT_EQ(measure(*run, peer.far_address), status_ok);
    peer.stop();
    EXPECT_EQ(peer.probes_seen(), 1);
    EXPECT_EQ(run->delta_ms, -70);  // (160 - 300) / 2
    EXPECT_EQ(run->least_rtt_delta_ms, 0);
}

TEST(Measure, SilentPeerIsGivenUpBeforeATwelfthProbe)
{
    const auto run = fresh_run(10, 0);
    scripted_peer peer(*run, [](const probe&) { return std::vector<bytes>{}; });
    peer.start();
    EXPECT_EQ(measure(*run, peer.far_address), status_peer_silent);
    peer.stop();
    EXPECT_EQ(peer.probes_seen(), 11);
}

TEST(Measure, PeerFallingSilentIsGivenUpElevenProbesAfterItsLastAnswer)
{
    const auto run = fresh_run(30, 0);
    scripted_peer peer(*run, [](const probe& p) {
        return p.seq <= 3 ? answer(p, 15, 15, 0) : std::vector<bytes>{};
    });
    peer.start();
    EXPECT_EQ(measure(*run, peer.far_address), status_peer_silent);
    peer.stop();
    EXPECT_EQ(peer.probes_seen(), 14);
}

TEST(Measure, DuplicateRepliesAreSamplesToo)
{
    const auto run = fresh_run(40, 0);
    scripted_peer peer(*run, [](const probe& p) {
        std::vector<bytes> r = answer(p, 20, 20, 40);
        r.push_back(r.front());
        return r;
    });
    peer.start();
    EXPECT_EQ(measure(*run, peer.far_address), status_ok);
    peer.stop();
    EXPECT_EQ(run->last_sent_seq, 25);
    EXPECT_EQ(run->delta_ms, 40);
}

TEST(Measure, LateRepliesAreTimedFromTheirOwnProbe)
{
    // Each probe is answered only when the next one arrives, 25 ms after the
    // next probe was sent: 50 ms after its own.
    const auto run = fresh_run(50, 0);
    std::int32_t previous = -1;
    scripted_peer peer(*run, [&](const probe& p) {
        std::vector<bytes> r;
        scripted_now_ms = some_midnight_ms + p.originate + 25;
        if (previous >= 0)
            r.push_back(timestamp_reply(static_cast<std::uint16_t>(p.seq - 1), previous,
                                        previous + 10 + 100));
        previous = p.originate;
        return r;
    });
    peer.start();
    EXPECT_EQ(measure(*run, peer.far_address), status_ok);
    peer.stop();
    EXPECT_EQ(run->last_sent_seq, 51);
    EXPECT_EQ(run->least_rtt_ms, 50);
    EXPECT_EQ(run->delta_ms, 100 - 15);  // 10 ms out, 40 back
}

TEST(Measure, NegativeRoundTripIsSkippedButCountsAsAnswered)
{
    // The first ten replies answer probes stamped just before midnight and
    // arrive just after it; the eleventh is answered at once, and only it
    // reaches the smoothing.
    const auto run = fresh_run(50, 0);
    scripted_now_ms = some_midnight_ms + 86400000 + 5;
    scripted_peer peer(*run, [](const probe& p) {
        if (p.seq <= 10)
            return std::vector<bytes>{timestamp_reply(p.seq, 86400000 - 10, 86400000 - 8)};
        return answer(p, 0, 0, 7);
    });
    peer.start();
    EXPECT_EQ(measure(*run, peer.far_address), status_ok);
    peer.stop();
    EXPECT_EQ(run->last_sent_seq, 11);
    EXPECT_EQ(run->smoothed_rtt_ms, 37);
    EXPECT_EQ(run->rtt_deviation_ms, 9);
    EXPECT_EQ(run->delta_ms, 7);
}

TEST(Measure, OnlyNegativeRoundTripsEndTheRunAfterElevenProbes)
{
    // Answered, so the peer is not down, but never a sample: the run ends
    // when a silent peer's would. (A run that went on would find the peer
    // silent after the fifteenth probe.)
    const auto run = fresh_run(10, 0);
    scripted_peer peer(*run, [](const probe& p) {
        if (p.seq > 15)
            return std::vector<bytes>{};
        return std::vector<bytes>{timestamp_reply(p.seq, p.originate + 5000, p.originate)};
    });
    peer.start();
    EXPECT_EQ(measure(*run, peer.far_address), status_no_usable_reply);
    peer.stop();
    EXPECT_EQ(peer.probes_seen(), 11);
    EXPECT_EQ(run->highest_answered_seq, 11);
    EXPECT_EQ(run->smoothed_rtt_ms, 10);
}

TEST(Measure, NonStandardStampEndsEvenAfterGoodSamples)
{
    const auto run = fresh_run(60, 0);
    scripted_peer peer(*run, [](const probe& p) {
        if (p.seq <= 5)
            return answer(p, 30, 30, 0);
        return std::vector<bytes>{timestamp_reply(p.seq, p.originate, 0x80000000U | 1234U)};
    });
    peer.start();
    EXPECT_EQ(measure(*run, peer.far_address), status_nonstandard_stamp);
    peer.stop();
    EXPECT_EQ(peer.probes_seen(), 6);
}

// Datagrams that arrive before the real answer to probe 1. Each would end
// the run with delta 999 if it were taken for an answer; the real answer
// gives 7.
struct stray_case {
    const char* name;
    std::vector<bytes> (*make)(const probe&);
};

bytes bogus_reply(const probe& p)
{
    return timestamp_reply(p.seq, p.originate, p.originate + 999);
}

const stray_case stray_cases[] = {
    {"EchoReply",
     [](const probe& p) {
         return std::vector<bytes>{ipv4_datagram(icmp_message(
             icmp_echo_reply, test_ident, p.seq, static_cast<std::uint32_t>(p.originate), 0))};
     }},
    {"TimestampRequest",
     [](const probe& p) {
         return std::vector<bytes>{ipv4_datagram(icmp_message(
             icmp_timestamp, test_ident, p.seq, static_cast<std::uint32_t>(p.originate),
             static_cast<std::uint32_t>(p.originate + 999)))};
     }},
    {"OtherIdentifier",
     [](const probe& p) {
         return std::vector<bytes>{
             timestamp_reply(p.seq, p.originate, p.originate + 999, test_ident ^ 1)};
     }},
    {"SequenceNotYetSent",
     [](const probe& p) {
         return std::vector<bytes>{timestamp_reply(static_cast<std::uint16_t>(p.seq + 1),
                                                   p.originate, p.originate + 999)};
     }},
    {"ShortDatagramAfterAFullOne",
     [](const probe& p) {
         // The full one is rejected by its identifier; the short one stops
         // before the stamps, which must not be taken from the first.
         bytes full = timestamp_reply(p.seq, p.originate, p.originate + 999, test_ident ^ 1);
         bytes cut = timestamp_reply(p.seq, p.originate, 0);
         cut.resize(28);
         return std::vector<bytes>{full, cut};
     }},
    {"IcmpHeaderAfterAnOption",
     [](const probe& p) {
         // A full reply at offset 20, but the header length says 24: the
         // ICMP header starts at 24, where there is no Timestamp Reply.
         bytes d = bogus_reply(p);
         d[0] = 0x46;
         d.resize(d.size() + 4, 0);
         return std::vector<bytes>{d};
     }},
};

void PrintTo(const stray_case& c, std::ostream* os)
{
    *os << c.name;
}

class MeasureIgnores : public ::testing::TestWithParam<stray_case> {};

TEST_P(MeasureIgnores, StrayDatagram)
{
    const auto run = fresh_run(1000, 0);
    scripted_peer peer(*run, [](const probe& p) {
        scripted_now_ms = some_midnight_ms + p.originate;
        std::vector<bytes> r = GetParam().make(p);
        r.push_back(timestamp_reply(p.seq, p.originate, p.originate + 7));
        return r;
    });
    peer.start();
    EXPECT_EQ(measure(*run, peer.far_address), status_ok);
    peer.stop();
    EXPECT_EQ(run->delta_ms, 7);
    EXPECT_EQ(run->smoothed_rtt_ms, 750);
}

INSTANTIATE_TEST_SUITE_P(Table, MeasureIgnores, ::testing::ValuesIn(stray_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Single Timestamp Replies judged at the edges of the rules.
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

const judge_case timestamp_reply_cases[] = {
    {"WholeReply", whole_reply, 10, verdict_kind::sample},
    {"RoundTripOneStampStepPastTheTimePassed", whole_reply, 11, verdict_kind::sample},
    {"RoundTripLongerThanThatIsImpossible", whole_reply, 12, verdict_kind::answered_only},
    {"NegativeRoundTrip", whole_reply, -1, verdict_kind::answered_only},
    {"SequenceZeroNeverWentOut", [] { return with_sequence(0); }, 10, verdict_kind::ignore},
    {"SequenceNotYetSent", [] { return with_sequence(4); }, 10, verdict_kind::ignore},
    {"WrongChecksum",
     [] {
         bytes d = whole_reply();
         d[22] ^= 1;
         return d;
     },
     10, verdict_kind::ignore},
    {"SixteenBytes", [] { return cut_reply(16); }, 10, verdict_kind::ignore},
    {"NineteenBytes", [] { return cut_reply(19); }, 10, verdict_kind::ignore},
    {"HeaderLengthBelowTwentyBytes",
     [] {
         bytes d = whole_reply();
         d[0] = 0x44;
         return d;
     },
     10, verdict_kind::ignore},
    {"LastMillisecondOfTheDay", [] { return reply_with_stamp(86399999); }, 10,
     verdict_kind::sample},
    {"StampOfOneDay", [] { return reply_with_stamp(86400000); }, 10, verdict_kind::answered_only},
    {"StampWithTheTopBit", [] { return reply_with_stamp(0x80000000U | 4); }, 10,
     verdict_kind::finish, status_nonstandard_stamp},
};

class TimestampReplyJudge : public ::testing::TestWithParam<judge_case> {};

TEST_P(TimestampReplyJudge, Datagram)
{
    check_judged(GetParam(), judge_timestamp_reply, 0, GetParam().rtt);
}

INSTANTIATE_TEST_SUITE_P(Table, TimestampReplyJudge, ::testing::ValuesIn(timestamp_reply_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Measure, DatagramsQueuedBeforeTheRunAreDrained)
{
    const auto run = fresh_run(1000, 0);
    scripted_peer peer(*run, [](const probe& p) { return answer(p, 0, 0, 7); });
    // Looks like an answer to probe 1 with delta 999.
    peer.send_now(timestamp_reply(1, 3600000, 3600000 + 999));
    peer.send_now(timestamp_reply(1, 3600000, 3600000 + 999));
    usleep(20000);
    peer.start();
    EXPECT_EQ(measure(*run, peer.far_address), status_ok);
    peer.stop();
    EXPECT_EQ(run->delta_ms, 7);
}

TEST(Measure, FailedSendIsReported)
{
    const auto run = fresh_run(10, 0);
    scripted_peer peer(*run, [](const probe&) { return std::vector<bytes>{}; });
    sockaddr_in nowhere = peer.far_address;
    nowhere.sin_port = 0;  // a datagram socket refuses to send to port 0
    const descriptor fd(socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(fd.is_open());
    run->settings.raw_socket = fd.get();
    EXPECT_EQ(measure(*run, nowhere), status_send_failed);
}

TEST(Measure, FailedReadIsReportedWithItsError)
{
    // With the peer's end gone the probe is refused, and the refusal is
    // what the next read returns.
    const auto run = fresh_run(200, 0);
    scripted_peer peer(*run, [](const probe&) { return std::vector<bytes>{}; });
    peer.close_far();
    errno = 0;
    EXPECT_EQ(measure(*run, peer.far_address), status_error);
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(Measure, TerminalModeWritesADotPerSample)
{
    const auto run = fresh_run(50, 0);
    run->settings.terminal_mode = true;
    scripted_peer peer(*run, [](const probe& p) {
        if (p.seq == 3)
            return answer(p, 0, 0, 1);
        std::vector<bytes> r = answer(p, 25, 25, 1);
        r.push_back(r.front());
        return r;
    });
    ::testing::internal::CaptureStdout();
    peer.start();
    const measure_status result = measure(*run, peer.far_address);
    peer.stop();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, status_ok);
    EXPECT_EQ(out, ".....");
}

}  // namespace
}  // namespace skewprobe::testing
