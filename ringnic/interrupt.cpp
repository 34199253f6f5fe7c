// Interrupt dispatch: ei_interrupt reads the chip's status and runs the
// receive walker or the overflow recovery (receive.cpp), the transmit
// handlers (transmit.cpp) and the tally harvest, in a bounded loop.
#include "core.h"

namespace ringnic {

namespace {

constexpr int max_dispatch_passes = 11;

}  // namespace

}  // namespace ringnic

using namespace ringnic;

extern "C" void ei_interrupt(int irq, void* dev_id, pt_regs* /*regs*/)
{
    auto* dev = static_cast<net_device*>(dev_id);
    if (dev == nullptr) {
        // Pinned text.
        printk("net_interrupt(): irq %d for unknown device.\n", irq);
        return;
    }
    ei_nic_state* ei = state_of(dev);

    if (ei->chip_irqs_masked) {
        // The transmit entry holds the chip: look, but touch nothing.
        const u8 mask = reg_read(dev, reg::IMR);
        const u8 pending = reg_read(dev, reg::ISR);
        // Pinned text.
        printk("%s: Interrupted while interrupts are masked! isr=%#2x imr=%#2x.\n", dev->name,
               pending, mask);
        return;
    }

    reg_write(dev, reg::CR, cr::page0);
    u8 status = reg_read(dev, reg::ISR);
    if (status == 0) {
        return;  // nothing pending here: another device's interrupt on a shared line
    }

    for (int pass = 0; pass < max_dispatch_passes; ++pass) {
        if (!netif_running(dev)) {
            // Pinned text.
            printk(KERN_WARNING "%s: interrupt from stopped card\n", dev->name);
            reg_write(dev, reg::ISR, status);
            return;
        }
        if ((status & isr::OVW) != 0) {
            ei_rx_overrun(dev);
        } else if ((status & (isr::PRX | isr::RXE)) != 0) {
            ei_receive(dev);
        }
        if ((status & isr::PTX) != 0) {
            ei_tx_intr(dev);
        } else if ((status & isr::TXE) != 0) {
            ei_tx_err(dev);
        }
        if ((status & isr::CNT) != 0) {
            harvest_tallies(dev, ei);
            reg_write(dev, reg::ISR, isr::CNT);
        }
        if ((status & isr::RDC) != 0) {
            reg_write(dev, reg::ISR, isr::RDC);
        }
        reg_write(dev, reg::CR, cr::page0_start);
        status = reg_read(dev, reg::ISR);
        if (status == 0) {
            return;
        }
    }

    reg_write(dev, reg::CR, cr::page0_start);
    if (status != floating_bus) {
        // Pinned text.
        printk(KERN_WARNING "%s: Too much work at interrupt, status %#2.2x\n", dev->name, status);
    }
    reg_write(dev, reg::ISR, isr::enabled);
}
