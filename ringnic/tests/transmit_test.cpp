// The two-buffer transmit path, its completion handlers and the recovery from
// a transmit timeout.
#include "test_util.h"

namespace ringnic::model {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The device is opened and the trace and log emptied before a test body runs, so exact trace and
// log comparisons see the test's own actions alone.
class TransmitTest : public BoardTest {
protected:
    void SetUp() override { open_quietly(); }

    // The chip finishes the transmission under way and interrupts.
    void complete(u8 tsr)
    {
        // The model sets the status first, then the handler runs at once. Any waiting buffer has
        // therefore been started by the time this returns.
        ASSERT_TRUE(chip().complete_tx(tsr));
        interrupt();
    }

    // Copies n bytes out of board memory from a page, so page 0x40 reads from 0x4000.
    std::vector<u8> tx_buffer(int page, std::size_t n)
    {
        const auto& mem = chip().memory();
        const auto at = mem.begin() + page * 256;
        return {at, at + static_cast<std::ptrdiff_t>(n)};
    }

    bool queue_stopped() { return (dev()->state & LINK_STATE_XOFF) != 0; }
};

TEST_F(TransmitTest, ShortFrameIsPaddedToSixtyBytes)
{
    const std::vector<u8> frame = frame_to_us(42, 9);
    jiffies = 300;
    ASSERT_EQ(board.send(frame), 0);
    EXPECT_EQ(dev()->trans_start, 300u);

    std::vector<u8> padded = frame;
    padded.resize(60, 0);
    EXPECT_EQ(board.rec()->last_tx_count, 60);
    EXPECT_EQ(tx_buffer(test_tx_first, 60), padded);
    ASSERT_EQ(chip().sent().size(), 1u);
    EXPECT_EQ(chip().sent()[0].bytes, padded);
    EXPECT_EQ(stats().tx_bytes, 60u);

    // IMR masked with interrupts off, everything after under the disabled line.
    const auto& t = hosted::trace();
    // The count goes out low byte first, 60 being 0x3C and 0x00, and together with the start page
    // it must be set before the 0x26 command starts the transmission. The closing write lets the
    // chip interrupt again.
    EXPECT_THAT(ops(),
                ElementsAre(W(0x0F, 0x00), W(0x00, 0x20), R(0x00), W(0x05, 0x3C), W(0x06, 0x00),
                            W(0x04, test_tx_first), W(0x00, 0x26), W(0x0F, 0x3F)));
    // Masking the chip needs local interrupts off. From then on the disabled line protects the
    // rest, so the slow copy need not block other interrupts.
    EXPECT_TRUE(t[0].local_irqs_off);
    for (std::size_t i = 1; i < t.size(); ++i) {
        EXPECT_TRUE(t[i].line_disabled) << i;
    }
    // In tx1 and tx2, 0 means free, a positive value is the length of a loaded frame that waits,
    // and -1 means on the wire. A lasttx of -1 records that the send path started buffer 1.
    EXPECT_EQ(ei().tx1, -1);
    EXPECT_EQ(ei().lasttx, -1);
    EXPECT_EQ(ei().txing, 1);
    EXPECT_EQ(ei().chip_irqs_masked, 0);
    EXPECT_FALSE(queue_stopped());
}

TEST_F(TransmitTest, FullSizeFramesGoStraightFromTheSocketBuffer)
{
    for (std::size_t len : {std::size_t{60}, std::size_t{1514}}) {
        const std::vector<u8> frame = frame_to_us(len, 3);
        sk_buff* skb = TestBoard::make_skb(frame);
        // The address is taken before the send because the core owns the buffer afterwards. It is
        // compared later, never read through.
        const unsigned char* data = skb->data;
        // Clearing on each pass leaves just the 1514-byte frame's accesses for the checks after
        // the loop.
        clear_trace();
        ASSERT_EQ(dev()->hard_start_xmit(skb, dev()), 0);
        EXPECT_EQ(board.rec()->last_tx_buf, data);
        EXPECT_EQ(board.rec()->last_tx_count, static_cast<int>(len));
        EXPECT_EQ(chip().tbcr(), len);
        EXPECT_EQ(chip().sent().back().bytes, frame);
        complete(0x01);
    }
    EXPECT_EQ(stats().tx_bytes, 1574u);
    EXPECT_EQ(stats().tx_packets, 2u);
    // 1514 = 0x05EA
    EXPECT_THAT(ops(), ::testing::Contains(W(0x05, 0xEA)));
    EXPECT_THAT(ops(), ::testing::Contains(W(0x06, 0x05)));
}

// Follows both buffers through a full cycle. As seen here, lasttx becomes 2 or 1 when the handler
// starts that buffer, 20 when buffer 1 ends with nothing waiting and 10 when buffer 2 does. A
// start from the send path gives -1 or -2.
TEST_F(TransmitTest, TwoBuffersInTurnAndAThirdFrameRefused)
{
    ASSERT_EQ(board.send(frame_to_us(100, 1)), 0);
    EXPECT_EQ(ei().tx1, -1);
    EXPECT_EQ(ei().tx2, 0);
    EXPECT_EQ(ei().lasttx, -1);
    EXPECT_FALSE(queue_stopped());

    jiffies = 10;
    ASSERT_EQ(board.send(frame_to_us(200, 2)), 0);
    EXPECT_EQ(dev()->trans_start, 0u) << "a waiting buffer is not a start";
    EXPECT_EQ(ei().tx1, -1);
    EXPECT_EQ(ei().tx2, 200);
    EXPECT_EQ(ei().lasttx, -1);
    EXPECT_TRUE(queue_stopped());
    EXPECT_EQ(chip().sent().size(), 1u) << "buffer 2 waits";
    // Buffer 2 begins six pages on, at 0x46. Six pages hold 1536 bytes, so it ends where the
    // receive ring begins, at 0x4C.
    EXPECT_EQ(tx_buffer(test_tx_first + 6, 200), frame_to_us(200, 2));

    const int copies = board.rec()->tx_copies;
    clear_trace();
    hosted::queue_ops(dev()).clear();
    // A result of 1 leaves the socket buffer with the caller, and send() frees it. Only the first
    // two frames count in tx_bytes: 100 + 200 = 300.
    EXPECT_EQ(board.send(frame_to_us(300, 3)), 1);
    EXPECT_THAT(hosted::queue_ops(dev()), ElementsAre(hosted::QueueOp::stop));
    EXPECT_THAT(log_texts(), ElementsAre("<7>eth0: No Tx buffers free! tx1=-1 tx2=200 last=-1\n"));
    EXPECT_EQ(stats().tx_errors, 1u);
    EXPECT_EQ(board.rec()->tx_copies, copies) << "the refused frame is not copied";
    EXPECT_TRUE(queue_stopped());
    // The refusal masks the chip and must unmask it again on its way out. Otherwise no completion
    // could ever free a buffer.
    EXPECT_THAT(ops(), ElementsAre(W(0x0F, 0x00), W(0x0F, 0x3F)));
    EXPECT_EQ(chip().imr(), 0x3F);
    EXPECT_EQ(ei().chip_irqs_masked, 0);
    EXPECT_EQ(stats().tx_bytes, 300u);

    // Buffer 1 done: buffer 2 starts from the handler and the queue wakes.
    jiffies = 20;
    complete(0x01);
    EXPECT_EQ(dev()->trans_start, 20u);
    EXPECT_EQ(ei().tx1, 0);
    EXPECT_EQ(ei().tx2, -1);
    EXPECT_EQ(ei().lasttx, 2);
    EXPECT_EQ(ei().txing, 1);
    EXPECT_FALSE(queue_stopped());
    // Waking a stopped queue schedules it once, which is how the stack learns to send again.
    EXPECT_EQ(hosted::queue_schedules(dev()), 1);
    ASSERT_EQ(chip().sent().size(), 2u);
    EXPECT_EQ(chip().sent()[1].bytes, frame_to_us(200, 2));

    // A frame now goes to buffer 1 and waits; buffer 2's end starts it.
    ASSERT_EQ(board.send(frame_to_us(70, 4)), 0);
    EXPECT_EQ(ei().tx1, 70);
    // One buffer is on the wire and the other is loaded, so the queue has to stop again.
    EXPECT_TRUE(queue_stopped());
    jiffies = 30;
    complete(0x01);
    EXPECT_EQ(dev()->trans_start, 30u);
    EXPECT_EQ(ei().tx1, -1);
    EXPECT_EQ(ei().tx2, 0);
    EXPECT_EQ(ei().lasttx, 1);
    complete(0x01);
    EXPECT_EQ(ei().tx1, 0);
    EXPECT_EQ(ei().lasttx, 20);
    EXPECT_EQ(ei().txing, 0);
    EXPECT_EQ(stats().tx_packets, 3u);
    EXPECT_THAT(log_texts(), ::testing::SizeIs(1));

    // Idle again; a send from buffer 2's side ends with lasttx 10.
    ei().tx1 = 5;  // pretend buffer 1 is loaded so that buffer 2 is chosen
    ASSERT_EQ(board.send(frame_to_us(64, 5)), 0);
    EXPECT_EQ(ei().tx2, -1);
    EXPECT_EQ(ei().lasttx, -2);
    EXPECT_THAT(log_texts().back(), "<7>eth0: idle transmitter, tx1=5, lasttx=20, txing=0.\n");
    // The pretended length is removed before the completion, or the handler would take buffer 1 as
    // waiting and start it.
    ei().tx1 = 0;
    complete(0x01);
    EXPECT_EQ(ei().lasttx, 10);
    EXPECT_EQ(ei().txing, 0);
}

// The contradictory state is set by hand: buffer 2 holds 60 bytes while nothing is being sent.
// Buffer 1 is free, so the new frame goes there and starts in spite of the report.
TEST_F(TransmitTest, IdleTransmitterWithBufferTwoLoadedIsReported)
{
    ei().tx2 = 60;
    ei().lasttx = 10;
    ASSERT_EQ(board.send(frame_to_us(80, 1)), 0);
    EXPECT_THAT(log_texts(),
                ElementsAre("<7>eth0: idle transmitter tx2=60, lasttx=10, txing=0.\n"));
    EXPECT_EQ(ei().tx1, -1);
    EXPECT_EQ(ei().lasttx, -1);
}

// The transmit status to inject and the counter values expected after it, in the order the test
// compares them.
struct CompletionCase {
    u8 tsr;
    unsigned long packets, errors, collisions, aborted, carrier, fifo, heartbeat, window;
    bool released;  // the buffer on the wire is finished and the waiting one started
};

void PrintTo(const CompletionCase& c, std::ostream* os)
{
    *os << "tsr=" << int(c.tsr);
}

class CompletionTest : public TransmitTest, public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(CompletionTest, CountsFromTheTransmitStatus)
{
    const CompletionCase c = GetParam();
    ASSERT_EQ(board.send(frame_to_us(100, 1)), 0);
    // The second frame waits in buffer 2, so whether the completion released the wire shows in
    // whether that frame gets started.
    ASSERT_EQ(board.send(frame_to_us(120, 2)), 0);
    complete(c.tsr);

