#include "bootparam_xdr.hpp"

namespace disklessd {

// The limit leaves out the terminating NUL: 255 characters pass, 256 fail.
bool_t xdr_bp_machine_name_t(XDR* xdrs, char** name)
{
    return xdr_string(xdrs, name, max_machine_name);
}

bool_t xdr_bp_path_t(XDR* xdrs, char** path)
{
    return xdr_string(xdrs, path, max_path);
}

bool_t xdr_bp_fileid_t(XDR* xdrs, char** file_id)
{
    return xdr_string(xdrs, file_id, max_fileid);
}

namespace {

// Each byte travels as a full int holding it read as a signed char, so bytes
// above 127 go out negative (192 as -64, ff ff ff c0); decoding keeps the low
// 8 bits. Done here rather than by xdr_char, which widens the machine's char:
// where char is unsigned that would put 00 00 00 c0 on the wire instead.
bool_t xdr_address_byte(XDR* xdrs, char* byte)
{
    int wire = xdrs->x_op == XDR_ENCODE ? static_cast<signed char>(*byte) : 0;
    if (!xdr_int(xdrs, &wire))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE)
        *byte = static_cast<char>(static_cast<unsigned char>(wire & 0xff));
    return TRUE;
}

}  // namespace

bool_t xdr_ip_addr_t(XDR* xdrs, ip_addr_t* addr)
{
    return xdr_address_byte(xdrs, &addr->net) && xdr_address_byte(xdrs, &addr->host) &&
           xdr_address_byte(xdrs, &addr->lh) && xdr_address_byte(xdrs, &addr->impno);
}

bool_t xdr_bp_address(XDR* xdrs, bp_address* addr)
{
    // Nothing in an address is allocated; freeing must not depend on what a
    // failed decode left in the discriminant.
    if (xdrs->x_op == XDR_FREE) {
        return TRUE;
    }
    if (!xdr_int(xdrs, &addr->address_type)) {
        return FALSE;
    }
    // This holds for encoding too: a zeroed address, type 0, is refused after its type has been
    // written.
    if (addr->address_type != IP_ADDR_TYPE) {
        return FALSE;
    }
    return xdr_ip_addr_t(xdrs, &addr->ip_addr);
}

bool_t xdr_bp_whoami_arg(XDR* xdrs, bp_whoami_arg* arg)
{
    return xdr_bp_address(xdrs, &arg->client_address);
}

bool_t xdr_bp_whoami_res(XDR* xdrs, bp_whoami_res* res)
{
    return xdr_bp_machine_name_t(xdrs, &res->client_name) &&
           xdr_bp_machine_name_t(xdrs, &res->domain_name) &&
           xdr_bp_address(xdrs, &res->router_address);
}

bool_t xdr_bp_getfile_arg(XDR* xdrs, bp_getfile_arg* arg)
{
    // Free both strings even when the first one is already gone.
    if (xdrs->x_op == XDR_FREE) {
        bool_t first = xdr_bp_machine_name_t(xdrs, &arg->client_name);
        bool_t second = xdr_bp_fileid_t(xdrs, &arg->file_id);
        return first && second;
    }
    return xdr_bp_machine_name_t(xdrs, &arg->client_name) && xdr_bp_fileid_t(xdrs, &arg->file_id);
}

bool_t xdr_bp_getfile_res(XDR* xdrs, bp_getfile_res* res)
{
    // When freeing, the address step returns TRUE, so it does not keep server_path from being
    // released.
    return xdr_bp_machine_name_t(xdrs, &res->server_name) &&
           xdr_bp_address(xdrs, &res->server_address) && xdr_bp_path_t(xdrs, &res->server_path);
}

namespace {

// The return value says only whether the routine matched; its own success or failure goes into
// result. T follows from typed, so where must point to that routine's record.
template <typename T>
bool run_as(xdrproc_t routine, bool_t (*typed)(XDR*, T*), XDR* xdrs, void* where, bool_t& result)
{
    if (routine != as_xdrproc(typed)) {
        return false;
    }
    result = typed(xdrs, static_cast<T*>(where));
    return true;
}

}  // namespace

bool_t run_xdr(xdrproc_t routine, XDR* xdrs, void* where)
{
    bool_t result = FALSE;
    if (routine == void_xdrproc()) {
        return TRUE;
    }
    // The chain ends at the first match, even if that routine failed, and its FALSE is passed on.
    // A new message routine must be added here or its calls get FALSE.
    if (run_as(routine, xdr_bp_whoami_arg, xdrs, where, result) ||
        run_as(routine, xdr_bp_getfile_arg, xdrs, where, result) ||
        run_as(routine, xdr_bp_whoami_res, xdrs, where, result) ||
        run_as(routine, xdr_bp_getfile_res, xdrs, where, result) ||
        run_as(routine, xdr_bp_address, xdrs, where, result)) {
        return result;
    }
    return FALSE;
}

void store_ip_addr(bp_address& addr, const unsigned char (&bytes)[4])
{
    // Without the type, xdr_bp_address would refuse the record.
    addr.address_type = IP_ADDR_TYPE;
    addr.ip_addr.net = static_cast<char>(bytes[0]);
    addr.ip_addr.host = static_cast<char>(bytes[1]);
    addr.ip_addr.lh = static_cast<char>(bytes[2]);
    addr.ip_addr.impno = static_cast<char>(bytes[3]);
}

void load_ip_addr(const bp_address& addr, unsigned char (&bytes)[4])
{
    // The casts undo the sign: 192, held as -64 where char is signed, comes back as 192. The
    // address type is not checked here.
    bytes[0] = static_cast<unsigned char>(addr.ip_addr.net);
    bytes[1] = static_cast<unsigned char>(addr.ip_addr.host);
    bytes[2] = static_cast<unsigned char>(addr.ip_addr.lh);
    bytes[3] = static_cast<unsigned char>(addr.ip_addr.impno);
}

}  // namespace disklessd
