// The hosted kernel layer's own checks: they must catch a chip touched
// outside the concurrency rule, or every "no violations" above means nothing.
#include <set>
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

    enable_irq(test_irq);  // not disabled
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

TEST_F(AccessorTest, OnlyTheFourExceptionsUseThePlainAccessors)
{
    open_quietly();
    board.send(frame_to_us(100, 1));
    chip().complete_tx(0x01);
    interrupt();                        // tx_intr: plain TSR read
    board.send(frame_to_us(100, 2));
    chip().complete_tx(0x10);           // TXE without ABT/FU: ei_tx_err reads TSR pausing
    interrupt();
    dev()->tx_timeout(dev());           // plain TSR and ISR reads
    chip().receive(frame_to_us(60, 3));
    chip().memory()[test_ring_first * 256u + 1] = 0x10;  // a header to reject
    interrupt();                        // resynchronisation: plain BNRY write
    hosted::log().clear();

    std::set<std::pair<bool, unsigned>> plain;
    std::size_t plain_count = 0;
    for (const auto& a : hosted::trace()) {
        if (!a.pausing) {
            plain.insert({a.write, a.offset});
            ++plain_count;
        }
    }
    EXPECT_THAT(plain, ElementsAre(std::pair{false, 0x04u}, std::pair{false, 0x07u},
                                   std::pair{true, 0x03u}));
    EXPECT_EQ(plain_count, 4u);
    EXPECT_EQ(stats().rx_errors, 1u);
}

}  // namespace
}  // namespace ringnic::model