    const net_device_stats& s = stats();
    EXPECT_EQ(s.tx_packets, c.packets);
    EXPECT_EQ(s.tx_errors, c.errors);
    EXPECT_EQ(s.collisions, c.collisions);
    EXPECT_EQ(s.tx_aborted_errors, c.aborted);
    EXPECT_EQ(s.tx_carrier_errors, c.carrier);
    EXPECT_EQ(s.tx_fifo_errors, c.fifo);
    EXPECT_EQ(s.tx_heartbeat_errors, c.heartbeat);
    EXPECT_EQ(s.tx_window_errors, c.window);
    if (c.released) {
        EXPECT_EQ(ei().tx1, 0);
        EXPECT_EQ(ei().tx2, -1);
        EXPECT_EQ(chip().sent().size(), 2u);
    } else {
        EXPECT_EQ(ei().tx1, -1);
        EXPECT_EQ(ei().tx2, 120);
        EXPECT_EQ(chip().sent().size(), 1u);
    }
    EXPECT_EQ(chip().isr() & 0x0A, 0) << "PTX/TXE acknowledged";
    EXPECT_THAT(log_texts(), IsEmpty());
}

// Status bits add up: 0x4C is 0x40, 0x08 and 0x04, giving a heartbeat error, an abort with 16
// collisions and one more, 17 in all. The last two cases lack 0x01, 0x08 and 0x20, so they count
// an error but leave buffer 1 on the wire and buffer 2 waiting.
INSTANTIATE_TEST_SUITE_P(Statuses, CompletionTest,
                         ::testing::Values(CompletionCase{0x01, 1, 0, 0, 0, 0, 0, 0, 0, true},
                                           CompletionCase{0x05, 1, 0, 1, 0, 0, 0, 0, 0, true},
                                           CompletionCase{0xD1, 1, 0, 0, 0, 0, 0, 0, 0,
                                                          true},  // PTX hides the rest
                                           CompletionCase{0x08, 0, 1, 16, 1, 0, 0, 0, 0, true},
                                           CompletionCase{0x4C, 0, 1, 17, 1, 0, 0, 1, 0, true},
                                           CompletionCase{0x20, 0, 1, 0, 0, 0, 1, 0, 0, true},
                                           CompletionCase{0xB8, 0, 1, 16, 1, 1, 1, 0, 1, true},
                                           CompletionCase{0x10, 0, 1, 0, 0, 1, 0, 0, 0, false},
                                           CompletionCase{0xC0, 0, 1, 0, 0, 0, 0, 1, 1, false}));

struct BogusCase {
    s16 tx1, tx2, lasttx;
    const char* message;
};

void PrintTo(const BogusCase& c, std::ostream* os)
{
    *os << "tx1=" << c.tx1 << " lasttx=" << c.lasttx;
}

class BogusLastTxTest : public TransmitTest, public ::testing::WithParamInterface<BogusCase> {};

// The record is forced into a state that no normal sequence here produces and the handler is
// called directly. It must report the odd lasttx, yet still free the buffer and count the packet.
TEST_P(BogusLastTxTest, IsReportedAndProcessingGoesOn)
{
    const BogusCase c = GetParam();
    ei().tx1 = c.tx1;
    ei().tx2 = c.tx2;
    ei().lasttx = c.lasttx;
    ei().txing = 1;
    chip().set_tsr(0x01);
    hosted::run_in_interrupt([&] { ei_tx_intr(dev()); });
    EXPECT_THAT(log_texts(), ElementsAre(c.message));
    EXPECT_EQ(ei().tx1, 0);
    EXPECT_EQ(ei().tx2, 0);
    // The result names the buffer that ended: 20 when tx1 was on the wire, 10 when tx2 was.
    EXPECT_EQ(ei().lasttx, c.tx1 < 0 ? 20 : 10);
    EXPECT_EQ(ei().txing, 0);
    EXPECT_EQ(stats().tx_packets, 1u);
}

// A lasttx of 2 or 20 does not fit buffer 1 finishing, and 1 or -1 does not fit buffer 2
// finishing.
INSTANTIATE_TEST_SUITE_P(
    Cases, BogusLastTxTest,
    ::testing::Values(BogusCase{-1, 0, 2, "<3>testboard: bogus last_tx_buffer 2, tx1=-1.\n"},
                      BogusCase{-1, 0, 20, "<3>testboard: bogus last_tx_buffer 20, tx1=-1.\n"},
                      BogusCase{0, -1, 1, "testboard: bogus last_tx_buffer 1, tx2=-1.\n"},
                      BogusCase{0, -1, -1, "testboard: bogus last_tx_buffer -1, tx2=-1.\n"}));

// Neither tx1 nor tx2 is -1, so the handler has no buffer to release. It still reads the status,
// acknowledges the interrupt and counts, but leaves the loaded 60 bytes unstarted.
TEST_F(TransmitTest, CompletionWithNeitherBufferOnTheWireStillCountsAndWakes)
{
    ei().tx1 = 60;  // loaded, not started
    ei().lasttx = 10;
    // The queue has to be stopped beforehand, as waking a running one would schedule nothing.
    netif_stop_queue(dev());
    chip().set_tsr(0x05);
    clear_trace();
    hosted::run_in_interrupt([&] { ei_tx_intr(dev()); });
    EXPECT_THAT(ops(), ElementsAre(R(0x04), W(0x07, 0x02)));
    EXPECT_EQ(ei().tx1, 60);
    EXPECT_EQ(ei().tx2, 0);
    EXPECT_EQ(ei().lasttx, 10);
    EXPECT_EQ(ei().txing, 0);
    EXPECT_EQ(stats().tx_packets, 1u);
    EXPECT_EQ(stats().collisions, 1u);
    EXPECT_FALSE(queue_stopped());
    EXPECT_EQ(hosted::queue_schedules(dev()), 1);
    EXPECT_THAT(log_texts(), IsEmpty());
}

TEST_F(TransmitTest, BusyTransmitterIsNotStartedAgain)
{
    ASSERT_EQ(board.send(frame_to_us(100, 1)), 0);
    ei().txing = 0;  // the record lost track of the busy transmitter
    clear_trace();
    ASSERT_EQ(board.send(frame_to_us(90, 2)), 0);
    EXPECT_THAT(log_texts(),
                ElementsAre("<4>eth0: trigger_send() called with the transmitter busy.\n"));
    // The command register is read back before the count and page are written. Finding the chip
    // busy, the core stops there, so the running transmission keeps its settings.
    EXPECT_THAT(ops(), ElementsAre(W(0x0F, 0x00), W(0x00, 0x20), R(0x00), W(0x0F, 0x3F)));
    EXPECT_EQ(chip().sent().size(), 1u);
    // what the entry recorded stays
    EXPECT_EQ(ei().tx2, -1);
    EXPECT_EQ(ei().lasttx, -2);
    EXPECT_EQ(ei().txing, 1);
}

// A transmit buffer is 6 * 256 = 1536 bytes, so 1537 would spill into the next one. The result is
// still 0: the core consumed the frame, and the caller must not free or retry it.
TEST_F(TransmitTest, FrameLargerThanATransmitBufferIsDroppedUnsent)
{
    ASSERT_EQ(board.send(frame_to_us(1537, 1)), 0);
    EXPECT_THAT(hosted::trace(), IsEmpty());
    EXPECT_EQ(board.rec()->tx_copies, 0);
    EXPECT_EQ(stats().tx_errors, 1u);
    EXPECT_EQ(stats().tx_bytes, 0u);
    EXPECT_EQ(ei().tx1, 0);
    ASSERT_EQ(board.send(frame_to_us(1536, 1)), 0) << "a full buffer is fine";
    ASSERT_EQ(chip().sent().size(), 1u);
    EXPECT_EQ(chip().sent().back().bytes.size(), 1536u);
}

// The status and interrupt registers at the timeout, the packets sent so far, and the diagnosis
// expected. The last field tells whether the core should switch to the other media port.
struct TimeoutCase {
    u8 tsr;
    u8 isr;
    unsigned long tx_packets;
    const char* reason;
    bool flips;
};

void PrintTo(const TimeoutCase& c, std::ostream* os)
{
    *os << "tsr=" << int(c.tsr) << " isr=" << int(c.isr) << " tx_packets=" << c.tx_packets;
}

class TimeoutTest : public BoardTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(TimeoutTest, DiagnosesResetsAndRestarts)
{
    const TimeoutCase c = GetParam();
    open_quietly();
    ei().media_port = 0x02;
    ei().tx1 = -1;
    ei().tx2 = 60;
    ei().txing = 1;
    // The count of packets already sent matters: a port that has worked before is kept, so 4 or 9
    // here prevents the switch.
    stats().tx_packets = c.tx_packets;
    chip().set_tsr(c.tsr);  // the chip's TSR and ISR as the timeout finds them
    chip().raise(c.isr);
    jiffies = 1000;
    dev()->trans_start = 975;
    netif_stop_queue(dev());
    clear_trace();
    // Stopping the queue above was itself recorded, so the list is cleared before the call under
    // test.
    hosted::queue_ops(dev()).clear();

