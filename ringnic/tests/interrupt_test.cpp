// Interrupt dispatch: the status loop and its bounds, the stopped card, the
// tally harvest, and the chip left alone while the transmit entry holds it.
#include "test_util.h"

namespace ringnic::model {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class InterruptTest : public BoardTest {
protected:
    void SetUp() override { open_quietly(); }

    void receive_ok(const std::vector<u8>& frame)
    {
        ASSERT_EQ(chip().receive(frame), RxOutcome::stored);
    }
};

TEST_F(InterruptTest, StatusZeroIsOneLook)
{
    interrupt();
    EXPECT_THAT(ops(), ElementsAre(W(0x00, 0x20), R(0x07)));
}

TEST_F(InterruptTest, NullCookieIsReported)
{
    hosted::run_in_interrupt([] { ei_interrupt(7, nullptr, nullptr); });
    EXPECT_THAT(log_texts(), ElementsAre("net_interrupt(): irq 7 for unknown device.\n"));
    EXPECT_THAT(hosted::trace(), IsEmpty());
}

TEST_F(InterruptTest, StoppedCardHasItsEventsAcknowledgedOnly)
{
    receive_ok(frame_to_us(70, 1));
    chip().raise(0x02);
    hosted::set_running(dev(), false);
    interrupt();
    EXPECT_THAT(ops(), ElementsAre(W(0x00, 0x20), R(0x07), W(0x07, 0x03)));
    EXPECT_THAT(log_texts(), ElementsAre("<4>eth0: interrupt from stopped card\n"));
    EXPECT_THAT(hosted::received(), IsEmpty());
}

TEST_F(InterruptTest, CardStoppedDuringAPassIsCaughtInTheNext)
{
    receive_ok(frame_to_us(70, 1));
    // While the frame is copied the device is closed and the copy's remote
    // DMA completes: the second pass finds RDC and a stopped card.
    board.during_rx_copy = [&] {
        hosted::set_running(dev(), false);
        chip().raise(0x40);
    };
    interrupt();
    board.during_rx_copy = nullptr;
    EXPECT_THAT(hosted::received(), SizeIs(1));
    EXPECT_THAT(log_texts(), ElementsAre("<4>eth0: interrupt from stopped card\n"));
    const std::vector<Op> all = ops();
    ASSERT_GE(all.size(), 3u);
    EXPECT_THAT(std::vector<Op>(all.end() - 3, all.end()),
                ElementsAre(W(0x00, 0x22), R(0x07), W(0x07, 0x40)));
    EXPECT_EQ(chip().isr(), 0x00);
}

TEST_F(InterruptTest, StuckRstIsTooMuchWork)
{
    chip().force_isr(0x80);
    interrupt();
    std::vector<Op> expect = {W(0x00, 0x20), R(0x07)};
    for (int pass = 0; pass < 11; ++pass) {
        expect.push_back(W(0x00, 0x22));
        expect.push_back(R(0x07));
    }
    expect.push_back(W(0x00, 0x22));
    expect.push_back(W(0x07, 0x3F));
    EXPECT_THAT(ops(), ElementsAreArray(expect));
    EXPECT_THAT(log_texts(), ElementsAre("<4>eth0: Too much work at interrupt, status 0x80\n"));
}

TEST_F(InterruptTest, StuckAllOnesRunsElevenPassesQuietly)
{
    chip().force_isr(0xFF);
    interrupt();
    EXPECT_EQ(stats().rx_over_errors, 11u) << "one overflow recovery per pass";
    EXPECT_EQ(hosted::delayed_us(), 110000u);
    const std::vector<Op> all = ops();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], W(0x00, 0x22));
    EXPECT_EQ(all.back(), W(0x07, 0x3F));
    for (const std::string& line : log_texts()) {
        EXPECT_EQ(line.find("Too much work"), std::string::npos);
    }
}

