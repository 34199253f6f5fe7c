// WHOAMI: a diskless client's IPv4 address to its host name, the domain
// name and the router address.
#pragma once

#include <rpc/rpc.h>

#include "bootparam_xdr.hpp"

namespace disklessd {

// A static record, overwritten by the next call, or null when the client
// gets no answer.
bp_whoami_res* answer_whoami(bp_whoami_arg* arg, svc_req* request);

}  // namespace disklessd
