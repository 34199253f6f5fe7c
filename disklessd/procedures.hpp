// The WHOAMI and GETFILE procedures and their trace.
#pragma once

#include <rpc/rpc.h>

#include "bootparam_xdr.hpp"

namespace disklessd {

constexpr unsigned max_server_name = 255;  // what the reply's name may hold

// Both return a static record, overwritten by the next call, or null when
// the client gets no answer.
bp_whoami_res* answer_whoami(bp_whoami_arg* arg, svc_req* request);
bp_getfile_res* answer_getfile(bp_getfile_arg* arg, svc_req* request);

// Dotted-decimal text of 4 network-order bytes, in a static buffer that the
// next call overwrites.
const char* format_dotted(const unsigned char (&bytes)[4]);

}  // namespace disklessd
