// The hosted kernel layer's own checks: they must catch a chip touched
// outside the concurrency rule, or every "no violations" above means nothing.
#include <optional>
#include <utility>

#include "test_util.h"

namespace ringnic::model {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

TEST(HostedKernel, ChipAccessIsCheckedAgainstTheConcurrencyRule)
{
    ChipModel chip;
    hosted::reset();
    hosted::attach_chip(test_base, test_irq, &chip);
    const auto port = static_cast<unsigned short>(test_base + 7);

    inb_p(port);  // nothing held
    EXPECT_THAT(hosted::violations(), SizeIs(1));

    held([&] { inb_p(port); });
    disable_irq_nosync(test_irq);
    outb(0x00, port);
    enable_irq(test_irq);
    hosted::run_in_interrupt([&] { inb(port); });
    EXPECT_THAT(hosted::violations(), SizeIs(1)) << "each of the three means is enough";

    disable_irq_nosync(test_irq + 1);  // another line does not protect this chip
    inb(port);
    enable_irq(test_irq + 1);
    EXPECT_THAT(hosted::violations(), SizeIs(2));

    enable_irq(test_irq);                                // not disabled
    inb_p(static_cast<unsigned short>(test_base + 16));  // no chip there
    EXPECT_THAT(hosted::violations(), SizeIs(4));
    hosted::attach_chip(0, 0, nullptr);
}

TEST(HostedKernel, InitialisationWithoutHoldingTheChipIsCaught)
{
    TestBoard board;
    NS8390_init(board.dev(), 0);  // a careless board driver
    EXPECT_THAT(hosted::violations(), SizeIs(hosted::trace().size()));
    hosted::violations().clear();
}

TEST(HostedKernel, PendingInterruptIsDeliveredWhenTheLineComesBack)
{
    TestBoard board;
    board.open();
    hosted::set_auto_delivery(true);
    disable_irq_nosync(test_irq);
    ASSERT_EQ(board.chip().receive(frame_to_us(60, 1)), RxOutcome::stored);
    hosted::deliver_interrupts();
    EXPECT_THAT(hosted::received(), IsEmpty()) << "the line is off";
    enable_irq(test_irq);
    EXPECT_THAT(hosted::received(), SizeIs(1));
    EXPECT_THAT(hosted::violations(), IsEmpty());
}

using AccessorTest = BoardTest;

// Every path of the core that touches the chip, in one run: afterwards the
// plain (non-pausing) accesses are exactly the four exceptions, each where
// it belongs, and nothing else.
TEST_F(AccessorTest, OnlyTheFourExceptionsUseThePlainAccessors)
{
    board.open();
    dev()->get_stats(dev());
    dev()->flags |= IFF_PROMISC;
    dev()->set_multicast_list(dev());

    board.send(frame_to_us(100, 1));
    chip().complete_tx(0x01);
    interrupt();  // completion: plain TSR read
    board.send(frame_to_us(100, 2));
    board.send(frame_to_us(100, 3));                // waits
    EXPECT_EQ(board.send(frame_to_us(100, 4)), 1);  // refused
    chip().complete_tx(0x01);
    interrupt();  // completion, the waiting buffer started
    chip().complete_tx(0x08);
    interrupt();  // TXE with ABT: pausing TSR read, then the completion
    board.send(frame_to_us(100, 5));
    chip().complete_tx(0x10);
    interrupt();               // TXE without ABT or FU: counted only
    dev()->tx_timeout(dev());  // plain TSR and ISR reads

    board.during_tx_copy = [&] { interrupt(); };  // the handler finds the chip held
    board.send(frame_to_us(100, 6));
    board.during_tx_copy = nullptr;
    chip().complete_tx(0x01);
    interrupt();  // completion

    chip().receive(frame_to_us(60, 7));
    interrupt();  // a frame taken: pausing BNRY write
    const u8 at = chip().curr();
    chip().receive(frame_to_us(60, 8));
    chip().memory()[at * 256u + 1] = 0x10;  // a header to reject
    interrupt();                            // resynchronisation: plain BNRY write

    for (int i = 0; i < 0x80; ++i) {
        chip().receive_bad(ChipModel::WireError::crc);
    }
    chip().raise(0x40);
    interrupt();  // tallies and RDC

    board.send(frame_to_us(300, 9));
    for (int i = 0; i < 20 && chip().receive(frame_to_us(1514, 10)) != RxOutcome::overflow; ++i) {
    }
    interrupt();  // overflow recovery, transmission repeated
    chip().complete_tx(0x01);
    interrupt();  // completion

    hosted::set_running(dev(), false);
    chip().raise(0x40);
    interrupt();  // stopped card
    hosted::set_running(dev(), true);
    chip().force_isr(0x80);
    interrupt();  // too much work
    chip().force_isr(std::nullopt);
    board.close();
    hosted::log().clear();

    std::vector<std::pair<bool, unsigned>> plain;
    for (const auto& a : hosted::trace()) {
        if (!a.pausing) {
            plain.emplace_back(a.write, a.offset);
        }
    }
    const std::pair<bool, unsigned> tsr_read{false, 0x04u}, isr_read{false, 0x07u},
        bnry_write{true, 0x03u};
    EXPECT_THAT(plain, ElementsAre(tsr_read,            // first completion
                                   tsr_read,            // second
                                   tsr_read,            // the aborted one
                                   tsr_read, isr_read,  // timeout
                                   tsr_read,            // after the held chip
                                   bnry_write,          // resynchronisation
                                   tsr_read));          // the repeated transmission
    EXPECT_EQ(stats().rx_errors, 1u);
    EXPECT_EQ(stats().rx_over_errors, 1u);
    EXPECT_EQ(stats().tx_aborted_errors, 1u);
    EXPECT_EQ(stats().tx_carrier_errors, 1u);
    EXPECT_EQ(stats().rx_crc_errors, 0x80u);
    EXPECT_EQ(chip().sent().size(), 7u);
}

}  // namespace
}  // namespace ringnic::model
