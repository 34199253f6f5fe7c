// The BOOTPARAM messages (program 100026, version 1) and their XDR routines.
#pragma once

#include <rpc/rpc.h>

#include <cstddef>

namespace disklessd {

constexpr rpcprog_t BOOTPARAMPROG = 100026;
constexpr rpcvers_t BOOTPARAMVERS = 1;
constexpr rpcproc_t BOOTPARAMPROC_WHOAMI = 1;
constexpr rpcproc_t BOOTPARAMPROC_GETFILE = 2;

constexpr u_int max_machine_name = 255;
constexpr u_int max_path = 1024;
constexpr u_int max_fileid = 32;

// Buffers for names as the messages carry them, each with its terminating
// NUL; a name looked up or taken from the file holds at most 254 characters.
constexpr std::size_t name_buffer_size = max_machine_name + 1;
constexpr std::size_t lookup_name_size = max_machine_name;

constexpr int IP_ADDR_TYPE = 1;

// The four bytes of an IPv4 address in network order; net is the first
// number of the dotted form.
struct ip_addr_t {
    char net;
    char host;
    char lh;
    char impno;
};

// A discriminated union whose only arm is IP_ADDR_TYPE.
struct bp_address {
    int address_type;
    ip_addr_t ip_addr;
};

struct bp_whoami_arg {
    bp_address client_address;
};

struct bp_whoami_res {
    char* client_name;
    char* domain_name;
    bp_address router_address;
};

struct bp_getfile_arg {
    char* client_name;
    char* file_id;
};

struct bp_getfile_res {
    char* server_name;
    bp_address server_address;
    char* server_path;
};

bool_t xdr_bp_machine_name_t(XDR* xdrs, char** name);
bool_t xdr_bp_path_t(XDR* xdrs, char** path);
bool_t xdr_bp_fileid_t(XDR* xdrs, char** file_id);
bool_t xdr_ip_addr_t(XDR* xdrs, ip_addr_t* addr);
bool_t xdr_bp_address(XDR* xdrs, bp_address* addr);
bool_t xdr_bp_whoami_arg(XDR* xdrs, bp_whoami_arg* arg);
bool_t xdr_bp_whoami_res(XDR* xdrs, bp_whoami_res* res);
bool_t xdr_bp_getfile_arg(XDR* xdrs, bp_getfile_arg* arg);
bool_t xdr_bp_getfile_res(XDR* xdrs, bp_getfile_res* res);

// The RPC library takes every XDR routine through one untyped pointer type.
template <typename T>
xdrproc_t as_xdrproc(bool_t (*routine)(XDR*, T*))
{
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(routine));
}

// xdr_void takes no arguments at all.
inline xdrproc_t void_xdrproc()
{
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
}

// Runs one of the routines above (or xdr_void) that the RPC library handed
// back as an xdrproc_t, through its own type: calling it through the
// untyped pointer would not be defined in C++. FALSE for any other routine.
bool_t run_xdr(xdrproc_t routine, XDR* xdrs, void* where);

// Address bytes as they travel (net first) to and from the record.
void store_ip_addr(bp_address& addr, const unsigned char (&bytes)[4]);
void load_ip_addr(const bp_address& addr, unsigned char (&bytes)[4]);

}  // namespace disklessd
