// The receive ring walker and the overflow recovery.
#include "test_util.h"

namespace ringnic::model {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// Frames reach the ring in two ways. receive_ok lets the chip model store one, with its own header
// and status bits. craft and point place a header by hand, which allows values the chip would not
// write; walk then runs the walker directly.
class ReceiveTest : public BoardTest {
protected:
    void SetUp() override { open_quietly(); }

    // A ring frame written straight into board memory at page f.
    std::vector<u8> craft(int f, u8 status, u8 next, u16 count)
    {
        // This fills memory only. The chip's pointers stay as they are, so a test also has to call
        // point before walking.
        auto& mem = chip().memory();
        const std::size_t at = static_cast<std::size_t>(f) * 256;
        mem[at] = status;
        mem[at + 1] = next;
        // The count is stored low byte first: 300 is 0x012C, giving 0x2C and then 0x01.
        mem[at + 2] = static_cast<u8>(count & 0xFF);
        mem[at + 3] = static_cast<u8>(count >> 8);
        // The count is 4 more than the frame bytes written, so 300 gives 296 bytes. A count below
        // 4 gives an empty frame instead of wrapping round to a huge size.
        std::vector<u8> frame = frame_to_us(count >= 4 ? count - 4u : 0u, static_cast<u8>(f));
        std::size_t a = at + 4;
        for (u8 b : frame) {
            // Past the last ring page the data goes on at the first one: after 0x7FFF comes
            // 0x4C00. The header needs no such check, as it sits at the start of a page.
            if (a >= test_ring_end * 256u) {
                a = test_ring_first * 256u;
            }
            mem[a++] = b;
        }
        return frame;
    }

    // The oldest frame at page f, the chip writing at page w.
    void point(int f, int w)
    {
        // The walker looks for the oldest frame one page after the boundary, so the boundary goes
        // one page before f: 0x4F for 0x50, and 0x7F for the first page 0x4C. next_rx_page is set
        // to agree, or the walk would log a mismatch.
        const int bnry = f == test_ring_first ? test_ring_end - 1 : f - 1;
        chip().place_ring(static_cast<u8>(bnry), static_cast<u8>(w));
        ei().next_rx_page = static_cast<u8>(f);
    }

    void walk()
    {
        // Calling the walker without the status loop means that no receive bit has to be pending,
        // which suits hand-made frames.
        hosted::run_in_interrupt([&] { ei_receive(dev()); });
    }

    void receive_ok(const std::vector<u8>& frame)
    {
        ASSERT_EQ(chip().receive(frame), RxOutcome::stored);
    }
};

// One walk stops after nine frames, yet the status is acknowledged with three still in the ring.
// They wait for the next receive event: the thirteenth frame raises it, and the second interrupt
// takes 3 + 1 = 4.
TEST_F(ReceiveTest, TwelveFramesAreTakenNineThenTheRest)
{
    jiffies = 4321;
    std::vector<std::vector<u8>> sent;
    for (int i = 0; i < 12; ++i) {
        sent.push_back(frame_to_us(60 + static_cast<std::size_t>(i), static_cast<u8>(i)));
        receive_ok(sent.back());
    }
    interrupt();
    ASSERT_THAT(hosted::received(), SizeIs(9));
    EXPECT_EQ(chip().isr(), 0x00) << "PRX and RXE acknowledged";
    EXPECT_EQ(ops().back(), R(0x07));

    sent.push_back(frame_to_us(100, 99));
    receive_ok(sent.back());
    interrupt();
    ASSERT_THAT(hosted::received(), SizeIs(13));
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(hosted::received()[i].bytes, sent[i]) << i;
        EXPECT_EQ(hosted::received()[i].protocol, 0x0800);
        EXPECT_EQ(hosted::received()[i].dev, dev());
        // 16 bytes of headroom and 2 more, so that the IP header after the
        // 14-byte link header is aligned
        EXPECT_EQ(hosted::received()[i].headroom, 18u) << i;
        EXPECT_EQ(hosted::received()[i].buffer_size, sent[i].size() + 18) << i;
    }
    EXPECT_EQ(stats().rx_packets, 13u);
    EXPECT_EQ(ei().next_rx_page, chip().curr());
    EXPECT_EQ(dev()->last_rx, 4321u);
    EXPECT_THAT(log_texts(), IsEmpty());
}

