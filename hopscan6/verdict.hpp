// What a received message says about the probe it answers.
#pragma once

#include <cstdint>

namespace hopscan6 {

enum class verdict : std::uint8_t {
    none,                 // answers no awaited probe
    time_exceeded,        // the hop limit ran out at the responder
    no_route,             // Destination Unreachable, code 0: " !N"
    prohibited,           // code 1, administratively prohibited: " !S"
    address_unreachable,  // code 3: " !H"
    port_unreachable,     // code 4: the destination answered
    other_unreachable,    // any other code: timed, no mark
    echo_reply,           // the destination answered an Echo Request probe
};

}  // namespace hopscan6
