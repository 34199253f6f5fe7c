// GETFILE: a client's name and a file id (root, swap, dump, ...) to the
// server, its address and the path.
#pragma once

#include <rpc/rpc.h>

#include <cstddef>

#include "bootparam_xdr.hpp"

namespace disklessd {

constexpr unsigned max_server_name = max_machine_name;  // what the reply's name may hold
// The value of the file id's key: at most 799 characters, server name and
// colon included.
constexpr std::size_t entry_value_size = 800;

// A static record, overwritten by the next call, or null when the client
// gets no answer.
bp_getfile_res* answer_getfile(bp_getfile_arg* arg, svc_req* request);

}  // namespace disklessd