TEST_F(ReceiveTest, FrameWrappingFromTheLastRingPageArrivesWhole)
{
    // Header and count make 4 + 600 = 604 bytes, so three pages are used. Page 0x7F holds 252
    // frame bytes after the header, 0x4C holds 256 and 0x4D the remaining 88. The next frame
    // starts at 0x4E and the boundary ends one below that.
    point(0x7F, 0x7F);
    const std::vector<u8> frame = frame_to_us(596, 7);  // byte count 600: pages 7F, 4C, 4D
    receive_ok(frame);
    ASSERT_EQ(chip().curr(), 0x4E);
    interrupt();
    ASSERT_THAT(hosted::received(), SizeIs(1));
    EXPECT_EQ(hosted::received()[0].bytes, frame);
    EXPECT_EQ(stats().rx_bytes, 596u);
    EXPECT_EQ(ei().next_rx_page, 0x4E);
    EXPECT_EQ(chip().bnry(), 0x4D);
    EXPECT_THAT(log_texts(), IsEmpty());
}

// A header claims that the frame at page f, with this count, is followed by page next, while the
// chip writes at page w. With R the number of ring pages, the expected page is N = f + 1 + count /
// 256. For f = 0x50 and count 300 that is 0x52.
struct NextPageCase {
    int f;
    u16 count;
    u8 next;
    int w;
    bool accepted;
    u8 next_rx;           // where the walker expects the following frame afterwards
    const char* message;  // or ""
};

// The cast to int matters: a u8 would be streamed as a character, not as a number.
void PrintTo(const NextPageCase& c, std::ostream* os)
{
    *os << "f=" << c.f << " count=" << c.count << " next=" << int(c.next);
}

class NextPageTest : public ReceiveTest, public ::testing::WithParamInterface<NextPageCase> {};

// Accepted pages are N, N + 1 and the same two less R. For f = 0x7F and count 600, N is 0x82, so
// 0x4E and 0x4F pass and 0x50 does not. After a rejection the header's page cannot be used, so the
// walker jumps to the write page w and gives up what lay before it.
TEST_P(NextPageTest, HeaderPlausibility)
{
    const NextPageCase c = GetParam();
    const std::vector<u8> frame = craft(c.f, 0x01, c.next, c.count);
    point(c.f, c.w);
    clear_trace();
    walk();
    EXPECT_EQ(ei().next_rx_page, c.next_rx);
    if (c.accepted) {
        ASSERT_THAT(hosted::received(), SizeIs(1));
        EXPECT_EQ(hosted::received()[0].bytes, frame);
        EXPECT_EQ(stats().rx_errors, 0u);
        // The boundary is one below the corrected page, not the page in the header: a next of 0x80
        // is taken as 0x4C and leaves 0x4B.
        EXPECT_EQ(chip().bnry(), c.next_rx - 1);
        for (const auto& a : hosted::trace()) {
            if (a.write && a.offset == 0x03) {
                EXPECT_TRUE(a.pausing) << "the BNRY write after a frame is a pausing one";
            }
        }
    } else {
        EXPECT_THAT(hosted::received(), IsEmpty());
        EXPECT_EQ(stats().rx_errors, 1u);
        EXPECT_EQ(chip().bnry(), static_cast<u8>(c.w - 1)) << "the ring is dropped";
        // that BNRY write is the plain one
        bool plain = false;
        for (const auto& a : hosted::trace()) {
            plain = plain || (a.write && a.offset == 0x03 && !a.pausing);
        }
        EXPECT_TRUE(plain);
    }
    // An empty message is a check too: it demands that nothing was logged.
    if (*c.message != 0) {
        EXPECT_THAT(log_texts(), ElementsAre(c.message));
    } else {
        EXPECT_THAT(log_texts(), IsEmpty());
    }
    EXPECT_EQ(chip().isr() & 0x05, 0);
}

