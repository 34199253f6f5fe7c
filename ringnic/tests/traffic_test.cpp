// Thousands of frames both ways through the core, the test board and the
// chip model, with interrupts delivered as soon as the masks let them in:
// ring wraps, full rings and their recovery, socket-buffer shortages,
// transmit errors and filter reloads, all interleaved.
#include <random>

#include "test_util.h"

namespace ringnic::model {
namespace {

// The fixed seed makes the generator's sequence repeat from run to run, so a failure reported with
// its step number can be reproduced with the same standard library.
class TrafficTest : public BoardTest {
protected:
    std::mt19937 rng{20261221};

    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

    std::vector<u8> random_frame(bool broadcast)
    {
        // About a quarter of the frames have the full 1514 bytes, and the rest spread over 60 to
        // 1514, which varies how many ring pages a frame takes.
        const int len = uniform(0, 3) == 0 ? 1514 : uniform(60, 1514);
        std::vector<u8> f(static_cast<std::size_t>(len));
        for (u8& b : f) {
            b = static_cast<u8>(uniform(0, 255));
        }
        if (broadcast) {
            std::fill(f.begin(), f.begin() + 6, 0xFF);
        } else {
            std::copy(test_station, test_station + 6, f.begin());
        }
        f[6] = 0x02;  // a unicast sender
        return f;
    }
};

TEST_F(TrafficTest, EveryFrameArrivesIntactAndInOrderAndTheCountersAgree)
{
    // Nothing in this test reads the register trace, which would otherwise grow over thousands of
    // frames.
    hosted::set_tracing(false);
    hosted::set_auto_delivery(true);
    board.open();

    std::vector<std::vector<u8>> rx_expected, tx_accepted, tx_expected_at_peer, at_peer;
    unsigned long rx_bytes = 0, broadcasts = 0, overflows = 0, missed = 0, tx_bytes = 0;
    unsigned long ptx = 0, aborted = 0, collided = 0, skb_failures = 0, wraps = 0;
    std::size_t tx_done = 0;  // accepted frames whose fate is settled

    // Offers a frame to the chip and books what the counters should later show. An overflow counts
    // as missed too, matching the two driver counters compared at the end. A wrap is seen as the
    // current page going down, for example from 0x7C to 0x50.
    auto arrive = [&](const std::vector<u8>& f) {
        const u8 before = chip().curr();
        switch (chip().receive(f)) {
        case RxOutcome::stored:
            rx_expected.push_back(f);
            rx_bytes += f.size();
            broadcasts += f[0] == 0xFF ? 1u : 0u;
            wraps += chip().curr() < before ? 1u : 0u;
            break;
        case RxOutcome::overflow:
            ++overflows;
            ++missed;
            break;
        case RxOutcome::missed:
            ++missed;
            break;
        default:
            FAIL() << "frame neither stored nor missed";
        }
    };
    // Ends the transmission under way with the given status and checks the frame against the
    // oldest unsettled one. A failed assertion in here leaves this lambda, not the whole test.
    auto complete = [&](u8 tsr) {
        ASSERT_TRUE(chip().complete_tx(tsr));
        const std::vector<u8>& f = chip().sent().back().bytes;
        ASSERT_EQ(chip().sent().back().tcr, 0x00);
        if ((tsr & 0x01) != 0) {
            at_peer.push_back(f);
            ++ptx;
        } else {
            ++aborted;
        }
        collided += (tsr & 0x04) != 0 ? 1u : 0u;
        // the completed frame is the oldest unsettled one
        ASSERT_LT(tx_done, tx_accepted.size());
        std::vector<u8> padded = tx_accepted[tx_done++];
        if (padded.size() < 60) {
            padded.resize(60, 0);
        }
        ASSERT_EQ(f, padded);
        if ((tsr & 0x01) != 0) {
            tx_expected_at_peer.push_back(padded);
        }
        // Interrupts are delivered last because the handler may start the waiting buffer. That
        // would add an entry to the sent list, so back() would no longer be the frame just
        // checked.
        hosted::deliver_interrupts();
    };

    for (int step = 0; step < 10000; ++step) {
        // Out of 100 draws, about 40 receive a frame, 4 are bursts, 3 fail an allocation, 28 try
        // to send, 20 complete a transmission, 2 reload the filter and 3 read the statistics.
        const int action = uniform(0, 99);
        if (action < 40) {
            arrive(random_frame(uniform(0, 9) == 0));
            hosted::deliver_interrupts();
        } else if (action < 44) {
            // A burst while the processor keeps interrupts off: the ring fills.
            held([&] {
                // The ring has 0x80 - 0x4C = 52 pages, or 13312 bytes, while 14 full frames need
                // 21196, so long bursts overflow it.
                const int n = uniform(5, 14);
                for (int i = 0; i < n; ++i) {
                    arrive(random_frame(false));
                }
            });
        } else if (action < 47) {
            hosted::fail_alloc_skb(1);
            arrive(random_frame(false));
            hosted::deliver_interrupts();
            // A failure is counted if the core really asked for a buffer, since the frame may have
            // been missed by the chip. The stored frame stays expected: it must be delivered
            // later, not lost. The leftover failure is then cancelled.
            skb_failures += hosted::alloc_skb_failures_left() == 0 ? 1u : 0u;
            hosted::fail_alloc_skb(0);
        } else if (action < 75) {
            if ((dev()->state & LINK_STATE_XOFF) == 0) {
                std::vector<u8> f = random_frame(false);
                f.resize(static_cast<std::size_t>(uniform(20, 1514)));
                ASSERT_EQ(board.send(f), 0);
                tx_accepted.push_back(f);
                // Bytes are booked on acceptance, whatever the transmission's fate, and with
                // padding: a 20-byte frame adds 60.
                tx_bytes += std::max<std::size_t>(f.size(), 60);
            }
        } else if (action < 95) {
            if (chip().transmitting()) {
                const int kind = uniform(0, 19);
                complete(kind == 0 ? 0x08 : kind == 1 ? 0x05 : 0x01);
            }
        } else if (action < 97) {
            dev()->flags ^= IFF_ALLMULTI;
            dev()->set_multicast_list(dev());
        } else {
            // Reading the statistics midway must neither lose nor repeat a count, or the final
            // totals would differ.
            dev()->get_stats(dev());
        }
        ASSERT_THAT(hosted::violations(), ::testing::IsEmpty()) << "step " << step;
    }

    // Settle: finish the transmissions, then keep frames coming until the
    // ring has given up everything it holds.
    while (chip().transmitting()) {
        complete(0x01);
    }
    // A frame left behind by a failed allocation needs a later arrival to be picked up. These
    // extra frames are themselves expected when stored, and the limit of 100 keeps a stuck ring
    // from looping forever.
    for (int i = 0; i < 100 && hosted::received().size() < rx_expected.size(); ++i) {
        arrive(frame_to_us(60, static_cast<u8>(i)));
        hosted::deliver_interrupts();
    }

    ASSERT_EQ(hosted::received().size(), rx_expected.size());
    for (std::size_t i = 0; i < rx_expected.size(); ++i) {
        ASSERT_EQ(hosted::received()[i].bytes, rx_expected[i]) << "frame " << i;
    }
    EXPECT_EQ(tx_done, tx_accepted.size());
    EXPECT_EQ(at_peer, tx_expected_at_peer);

    const net_device_stats& s = *dev()->get_stats(dev());
    EXPECT_EQ(s.rx_packets, rx_expected.size());
    EXPECT_EQ(s.rx_bytes, rx_bytes);
    EXPECT_EQ(s.multicast, broadcasts);
    EXPECT_EQ(s.rx_over_errors, overflows);
    EXPECT_EQ(s.rx_missed_errors, missed);
    EXPECT_EQ(s.rx_dropped, skb_failures);
    EXPECT_EQ(s.rx_errors, 0u);
    EXPECT_EQ(s.tx_packets, ptx);
    EXPECT_EQ(s.tx_errors, aborted);
    EXPECT_EQ(s.tx_aborted_errors, aborted);
    // An aborted frame stands for 16 collisions, and a status with the 0x04 bit adds one.
    EXPECT_EQ(s.collisions, collided + 16 * aborted);
    EXPECT_EQ(s.tx_bytes, tx_bytes);

    // The run went through what it is meant to.
    EXPECT_GT(rx_expected.size(), 5000u);
    // These floors catch a change in the mix that would let the comparisons pass without
    // exercising the rare paths.
    EXPECT_GT(tx_accepted.size(), 1000u);
    EXPECT_GT(overflows, 5u);
    EXPECT_GT(wraps, 20u);
    EXPECT_GT(skb_failures, 5u);
    EXPECT_GT(aborted, 5u);
    RecordProperty("frames_received", static_cast<int>(rx_expected.size()));
    RecordProperty("frames_sent", static_cast<int>(tx_accepted.size()));
    RecordProperty("overflows", static_cast<int>(overflows));
}

}  // namespace
}  // namespace ringnic::model
