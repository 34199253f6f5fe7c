// The service routine registered for program 100026 version 1.
#pragma once

#include <rpc/rpc.h>

namespace disklessd {

void bootparam_dispatch(svc_req* request, SVCXPRT* transport);

// True once a call's decoded arguments could not be freed ("unable to free
// arguments" on standard error): the daemon must end, with status 1, and
// the call gets no reply.
bool arguments_not_freed();

}  // namespace disklessd
