// The module's load-time face: it does nothing when loaded; board drivers
// link against the seven exports.
#include "core.h"

extern "C" int init_module()
{
    return 0;
}

extern "C" void cleanup_module() {}

MODULE_KERNEL_VERSION("2.4.26");
MODULE_LICENSE("GPL");

EXPORT_SYMBOL(ei_open);
EXPORT_SYMBOL(ei_close);
EXPORT_SYMBOL(ei_interrupt);
EXPORT_SYMBOL(ei_tx_timeout);
EXPORT_SYMBOL(ethdev_init);
EXPORT_SYMBOL(NS8390_init);
EXPORT_SYMBOL(alloc_ei_netdev);