    ei_tx_timeout(dev());

    char expect[128];
    // The same format as the driver's is used because %#2x prints zero as a space and 0, without
    // the 0x prefix. The time is 1000 - 975 = 25.
    std::snprintf(expect, sizeof expect, "<7>eth0: Tx timed out, %s TSR=%#2x, ISR=%#2x, t=25.\n",
                  c.reason, c.tsr, c.isr);
    EXPECT_THAT(log_texts(), ElementsAre(std::string(expect)));
    EXPECT_EQ(stats().tx_errors, 1u);
    EXPECT_EQ(board.rec()->resets, 1);
    // The value saved by the board's reset proves that the switch from 0x02 to 0x03 happens before
    // the reset, not after it.
    EXPECT_EQ(board.rec()->media_at_reset, c.flips ? 0x03 : 0x02);
    EXPECT_EQ(ei().media_port, c.flips ? 0x03 : 0x02);
    // the two plain reads under disabled interrupts, then the reset and init
    // under the disabled line
    auto& t = hosted::trace();
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(ops()[0], R(0x04));
    EXPECT_EQ(ops()[1], R(0x07));
    EXPECT_FALSE(t[0].pausing);
    EXPECT_FALSE(t[1].pausing);
    EXPECT_TRUE(t[0].local_irqs_off && t[1].local_irqs_off);
    for (std::size_t i = 2; i < t.size(); ++i) {
        EXPECT_TRUE(t[i].line_disabled);
    }
    EXPECT_TRUE(chip().started());
    EXPECT_EQ(chip().imr(), 0x3F);
    EXPECT_EQ(ei().tx1, 0);
    EXPECT_EQ(ei().tx2, 0);
    EXPECT_EQ(ei().txing, 0);
    EXPECT_EQ(dev()->state & LINK_STATE_XOFF, 0u) << "the queue runs again";
    // The re-initialisation marks the queue started, which already clears
    // the stop mark: by the platform's rule the wake after it then has
    // nothing to schedule, so what shows the wake is the call itself, last
    // and after the re-initialisation.
    EXPECT_THAT(hosted::queue_ops(dev()),
                ElementsAre(hosted::QueueOp::start, hosted::QueueOp::wake));
}

// An abort decides the text even with an interrupt pending. Without one, a pending interrupt means
// it was lost, and neither points to the cable. The port flips in the cases where no interrupt is
// pending and no packet was ever sent.
INSTANTIATE_TEST_SUITE_P(Reasons, TimeoutTest,
                         ::testing::Values(TimeoutCase{0x08, 0x00, 0, "excess collisions.", true},
                                           TimeoutCase{0x08, 0x00, 4, "excess collisions.", false},
                                           TimeoutCase{0x08, 0x02, 0, "excess collisions.",
                                                       false},  // ABT goes first
                                           TimeoutCase{0x00, 0x02, 0, "lost interrupt?", false},
                                           TimeoutCase{0x00, 0x00, 0, "cable problem?", true},
                                           TimeoutCase{0x00, 0x00, 9, "cable problem?", false}));

}  // namespace
}  // namespace ringnic::model
