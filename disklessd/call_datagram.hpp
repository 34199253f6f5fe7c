// One RPC call datagram in, at most one reply datagram out. The call is
// decoded from exactly the bytes received, with the RPC library's XDR
// routines over a memory stream of the datagram's length, so that nothing
// of an earlier datagram or reply can complete a short one.
#pragma once

#include <cstddef>
#include <span>

namespace disklessd {

// Big enough for any call we answer and any reply we send (the RPC
// library's own UDP buffer size); of a larger datagram, only this much is
// received.
constexpr std::size_t datagram_size = 8800;

// Decodes the call in datagram, checks its credential, program and version,
// hands it to bootparam_dispatch and encodes the reply into reply. Returns
// the reply's length, or 0 when no reply is to be sent: the call does not
// decode as far as its credential, or the procedure had no answer.
std::size_t answer_datagram(std::span<const char> datagram, std::span<char> reply);

}  // namespace disklessd
