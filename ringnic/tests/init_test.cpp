// Record set-up, chip initialisation, open and close and statistics.
#include "test_util.h"

namespace ringnic::model {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The accesses of NS8390_init up to and including the final stop.
std::vector<Op> init_core_trace(u8 dcr, u8 tx_first, u8 first, u8 end)
{
    // The list is in bus order and compared in full, so an added, dropped or reordered access
    // fails the tests that use it. The closing 0x61 switches to register page 1, where offsets
    // 0x01 to 0x07 mean something else than they did in the lines before.
    std::vector<Op> t = {W(0x00, 0x21),    W(0x0E, dcr),  W(0x0A, 0x00),     W(0x0B, 0x00),
                         W(0x0C, 0x20),    W(0x0D, 0x02), W(0x04, tx_first), W(0x01, first),
                         W(0x03, end - 1), W(0x02, end),  W(0x07, 0xFF),     W(0x0F, 0x00),
                         W(0x00, 0x61)};
    // The read follows its own write, because that pairing is how a byte that did not stick gets
    // noticed and reported with its index.
    for (unsigned i = 0; i < 6; ++i) {
        t.push_back(W(0x01 + i, test_station[i]));
        t.push_back(R(0x01 + i));
    }
    // On page 1 offset 0x07 is the chip's write page, not the interrupt status, so this has to
    // come before the return to page 0 below.
    t.push_back(W(0x07, first));
    t.push_back(W(0x00, 0x21));
    return t;
}

using InitTest = BoardTest;

TEST_F(InitTest, StopFormLoadsTheChipAndLeavesItStopped)
{
    // These bounds differ from the test_ring_first and test_ring_end used elsewhere, so a match
    // shows that the ring is taken from the record. The boundary starts one page below the end:
    // 0x60 - 1 = 0x5F.
    ei().ring_first_page = 0x46;
    ei().ring_end_page = 0x60;
    // The record is dirtied on purpose: tx1, tx2 and txing must come back as 0, while lasttx must
    // keep its 2. The stopped queue likewise makes the cleared XOFF bit visible.
    ei().tx1 = 5;
    ei().tx2 = -1;
    ei().txing = 1;
    ei().lasttx = 2;
    netif_stop_queue(dev());
    held([&] { NS8390_init(dev(), 0); });

    EXPECT_THAT(ops(), ElementsAreArray(init_core_trace(0x48, test_tx_first, 0x46, 0x60)));
    EXPECT_EQ(chip().pstart(), 0x46);
    EXPECT_EQ(chip().bnry(), 0x5F);
    EXPECT_EQ(chip().pstop(), 0x60);
    EXPECT_EQ(chip().curr(), 0x46);
    EXPECT_EQ(ei().next_rx_page, 0x46);
    EXPECT_FALSE(chip().started());
    EXPECT_EQ(chip().imr(), 0x00);
    EXPECT_EQ(chip().isr(), 0x00);
    EXPECT_EQ(chip().rcr(), 0x20);
    EXPECT_EQ(chip().tcr(), 0x02);
    for (unsigned i = 0; i < 6; ++i) {
        EXPECT_EQ(chip().par(i), test_station[i]);
    }
    EXPECT_EQ(ei().tx1, 0);
    EXPECT_EQ(ei().tx2, 0);
    EXPECT_EQ(ei().txing, 0);
    EXPECT_EQ(ei().lasttx, 2) << "lasttx survives initialisation";
    EXPECT_EQ(dev()->state & LINK_STATE_XOFF, 0u);
    EXPECT_THAT(log_texts(), IsEmpty());
}

// Byte order matters only with word transfers: 0x48 for bytes in either order, 0x49 for words, and
// 0x4B for words on a big-endian bus.
struct DcrCase {
    bool words;
    bool big_endian;
    u8 dcr;
};

void PrintTo(const DcrCase& c, std::ostream* os)
{
    *os << "words=" << c.words << " big_endian=" << c.big_endian;
}

class InitDcrTest : public BoardTest, public ::testing::WithParamInterface<DcrCase> {};

// The start form first makes the same accesses as the stop form and then goes on, so the expected
// trace is the shared core plus a tail.
TEST_P(InitDcrTest, StartFormStartsTheChipAndLoadsTheFilter)
{
    const DcrCase c = GetParam();
    ei().word_transfers = c.words ? 1 : 0;
    ei().big_endian_bus = c.big_endian ? 1 : 0;
    held([&] { NS8390_init(dev(), 1); });

    std::vector<Op> expect = init_core_trace(c.dcr, test_tx_first, test_ring_first, test_ring_end);
    // start, then the filter (device not running: no leading RCR write)
    for (Op op : {W(0x07, 0xFF), W(0x0F, 0x3F), W(0x00, 0x22), W(0x0D, 0x00), W(0x0C, 0x04),
                  W(0x00, 0x60)}) {
        expect.push_back(op);
    }
    // After 0x60 has selected page 1, offsets 0x08 to 0x0F are the eight filter bytes. Page 0 must
    // be selected again before 0x0C is written, since on page 1 that offset is the filter byte for
    // i = 4.
    for (unsigned i = 0; i < 8; ++i) {
        expect.push_back(W(0x08 + i, 0x00));
    }
    expect.push_back(W(0x00, 0x20));
    expect.push_back(W(0x0C, 0x04));
    EXPECT_THAT(ops(), ElementsAreArray(expect));
    EXPECT_EQ(chip().dcr(), c.dcr);
    EXPECT_TRUE(chip().started());
    EXPECT_EQ(chip().imr(), 0x3F);
    EXPECT_EQ(chip().tcr(), 0x00);
    EXPECT_EQ(chip().page(), 0u);
}

INSTANTIATE_TEST_SUITE_P(DcrChoices, InitDcrTest,
                         ::testing::Values(DcrCase{false, false, 0x48}, DcrCase{false, true, 0x48},
                                           DcrCase{true, false, 0x49}, DcrCase{true, true, 0x4B}));

// A bad read-back is logged but changes nothing else: the full trace still matches, with no retry
// and no early return.
TEST_F(InitTest, StationAddressMismatchIsReportedPerByteAndInitialisationGoesOn)
{
    chip().set_par_fault(2, 0x01);
    chip().set_par_fault(5, 0x80);
    held([&] { NS8390_init(dev(), 0); });
    EXPECT_THAT(log_texts(), ElementsAre("<3>Hw. address read/write mismap 2\n",
                                         "<3>Hw. address read/write mismap 5\n"));
    EXPECT_THAT(ops(), ElementsAreArray(
                           init_core_trace(0x48, test_tx_first, test_ring_first, test_ring_end)));
}

TEST(EthdevInit, FreshRecordIsZeroAndOperationsAreInstalled)
{
    hosted::reset();
    net_device dev{};
    ASSERT_EQ(ethdev_init(&dev), 0);
    ASSERT_NE(dev.priv, nullptr);
    const auto* bytes = static_cast<const unsigned char*>(dev.priv);
    // Comparing raw bytes covers the whole record, so a field added later is checked without
    // touching this test.
    for (std::size_t i = 0; i < sizeof(ei_nic_state); ++i) {
        ASSERT_EQ(bytes[i], 0) << "byte " << i;
    }
    EXPECT_EQ(dev.hard_start_xmit, &ei_start_xmit);
    EXPECT_EQ(dev.get_stats, &get_stats);
    EXPECT_EQ(dev.set_multicast_list, &set_multicast_list);
    EXPECT_EQ(dev.hard_header_len, ETH_HLEN) << "ether_setup ran";
    // The device lives on the stack, but its record was allocated by ethdev_init, so the test has
    // to release it.
    kfree(dev.priv);
}

TEST(EthdevInit, ExistingRecordIsUsedUnchanged)
{
    hosted::reset();
    ei_nic_state rec{};
    rec.tx1 = 7;
    rec.counters.rx_packets = 3;
    net_device dev{};
    dev.priv = &rec;
    ASSERT_EQ(ethdev_init(&dev), 0);
    EXPECT_EQ(dev.priv, &rec);
    EXPECT_EQ(rec.tx1, 7);
    EXPECT_EQ(rec.counters.rx_packets, 3u);
}

// The handlers stay null after the failure, so they may be installed only once the record has been
// obtained. The result -12 is -ENOMEM.
TEST(EthdevInit, NoMemoryLeavesTheDeviceAlone)
{
    hosted::reset();
    hosted::fail_kmalloc(1);
    net_device dev{};
    EXPECT_EQ(ethdev_init(&dev), -12);
    EXPECT_EQ(dev.priv, nullptr);
    EXPECT_EQ(dev.hard_start_xmit, nullptr);
    EXPECT_EQ(dev.get_stats, nullptr);
    EXPECT_THAT(hosted::log(), IsEmpty());
}

TEST(AllocEiNetdev, GivesANamedDeviceWithAZeroRecord)
{
    hosted::reset();
    net_device* dev = alloc_ei_netdev();
    ASSERT_NE(dev, nullptr);
    EXPECT_STREQ(dev->name, "eth0");
    const auto* ei = static_cast<const ei_nic_state*>(dev->priv);
    EXPECT_EQ(ei->tx1, 0);
    EXPECT_EQ(ei->lasttx, 0);
    EXPECT_EQ(ei->counters.tx_errors, 0u);
    EXPECT_EQ(dev->hard_start_xmit, &ei_start_xmit);
    hosted::free_netdev(dev);

    hosted::fail_kmalloc(1);
    EXPECT_EQ(alloc_ei_netdev(), nullptr);
}

// The null priv is detected before the timeout defaults are filled in and before a port is
// touched. The result -6 is -ENXIO.
TEST_F(InitTest, OpenWithoutRecordFailsAndTouchesNothing)
{
    net_device bare{};
    std::snprintf(bare.name, sizeof bare.name, "eth9");
    EXPECT_EQ(ei_open(&bare), -6);
    EXPECT_THAT(log_texts(), ElementsAre("<0>eth9: ei_open passed a non-existent device!\n"));
    EXPECT_EQ(bare.tx_timeout, nullptr);
    EXPECT_EQ(bare.watchdog_timeo, 0);
    EXPECT_EQ(hosted::port_accesses(), 0u);
}

void board_timeout(net_device*) {}

struct OpenCase {
    int watchdog_before;
    bool own_handler;
    int watchdog_after;
};

void PrintTo(const OpenCase& c, std::ostream* os)
{
    *os << "watchdog=" << c.watchdog_before << " own_handler=" << c.own_handler;
}

class OpenTest : public BoardTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenTest, SuppliesTimeoutSettingsOnlyWhereMissing)
{
    const OpenCase c = GetParam();
    dev()->watchdog_timeo = c.watchdog_before;
    if (c.own_handler) {
        dev()->tx_timeout = board_timeout;
    }
    // The mask flag and the stopped queue are set beforehand so that open has something to clear.
    ei().chip_irqs_masked = 1;
    netif_stop_queue(dev());
    hosted::set_running(dev(), true);
    EXPECT_EQ(ei_open(dev()), 0);
    EXPECT_EQ(dev()->watchdog_timeo, c.watchdog_after);
    EXPECT_EQ(dev()->tx_timeout, c.own_handler ? &board_timeout : &ei_tx_timeout);
    EXPECT_EQ(ei().chip_irqs_masked, 0);
    EXPECT_EQ(dev()->state & LINK_STATE_XOFF, 0u);
    EXPECT_TRUE(chip().started());
    EXPECT_EQ(chip().imr(), 0x3F);
    EXPECT_EQ(chip().rcr(), 0x04);
    for (const auto& a : hosted::trace()) {
        EXPECT_TRUE(a.local_irqs_off) << "every access of open runs with interrupts off";
    }
}

