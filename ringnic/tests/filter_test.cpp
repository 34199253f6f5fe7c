// The multicast hash and the receive filter.
#include "test_util.h"

namespace ringnic::model {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

struct HashCase {
    std::array<u8, 6> addr;
    unsigned bit;
};

void PrintTo(const HashCase& c, std::ostream* os)
{
    *os << "bit" << c.bit;
}

class HashTest : public ::testing::TestWithParam<HashCase> {};

// The model does not call multicast_hash_bit, so the two results are computed separately and a
// mistake in one can't hide behind the other.
TEST_P(HashTest, WorkedValues)
{
    hosted::reset();
    const HashCase c = GetParam();
    EXPECT_EQ(multicast_hash_bit(c.addr.data()), c.bit);
    // the chip model's own MSB-first hash agrees
    EXPECT_EQ(ChipModel::hash_bit(c.addr.data()), c.bit);
}

// Bit 62 is MAR7, bit 6 (62 >> 3 = 7, 62 & 7 = 6), and 25 is MAR3, bit 1; the filter cases below
// expect those same bits.
INSTANTIATE_TEST_SUITE_P(Addresses, HashTest,
                         ::testing::Values(HashCase{{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, 31},
                                           HashCase{{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, 62},
                                           HashCase{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 63},
                                           HashCase{{0x01, 0x80, 0xC2, 0x00, 0x00, 0x00}, 25}));

struct FilterCase {
    const char* name;
    unsigned flags;
    std::vector<std::vector<u8>> list;  // entries; a size other than 6 is a bad length
    std::array<u8, 8> mar;
    u8 rcr;
    int messages;
};

void PrintTo(const FilterCase& c, std::ostream* os)
{
    *os << c.name;
}

// BoardTest already brings the ::testing::Test base, so the parameter comes from
// WithParamInterface; TestWithParam would add a second one.
class FilterTest : public BoardTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FilterTest, LoadsHashAndReceiveConfiguration)
{
    const FilterCase c = GetParam();
    open_quietly();
    // Sized once before linking, since growing the vector could move the entries and leave the
    // next pointers dangling.
    std::vector<dev_mc_list> entries(c.list.size());
    for (std::size_t i = 0; i < c.list.size(); ++i) {
        entries[i].dmi_addrlen = static_cast<u8>(c.list[i].size());
        std::copy(c.list[i].begin(), c.list[i].end(), entries[i].dmi_addr);
        entries[i].next = i + 1 < entries.size() ? &entries[i + 1] : nullptr;
    }
    dev()->mc_list = entries.empty() ? nullptr : entries.data();
    dev()->mc_count = static_cast<int>(entries.size());
    dev()->flags |= c.flags;

    dev()->set_multicast_list(dev());

    // CR 0x60 selects page 1 and 0x20 returns to page 0, neither touching start or stop. The
    // return must precede the last RCR write, because offset 0x0C on page 1 is MAR4.
    std::vector<Op> expect = {W(0x0C, 0x04), W(0x00, 0x60)};
    for (unsigned i = 0; i < 8; ++i) {
        expect.push_back(W(0x08 + i, c.mar[i]));
        EXPECT_EQ(chip().mar(i), c.mar[i]) << "MAR" << i;
        EXPECT_EQ(ei().multicast_hash[i], c.mar[i]);
    }
    expect.push_back(W(0x00, 0x20));
    expect.push_back(W(0x0C, c.rcr));
    EXPECT_THAT(ops(), ElementsAreArray(expect));
    for (const auto& a : hosted::trace()) {
        EXPECT_TRUE(a.local_irqs_off);
    }
    EXPECT_EQ(chip().rcr(), c.rcr);
    // Zero messages give an empty list, so an unexpected log line fails the test too.
    std::vector<std::string> msgs(static_cast<std::size_t>(c.messages),
                                  "<6>eth0: invalid multicast address length given.\n");
    EXPECT_THAT(log_texts(), ElementsAreArray(msgs));
}

const std::array<u8, 8> all_ones = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const std::array<u8, 8> all_zero = {};

// RCR 0x04 is AB alone, 0x0C adds AM and 0x1C adds PRO as well. A list with only bad lengths still
// expects AM, but with an all-zero hash no multicast group gets through.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterTest,
    ::testing::Values(
        FilterCase{"promisc_and_allmulti", IFF_PROMISC | IFF_ALLMULTI, {}, all_ones, 0x1C, 0},
        FilterCase{
            "promisc", IFF_PROMISC, {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}}, all_ones, 0x1C, 0},
        FilterCase{"allmulti", IFF_ALLMULTI, {}, all_ones, 0x0C, 0},
        FilterCase{"nothing", 0, {}, all_zero, 0x04, 0},
        FilterCase{"two_groups",
                   0,
                   {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, {0x33, 0x33, 0x00, 0x00, 0x00, 0x01}},
                   {0, 0, 0, 0x80, 0, 0, 0, 0x40},
                   0x0C,
                   0},
        FilterCase{"bad_lengths_only", 0, {{0x01, 0x00, 0x5E, 0x00}, {0x01}}, all_zero, 0x0C, 2},
        FilterCase{"bad_and_good",
                   0,
                   {{0x01, 0x00, 0x5E}, {0x01, 0x80, 0xC2, 0x00, 0x00, 0x00}},
                   {0, 0, 0, 0x02, 0, 0, 0, 0},
                   0x0C,
                   1}));