// Ring 0x4C..0x7F, R = 52.
INSTANTIATE_TEST_SUITE_P(
    Cases, NextPageTest,
    ::testing::Values(
        NextPageCase{0x50, 300, 0x52, 0x52, true, 0x52, ""},   // N
        NextPageCase{0x50, 300, 0x53, 0x53, true, 0x53, ""},   // N + 1
        NextPageCase{0x50, 300, 0x51, 0x60, false, 0x60, ""},  // too near
        NextPageCase{0x50, 300, 0x54, 0x60, false, 0x60, ""},  // too far
        NextPageCase{0x7F, 600, 0x4E, 0x4E, true, 0x4E, ""},   // N - R
        NextPageCase{0x7F, 600, 0x4F, 0x4F, true, 0x4F, ""},   // N + 1 - R
        NextPageCase{0x7F, 600, 0x50, 0x55, false, 0x55, ""},
        NextPageCase{0x7F, 100, 0x80, 0x4C, true, 0x4C,  // N, but past the ring
                     "eth0: next frame inconsistency, 0x80\n"},
        NextPageCase{0x7F, 100, 0x4C, 0x4C, true, 0x4C, ""},     // back to the ring's start
        NextPageCase{0x4C, 100, 0x19, 0x4D, false, 0x4D, ""}));  // N - R, but below the ring

// The walker subtracts one without wrapping, so the boundary becomes 0x4B, outside the ring, and
// not 0x7F. Adding one on the next look still leads to 0x4C.
TEST_F(ReceiveTest, NextPageAtTheRingStartPutsBoundaryJustBelowIt)
{
    craft(0x7F, 0x01, 0x4C, 100);
    point(0x7F, 0x4C);
    clear_trace();
    walk();
    EXPECT_EQ(chip().bnry(), 0x4B);
    EXPECT_THAT(ops(), Contains(W(0x03, 0x4B)));
    EXPECT_EQ(ei().next_rx_page, 0x4C);
}

// The four counters are expected values after a single frame. errors is the total, and a bad size
// or a FIFO error is also counted in its own field.
struct FrameCase {
    u8 status;
    u16 count;
    bool delivered;
    unsigned long errors, length_errors, fifo_errors, multicast;
    const char* message;
};

void PrintTo(const FrameCase& c, std::ostream* os)
{
    *os << "status=" << int(c.status) << " count=" << c.count;
}

class FrameCheckTest : public ReceiveTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameCheckTest, SizeAndStatus)
{
    const FrameCase c = GetParam();
    // The next page is computed to be plausible, so that size and status alone decide the outcome.
    // Header plus count is rounded up to whole pages: 1522 + 4 = 1526 bytes take 6 pages, which
    // gives 0x56.
    const int pages = (c.count + 4 + 255) / 256;
    const u8 next = static_cast<u8>(0x50 + pages);
    const std::vector<u8> frame = craft(0x50, c.status, next, c.count);
    point(0x50, next);
    walk();
    ASSERT_THAT(hosted::received(), SizeIs(c.delivered ? 1 : 0));
    if (c.delivered) {
        EXPECT_EQ(hosted::received()[0].bytes, frame);
        EXPECT_EQ(stats().rx_bytes, c.count - 4u);
    }
    EXPECT_EQ(stats().rx_errors, c.errors);
    EXPECT_EQ(stats().rx_length_errors, c.length_errors);
    EXPECT_EQ(stats().rx_fifo_errors, c.fifo_errors);
    EXPECT_EQ(stats().multicast, c.multicast);
    if (*c.message != 0) {
        EXPECT_THAT(log_texts(), ElementsAre(c.message));
    } else {
        EXPECT_THAT(log_texts(), IsEmpty());
    }
    // good or bad, the frame is passed over
    EXPECT_EQ(ei().next_rx_page, next);
    EXPECT_EQ(chip().bnry(), next - 1);
}

