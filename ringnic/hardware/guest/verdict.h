// How the guest ends a run: a byte written to QEMU's isa-debug-exit port
// becomes QEMU's exit status, (value << 1) | 1.
#pragma once

namespace guest {

enum class verdict : unsigned char {
    pass = 0x10,  // QEMU exits with 33
    fail = 0x11,  // QEMU exits with 35
};

[[noreturn]] void finish(verdict v);

}  // namespace guest
