// One RPC call datagram in, at most one reply datagram out. The call is
// decoded from exactly the bytes received, with the RPC library's XDR
// routines over a memory stream of the datagram's length, so that nothing
// of an earlier datagram or reply can complete a short one.
#pragma once

#include <rpc/rpc.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace disklessd {

// Big enough for any call we answer and any reply we send (the RPC
// library's own UDP buffer size); of a larger datagram, only this much is
// received.
constexpr std::size_t datagram_size = 8800;

// A transport for one call (see call_datagram.cpp): the dispatcher's
// svc_getargs, svc_sendreply, svc_freeargs and svcerr_* reach our
// operations through xprt, which the library hands back to them.
struct call_transport {
    SVCXPRT xprt{};  // first: the library's pointer is cast back to the record
    std::uint32_t xid = 0;
    std::span<const char> arguments;  // the rest of the datagram after the call header
    std::span<char> reply;
    std::size_t reply_length = 0;  // 0: nothing to send
};

// Makes transport the one for the call xid, with its argument bytes and
// the buffer its reply is encoded into.
void open_transport(call_transport& transport, std::uint32_t xid, std::span<const char> arguments,
                    std::span<char> reply);

// The call_transport whose xprt the library passed to an operation.
call_transport& transport_of(SVCXPRT* xprt);

// Decodes the call in datagram, checks its credential, program and version,
// hands it to bootparam_dispatch and encodes the reply into reply. Returns
// the reply's length, or 0 when no reply is to be sent: the call does not
// decode as far as its credential, or the procedure had no answer.
std::size_t answer_datagram(std::span<const char> datagram, std::span<char> reply);

}  // namespace disklessd