// Counts from 64 to 1522 inclusive pass. Of the status, the low four bits must be exactly 0x01,
// which is why 0xF1 is delivered and 0x03, 0x05 and 0x09 are not. Bit 0x20 adds to the multicast
// count.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameCheckTest,
    ::testing::Values(FrameCase{0x01, 63, false, 1, 1, 0, 0,
                                "<7>eth0: bogus packet size: 63, status=0x1 nxpg=0x51.\n"},
                      FrameCase{0x01, 64, true, 0, 0, 0, 0, ""},
                      FrameCase{0x01, 1522, true, 0, 0, 0, 0, ""},
                      FrameCase{0x01, 1523, false, 1, 1, 0, 0,
                                "<7>eth0: bogus packet size: 1523, status=0x1 nxpg=0x56.\n"},
                      FrameCase{0x03, 100, false, 1, 0, 0, 0,
                                "<7>eth0: bogus packet: status=0x3 nxpg=0x51 size=100\n"},
                      FrameCase{0x21, 100, true, 0, 0, 0, 1, ""},
                      FrameCase{0x09, 100, false, 1, 0, 1, 0,
                                "<7>eth0: bogus packet: status=0x9 nxpg=0x51 size=100\n"},
                      FrameCase{0x05, 100, false, 1, 0, 0, 0,  // alignment error
                                "<7>eth0: bogus packet: status=0x5 nxpg=0x51 size=100\n"},
                      FrameCase{0xF1, 100, true, 0, 0, 0, 1,
                                ""}));  // high status bits do not matter

// When the allocation fails, the drop is counted but both read pointers stay put, and the status
// is still acknowledged. The frame is therefore not lost: it is delivered first when the next
// frame raises an interrupt.
TEST_F(ReceiveTest, NoSocketBufferLeavesTheFrameInTheRing)
{
    const std::vector<u8> first = frame_to_us(80, 1);
    receive_ok(first);
    const u8 bnry = chip().bnry();
    const u8 expected = ei().next_rx_page;
    hosted::fail_alloc_skb(1);
    interrupt();
    EXPECT_THAT(hosted::received(), IsEmpty());
    EXPECT_EQ(stats().rx_dropped, 1u);
    EXPECT_EQ(chip().bnry(), bnry);
    EXPECT_EQ(ei().next_rx_page, expected);
    EXPECT_EQ(chip().isr(), 0x00);

    const std::vector<u8> second = frame_to_us(90, 2);
    receive_ok(second);
    interrupt();
    ASSERT_THAT(hosted::received(), SizeIs(2));
    EXPECT_EQ(hosted::received()[0].bytes, first);
    EXPECT_EQ(hosted::received()[1].bytes, second);
}

TEST_F(ReceiveTest, FrameArrivingDuringTheWalkIsTakenInTheSameWalk)
{
    const std::vector<u8> first = frame_to_us(70, 1);
    const std::vector<u8> second = frame_to_us(80, 2);
    receive_ok(first);
    // The chip stores the next frame while the first is copied: the walker
    // reads the write page afresh for each frame, so the PRX it acknowledges
    // at the end leaves nothing behind.
    bool arrived = false;
    board.during_rx_copy = [&] {
        // The flag keeps the hook from storing another copy of the frame when the second frame is
        // itself copied.
        if (!arrived) {
            arrived = true;
            receive_ok(second);
        }
    };
    interrupt();
    // The hook refers to locals of this test, so it is removed before they go out of scope.
    board.during_rx_copy = nullptr;
    ASSERT_THAT(hosted::received(), SizeIs(2));
    EXPECT_EQ(hosted::received()[1].bytes, second);
    EXPECT_EQ(ei().next_rx_page, chip().curr());
    EXPECT_EQ(chip().isr(), 0x00);
}

