// Everything of the kernel driver interface that the core uses.
#pragma once

#include "crc32.h"
#include "delay.h"
#include "io.h"
#include "irq.h"
#include "module.h"
#include "netdevice.h"
#include "printk.h"
#include "skbuff.h"
#include "slab.h"
#include "types.h"
