// The service routine registered for program 100026 version 1.
#pragma once

#include <rpc/rpc.h>

namespace disklessd {

void bootparam_dispatch(svc_req* request, SVCXPRT* transport);

}  // namespace disklessd