// A watchdog time of 0 or -1 counts as missing and becomes 20, while 50 and 7 are kept. The
// handler is judged separately: the last case keeps its 7 and still gets ei_tx_timeout.
INSTANTIATE_TEST_SUITE_P(Settings, OpenTest,
                         ::testing::Values(OpenCase{0, false, 20}, OpenCase{-1, false, 20},
                                           OpenCase{50, true, 50}, OpenCase{7, false, 7}));

TEST_F(InitTest, CloseStopsTheChipAndKeepsTheCounters)
{
    open_quietly();
    stats().rx_packets = 11;
    EXPECT_EQ(ei_close(dev()), 0);
    EXPECT_FALSE(chip().started());
    EXPECT_EQ(chip().imr(), 0x00);
    EXPECT_EQ(chip().rcr(), 0x20);
    EXPECT_EQ(chip().tcr(), 0x02);
    // The stop form of NS8390_init clears XOFF, so a close built on it must stop the queue
    // afterwards, or the stack could hand frames to a stopped chip.
    EXPECT_NE(dev()->state & LINK_STATE_XOFF, 0u);
    EXPECT_EQ(stats().rx_packets, 11u);
    EXPECT_THAT(ops(), ElementsAreArray(
                           init_core_trace(0x48, test_tx_first, test_ring_first, test_ring_end)));
    for (const auto& a : hosted::trace()) {
        EXPECT_TRUE(a.local_irqs_off);
    }
    // and it opens again
    board.open();
    EXPECT_TRUE(chip().started());
}