// The page derived from the chip's boundary, 0x4C, is used in place of the recorded 0x50, so the
// waiting frame is still found and next_rx_page is put right.
TEST_F(ReceiveTest, MismatchedReadPointerIsReportedAndTheChipWins)
{
    receive_ok(frame_to_us(70, 1));
    ei().next_rx_page = 0x50;
    interrupt();
    EXPECT_THAT(log_texts(), ElementsAre("<3>eth0: mismatched read page pointers 4c vs 50.\n"));
    EXPECT_THAT(hosted::received(), SizeIs(1));
    EXPECT_EQ(ei().next_rx_page, 0x4D);

    // An empty ring is reported too: the check comes before the empty test.
    hosted::log().clear();
    ei().next_rx_page = 0x60;
    walk();
    EXPECT_THAT(log_texts(), ElementsAre("<3>eth0: mismatched read page pointers 4d vs 60.\n"));
    EXPECT_THAT(hosted::received(), SizeIs(1));
}

TEST_F(ReceiveTest, NoMismatchMessageForPageZeroAgainstWritePageFF)
{
    // The header read at the odd page is rejected and the walk follows the
    // chip's write page; the first message says whether the first look
    // was reported.
    const struct {
        // For 0xFF and 0xFF, the first look is at page 0, because 0xFF + 1 wraps in 8 bits. Its
        // header is rejected, so next_rx_page becomes 0xFF and the boundary 0xFE. The second look
        // is at 0xFF, past the ring's end, so it moves to 0x4C, and "4c vs ff" is logged.
        u8 bnry, curr;
        const char* first_message;
    } cases[] = {
        // a card that reads all ones: page 0 against 0xFF is not reported,
        // only the look after the rejected header
        {0xFF, 0xFF, "<3>eth0: mismatched read page pointers 4c vs ff.\n"},
        // page 0 alone, or write page 0xFF alone, is reported
        {0xFF, 0x4C, "<3>eth0: mismatched read page pointers  0 vs 4c.\n"},
        {0x4C, 0xFF, "<3>eth0: mismatched read page pointers 4d vs 4c.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "bnry " << int(c.bnry) << " curr " << int(c.curr));
        hosted::log().clear();
        stats().rx_errors = 0;
        // The walk before has moved this page, so it is set again for each case.
        ei().next_rx_page = test_ring_first;
        chip().place_ring(c.bnry, c.curr);
        walk();
        ASSERT_FALSE(log_texts().empty());
        EXPECT_EQ(log_texts()[0], c.first_message);
        EXPECT_GE(stats().rx_errors, 1u) << "the header read there is rejected";
    }
}

// A ring at the top of packet memory: pages 0xC0 to 0xFE. A frame that
// starts in page 0xFE and wraps is checked without reducing the expected
// page to 8 bits, or the plausibility test would throw it away.
TEST_F(BoardTest, FrameWrappingAtTheTopOfPacketMemoryIsTaken)
{
    // The ring bounds must be in the record before the device is opened, because initialisation
    // loads them into the chip. ReceiveTest opens it in SetUp, which would be too early here.
    ei().ring_first_page = 0xC0;
    ei().ring_end_page = 0xFF;
    open_quietly();
    chip().place_ring(0xFD, 0xFE);
    ei().next_rx_page = 0xFE;
    // With R = 0xFF - 0xC0 = 63 pages, N is 0xFE + 1 + 3 = 0x102, and less 63 it is 0xC3, the page
    // the chip wrote. Cut to 8 bits, N would be 0x02 and neither form would match.
    const std::vector<u8> frame = frame_to_us(996, 3);  // byte count 1000: 0xFE, 0xC0..0xC2
    ASSERT_EQ(chip().receive(frame), RxOutcome::stored);
    ASSERT_EQ(chip().curr(), 0xC3);
    const std::vector<u8> next = frame_to_us(80, 4);
    ASSERT_EQ(chip().receive(next), RxOutcome::stored);
    interrupt();
    ASSERT_THAT(hosted::received(), SizeIs(2));
    EXPECT_EQ(hosted::received()[0].bytes, frame);
    EXPECT_EQ(hosted::received()[1].bytes, next);
    EXPECT_EQ(stats().rx_errors, 0u);
    EXPECT_EQ(ei().next_rx_page, 0xC4);
    EXPECT_EQ(chip().bnry(), 0xC3);
    EXPECT_THAT(log_texts(), IsEmpty());
}

// Where the transmitter stands when the ring overflows.
enum class TxAtOverrun { idle, cut_short, finished_meanwhile, aborted_meanwhile };

void PrintTo(TxAtOverrun at, std::ostream* os)
{
    // The order must follow the enumerators, as the value is used as the index.
    const char* names[] = {"idle", "cut short", "finished", "aborted"};
    *os << names[static_cast<int>(at)];
}

class OverrunTest : public ReceiveTest, public ::testing::WithParamInterface<TxAtOverrun> {};

// The trace is checked at both ends, around the walker's own accesses: the stop and restart before
// the ring is emptied, and the acknowledgement and return to normal sending after it.
TEST_P(OverrunTest, RecoversTheRingAndRepeatsAnInterruptedTransmission)
{
    const TxAtOverrun at = GetParam();
    const bool transmitting = at != TxAtOverrun::idle;
    // Only a transmission that the stop really cut short may be repeated; one that ended by itself
    // would otherwise go out twice or be retried after its abort.
    const bool repeat = at == TxAtOverrun::cut_short;
    std::vector<u8> outgoing = frame_to_us(200, 42);
    if (transmitting) {
        ASSERT_EQ(board.send(outgoing), 0);
        if (at == TxAtOverrun::finished_meanwhile) {
            chip().set_tx_end_on_stop(0x01);
        } else if (at == TxAtOverrun::aborted_meanwhile) {
            chip().set_tx_end_on_stop(0x08);
        }
    }
    std::vector<std::vector<u8>> stored;
    // With header and count a frame takes 1522 bytes, so 6 pages. Eight frames fill 48 of the 52
    // pages, and the ninth no longer fits in the 4 left.
    for (int i = 0; i < 9; ++i) {
        std::vector<u8> f = frame_to_us(1514, static_cast<u8>(i));
        const RxOutcome r = chip().receive(f);
        if (r == RxOutcome::stored) {
            stored.push_back(f);
        } else {
            ASSERT_EQ(r, RxOutcome::overflow);
        }
    }
    ASSERT_EQ(stored.size(), 8u);
    ASSERT_EQ(chip().isr() & 0x10, 0x10);
    clear_trace();
    interrupt();

    std::vector<Op> prefix = {W(0x00, 0x20), R(0x07),       R(0x00),
                              W(0x00, 0x21), W(0x0A, 0x00), W(0x0B, 0x00)};
    // The second status read shows whether the transmission ended during the stop, so it is
    // expected only when one was under way.
    if (transmitting) {
        prefix.push_back(R(0x07));
    }
    prefix.push_back(W(0x0D, 0x02));
    prefix.push_back(W(0x00, 0x22));
    // The overflow bit is acknowledged after the walker has emptied the ring. Register 0x0D
    // returns to 0x00 before the 0x26 that sends again, or the repeat would go out with the 0x02
    // set during recovery.
    std::vector<Op> suffix = {W(0x07, 0x05), W(0x07, 0x10), W(0x0D, 0x00)};
    if (repeat) {
        suffix.push_back(W(0x00, 0x26));
    }
    suffix.push_back(W(0x00, 0x22));
    suffix.push_back(R(0x07));
    // Not sent again when it ended during the stop: its end is taken in the next pass.
    if (at == TxAtOverrun::finished_meanwhile) {
        for (Op op : {R(0x04), W(0x07, 0x02), W(0x00, 0x22), R(0x07)}) {
            suffix.push_back(op);
        }
    } else if (at == TxAtOverrun::aborted_meanwhile) {
        // The error is acknowledged first and the completion follows in the same pass, with no
        // status read between them. The buffer is then free, but the frame counts as aborted and
        // not as sent.
        for (Op op : {R(0x04), W(0x07, 0x08), R(0x04), W(0x07, 0x02), W(0x00, 0x22), R(0x07)}) {
            suffix.push_back(op);
        }
    }

    const std::vector<Op> all = ops();
    // This keeps the two slices below within the trace and apart from each other.
    ASSERT_GT(all.size(), prefix.size() + suffix.size());
    EXPECT_THAT(
        std::vector<Op>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(prefix.size())),
        ElementsAreArray(prefix));
    EXPECT_THAT(std::vector<Op>(all.end() - static_cast<std::ptrdiff_t>(suffix.size()), all.end()),
                ElementsAreArray(suffix));

    EXPECT_EQ(hosted::delayed_us(), 10000u);
    EXPECT_EQ(stats().rx_over_errors, 1u);
    // Eight frames are fewer than the nine one walk takes, so a single recovery delivers them all.
    ASSERT_THAT(hosted::received(), SizeIs(8));
    for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(hosted::received()[i].bytes, stored[i]);
    }
    EXPECT_EQ(chip().tcr(), 0x00);
    EXPECT_EQ(chip().isr(), 0x00);
    if (repeat) {
        ASSERT_THAT(chip().sent(), SizeIs(2));
        EXPECT_EQ(chip().sent()[1].bytes, outgoing);
        EXPECT_EQ(chip().sent()[1].tcr, 0x00) << "sent again on the wire";
        EXPECT_TRUE(chip().transmitting());
    } else if (transmitting) {
        EXPECT_THAT(chip().sent(), SizeIs(1));
        EXPECT_FALSE(chip().transmitting());
        const bool aborted = at == TxAtOverrun::aborted_meanwhile;
        EXPECT_EQ(stats().tx_packets, aborted ? 0u : 1u);
        EXPECT_EQ(stats().tx_aborted_errors, aborted ? 1u : 0u);
        EXPECT_EQ(ei().tx1, 0);
        EXPECT_EQ(ei().txing, 0);
    } else {
        EXPECT_THAT(chip().sent(), IsEmpty());
    }
    // the ring takes frames again
    const std::vector<u8> after = frame_to_us(70, 77);
    receive_ok(after);
    interrupt();
    EXPECT_EQ(hosted::received().back().bytes, after);
}

// The names are given here because a test name may not contain a space, as the printed "cut short"
// does.
INSTANTIATE_TEST_SUITE_P(Transmitting, OverrunTest,
                         ::testing::Values(TxAtOverrun::idle, TxAtOverrun::cut_short,
                                           TxAtOverrun::finished_meanwhile,
                                           TxAtOverrun::aborted_meanwhile),
                         [](const ::testing::TestParamInfo<TxAtOverrun>& p) {
                             switch (p.param) {
                             case TxAtOverrun::idle:
                                 return std::string("idle");
                             case TxAtOverrun::cut_short:
                                 return std::string("busy");
                             case TxAtOverrun::finished_meanwhile:
                                 return std::string("busy_finished");
                             case TxAtOverrun::aborted_meanwhile:
                                 return std::string("busy_aborted");
                             }
                             return std::string("?");
                         });

}  // namespace
}  // namespace ringnic::model