TEST_F(InterruptTest, TallyCountersAreHarvestedOnCnt)
{
    for (int i = 0; i < 0x80; ++i) {
        chip().receive_bad(ChipModel::WireError::crc);
    }
    chip().receive_bad(ChipModel::WireError::alignment);
    ASSERT_EQ(chip().isr() & 0x20, 0x20);
    chip().raise(0x40);  // and a remote DMA completion to ignore
    interrupt();
    EXPECT_EQ(stats().rx_crc_errors, 0x80u);
    EXPECT_EQ(stats().rx_frame_errors, 1u);
    EXPECT_THAT(ops(), Contains(W(0x07, 0x20)));
    EXPECT_THAT(ops(), Contains(W(0x07, 0x40)));
    EXPECT_EQ(chip().isr(), 0x00);
    EXPECT_EQ(stats().rx_errors, 0u);
    // RXE alone runs the walker, which acknowledges it: one pass, no "Too much work"
    EXPECT_THAT(ops(), Contains(W(0x07, 0x05)));
    EXPECT_THAT(log_texts(), IsEmpty());
}

// PTX and TXE in one status: the pass takes the completion only; the TXE
// still pending is the next pass's business.
TEST_F(InterruptTest, PtxWithTxeIsOneCompletionInThePass)
{
    ASSERT_EQ(board.send(frame_to_us(100, 1)), 0);
    ASSERT_EQ(board.send(frame_to_us(200, 2)), 0);
    ASSERT_TRUE(chip().complete_tx(0x01));
    chip().raise(0x08);
    clear_trace();
    interrupt();
    EXPECT_THAT(ops(), ElementsAre(W(0x00, 0x20), R(0x07),
                                   // pass 1: the completion, buffer 2 started
                                   R(0x04), W(0x07, 0x02), W(0x00, 0x20), R(0x00), W(0x05, 200),
                                   W(0x06, 0x00), W(0x04, test_tx_first + 6), W(0x00, 0x26),
                                   W(0x00, 0x22), R(0x07),
                                   // pass 2: the transmit error
                                   R(0x04), W(0x07, 0x08), W(0x00, 0x22), R(0x07)));
    EXPECT_EQ(ei().tx2, -1);
    EXPECT_EQ(stats().tx_packets, 1u);
    EXPECT_EQ(stats().tx_errors, 1u);
}

TEST_F(InterruptTest, InterruptWhileTheEntryHoldsTheChipTouchesNothing)
{
    ASSERT_EQ(chip().receive(frame_to_us(60, 1)), RxOutcome::stored);  // ISR PRX pending
    const u8 curr = chip().curr();
    const u8 bnry = chip().bnry();
    std::vector<Op> during;
    u8 isr_during = 0, bnry_during = 0, curr_during = 0;
    std::size_t received_during = 0;
    board.during_tx_copy = [&] {
        clear_trace();
        interrupt();
        during = ops();
        isr_during = chip().isr();
        bnry_during = chip().bnry();
        curr_during = chip().curr();
        received_during = hosted::received().size();
    };
    // The pending interrupt is delivered as soon as the entry lets the line in.
    hosted::set_auto_delivery(true);
    ASSERT_EQ(board.send(frame_to_us(100, 1)), 0);
    hosted::set_auto_delivery(false);
    board.during_tx_copy = nullptr;
    EXPECT_THAT(during, ElementsAre(R(0x0F), R(0x07)));
    EXPECT_THAT(log_texts(),
                ElementsAre("eth0: Interrupted while interrupts are masked! isr=0x1 imr= 0.\n"));
    EXPECT_EQ(isr_during & 0x01, 0x01) << "nothing acknowledged";
    EXPECT_EQ(bnry_during, bnry);
    EXPECT_EQ(curr_during, curr);
    EXPECT_EQ(received_during, 0u);
    // The entry has cleared chip_irqs_masked before it re-enabled the line,
    // so the interrupt delivered then takes the frame.
    EXPECT_THAT(hosted::received(), ::testing::SizeIs(1));
    EXPECT_EQ(chip().isr() & 0x01, 0x00);
}

}  // namespace
}  // namespace ringnic::model
