// The kernel log and the tick counter.
#pragma once

#include "types.h"

// Log level prefixes: they begin the format string itself.
#define KERN_EMERG "<0>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

extern "C" {
// Formats like printf; a leading "<n>" gives the level, none the default level.
int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Timer ticks since boot, advanced by the platform's clock interrupt.
extern volatile unsigned long jiffies;
}
