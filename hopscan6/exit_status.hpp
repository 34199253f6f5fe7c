// How the program ends. Scripts read these numbers: they stay as they are.
#pragma once

namespace hopscan6 {

enum class exit_status : int {
    ok = 0,               // the trace ended, or -V
    failure = 1,          // the usage text, a refusal, a failed set-up step or write
    checksum_option = 2,  // the ICMPv6 socket refused its checksum offset
    udp_socket = 5,       // the sending socket could not be opened
    send_buffer = 6,      // the sending socket refused its send buffer size
};

}  // namespace hopscan6
