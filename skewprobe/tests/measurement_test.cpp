// The smoothing of round trips and the folding of single samples, at the
// edges of their rules.
#include "scripted_peer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace skewprobe::testing {
namespace {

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
    const auto run = fresh_run(1000, 0);
    sample_minima m;
    reply_verdict v;
    v.kind = verdict_kind::sample;
    v.round_trip_ms = c.forward_ms + c.backward_ms;
    v.forward_ms = c.forward_ms;
    v.backward_ms = c.backward_ms;
    EXPECT_EQ(fold_sample(*run, v, m), c.offset_ms);
    EXPECT_EQ(run->least_rtt_ms, c.least_rtt_ms);
    EXPECT_EQ(run->least_rtt_delta_ms, c.offset_ms);
}

INSTANTIATE_TEST_SUITE_P(Table, Fold, ::testing::ValuesIn(fold_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Fold, TieForTheLeastRoundTripKeepsTheEarlierSample)
{
    const auto run = fresh_run(1000, 0);
    sample_minima m;
    reply_verdict v;
    v.kind = verdict_kind::sample;
    v.round_trip_ms = 20;
    v.forward_ms = 14;  // offset 4
    v.backward_ms = 6;
    fold_sample(*run, v, m);
    v.forward_ms = 6;  // the same sum, offset -4
    v.backward_ms = 14;
    fold_sample(*run, v, m);
    EXPECT_EQ(run->least_rtt_ms, 20);
    EXPECT_EQ(run->least_rtt_delta_ms, 4);
}

TEST(Smoothing, FollowsTheRoundTripWithTruncatingDivisions)
{
    const auto run = fresh_run(1000, 0);
    smooth_round_trip(*run, 0);
    EXPECT_EQ(run->smoothed_rtt_ms, 750);
    EXPECT_EQ(run->rtt_deviation_ms, 187);
    smooth_round_trip(*run, 3);
    EXPECT_EQ(run->smoothed_rtt_ms, 563);   // 2253 / 4
    EXPECT_EQ(run->rtt_deviation_ms, 280);  // (561 + 560) / 4
}

TEST(Smoothing, FarOutRoundTripsSaturateInsteadOfOverflowing)
{
    const auto run = fresh_run(2147483647, 2147483647);
    smooth_round_trip(*run, 4294967295LL);
    EXPECT_EQ(run->smoothed_rtt_ms, 2147483647);
    EXPECT_GE(run->rtt_deviation_ms, 0);
    EXPECT_EQ(clamp_to_i32(-5000000000LL), -2147483647 - 1);
    EXPECT_EQ(clamp_to_i32(-43200000), -43200000);
}

}  // namespace
}  // namespace skewprobe::testing