TEST_F(InitTest, StatisticsOfAStoppedDeviceLeaveTheTalliesUnread)
{
    chip().set_tally(0, 3);
    stats().rx_crc_errors = 4;
    EXPECT_EQ(dev()->get_stats(dev()), &stats());
    EXPECT_EQ(hosted::port_accesses(), 0u);
    EXPECT_EQ(stats().rx_crc_errors, 4u);
    EXPECT_EQ(chip().tally(0), 3);
}

TEST_F(InitTest, StatisticsOfARunningDeviceHarvestTheTallies)
{
    open_quietly();
    chip().set_tally(0, 3);
    chip().set_tally(1, 5);
    chip().set_tally(2, 7);
    // Starting from 100 shows that the tally is added and not stored: 100 + 7 = 107. The second
    // call finds the tallies at 0 and leaves the sum alone.
    stats().rx_missed_errors = 100;
    EXPECT_EQ(dev()->get_stats(dev()), &stats());
    EXPECT_THAT(ops(), ElementsAre(R(0x0D), R(0x0E), R(0x0F)));
    for (const auto& a : hosted::trace()) {
        EXPECT_TRUE(a.local_irqs_off);
        EXPECT_TRUE(a.pausing);
    }
    EXPECT_EQ(stats().rx_frame_errors, 3u);
    EXPECT_EQ(stats().rx_crc_errors, 5u);
    EXPECT_EQ(stats().rx_missed_errors, 107u);
    dev()->get_stats(dev());
    EXPECT_EQ(stats().rx_missed_errors, 107u) << "the chip cleared its tallies on read";
}

}  // namespace
}  // namespace ringnic::model