using FilterStateTest = BoardTest;

// The test does not open the board, so the sequence starts directly with the page switch; MAR and
// the final RCR are still expected.
TEST_F(FilterStateTest, StoppedDeviceGetsNoLeadingReceiveConfiguration)
{
    dev()->flags |= IFF_ALLMULTI;
    dev()->set_multicast_list(dev());
    std::vector<Op> expect = {W(0x00, 0x60)};
    for (unsigned i = 0; i < 8; ++i) {
        expect.push_back(W(0x08 + i, 0xFF));
    }
    expect.push_back(W(0x00, 0x20));
    expect.push_back(W(0x0C, 0x0C));
    EXPECT_THAT(ops(), ElementsAreArray(expect));
}

TEST_F(FilterStateTest, TheChipThenReceivesExactlyWhatTheFilterAllows)
{
    open_quietly();
    // every group first, then only the one joined: the hash starts afresh
    dev()->flags |= IFF_ALLMULTI;
    dev()->set_multicast_list(dev());
    dev()->flags &= ~IFF_ALLMULTI;
    dev_mc_list group{};
    const u8 joined[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    std::copy(joined, joined + 6, group.dmi_addr);
    group.dmi_addrlen = 6;
    dev()->mc_list = &group;
    dev()->set_multicast_list(dev());

    auto to = [](std::initializer_list<u8> dest) {
        // 60 bytes is the shortest frame the model takes; a shorter one would return bad_frame
        // before the filter was tried.
        std::vector<u8> f = frame_to_us(60, 1);
        std::copy(dest.begin(), dest.end(), f.begin());
        return f;
    };
    EXPECT_EQ(chip().receive(to({0x01, 0x00, 0x5E, 0x00, 0x00, 0x01})), RxOutcome::stored);
    // Hash bit 62 must be clear by now; had the all-ones hash survived, this frame would be
    // stored.
    EXPECT_EQ(chip().receive(to({0x33, 0x33, 0x00, 0x00, 0x00, 0x01})), RxOutcome::filtered);
    // Broadcast passes through AB, not the hash: its bit 63 isn't set.
    EXPECT_EQ(chip().receive(to({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})), RxOutcome::stored);
    EXPECT_EQ(chip().receive(to({0x02, 0x00, 0x00, 0x00, 0x00, 0x09})), RxOutcome::filtered);
    EXPECT_EQ(chip().receive(frame_to_us(60, 2)), RxOutcome::stored);
    interrupt();
    ASSERT_EQ(hosted::received().size(), 3u);
    // The joined group and the broadcast both have the group bit, so the model marks both with
    // rsr_phy; the unicast frame is not counted.
    EXPECT_EQ(stats().multicast, 2u);
}

}  // namespace
}  // namespace ringnic::model
