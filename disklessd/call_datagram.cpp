// How a call gets from our receive loop into the RPC library's service
// routines and back, without the library's own transport.
//
// The library's UDP transport (svcudp_create) is made for the portmapper
// registration only: svc_register needs one. Our service loop receives
// each datagram itself (service_loop.cpp), so that a call is decoded from
// exactly its own bytes and the reply can be sent later, from a worker's
// answer, to the address the call came from. The dispatcher, though, is
// the classic kind: it talks to a SVCXPRT through svc_getargs,
// svc_sendreply, svc_freeargs and svcerr_*, and those only call the
// operations in the transport's xp_ops table, passing the SVCXPRT pointer
// they were given.
//
// So each call gets a call_transport of its own on the stack: a SVCXPRT as
// its first member, whose xp_ops are ours, followed by what those
// operations need (the xid, the argument bytes, the reply buffer). When the
// library calls an operation with the SVCXPRT pointer, transport_of() casts
// it back to the call_transport around it. That cast holds while
// call_transport is standard-layout with xprt at offset 0 (checked below at
// compile time) and while the library passes our pointer on unchanged,
// which the unit tests check for every entry point the dispatcher uses.
// The operations table is filled by field name, so a library that reorders
// it fails to compile instead of calling the wrong operation.
#include "call_datagram.hpp"

#include <rpc/rpc.h>

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "bootparam_xdr.hpp"
#include "dispatch.hpp"

namespace disklessd {

static_assert(std::is_standard_layout_v<call_transport>,
              "the library's SVCXPRT pointer is cast back to its call_transport");
static_assert(offsetof(call_transport, xprt) == 0,
              "the library's SVCXPRT pointer is cast back to its call_transport");

call_transport& transport_of(SVCXPRT* xprt)
{
    return *reinterpret_cast<call_transport*>(xprt);
}

namespace {

call_transport& of(SVCXPRT* xprt)
{
    return transport_of(xprt);
}

u_int xdr_length(std::size_t size)
{
    return size > UINT_MAX ? UINT_MAX : static_cast<u_int>(size);
}

bool_t decode_arguments(SVCXPRT* xprt, xdrproc_t routine, void* where)
{
    call_transport& call = of(xprt);
    XDR xdrs;
    // The memory stream only reads; the library's type has no const.
    xdrmem_create(&xdrs, const_cast<char*>(call.arguments.data()),
                  xdr_length(call.arguments.size()), XDR_DECODE);
    bool_t decoded = run_xdr(routine, &xdrs, where);
    xdr_destroy(&xdrs);
    return decoded;
}

bool_t encode_reply(SVCXPRT* xprt, rpc_msg* message)
{
    call_transport& call = of(xprt);
    call.reply_length = 0;
    message->rm_xid = call.xid;
    XDR xdrs;
    xdrmem_create(&xdrs, call.reply.data(), xdr_length(call.reply.size()), XDR_ENCODE);
    bool_t encoded = xdr_replymsg(&xdrs, message);
    if (encoded) {
        call.reply_length = xdr_getpos(&xdrs);
    }
    xdr_destroy(&xdrs);
    return encoded;
}

bool_t free_arguments(SVCXPRT*, xdrproc_t routine, void* where)
{
    XDR xdrs{};
    xdrs.x_op = XDR_FREE;
    return run_xdr(routine, &xdrs, where);
}

// The service loop receives; a call transport is never asked to.
bool_t no_receive(SVCXPRT*, rpc_msg*)
{
    return FALSE;
}
xprt_stat idle(SVCXPRT*)
{
    return XPRT_IDLE;
}
void no_destroy(SVCXPRT*) {}

using transport_ops = std::remove_cv_t<std::remove_pointer_t<decltype(SVCXPRT::xp_ops)>>;
const transport_ops call_ops = {.xp_recv = no_receive,
                                .xp_stat = idle,
                                .xp_getargs = decode_arguments,
                                .xp_reply = encode_reply,
                                .xp_freeargs = free_arguments,
                                .xp_destroy = no_destroy};

// The credential's body, decoded for AUTH_SYS into storage of our own so
// that nothing is allocated per call.
struct sys_credential {
    authunix_parms parms{};
    std::array<char, MAX_MACHINE_NAME + 1> machine{};
    std::array<gid_t, NGRPS> groups{};
};

// The head of an RPCSEC_GSS credential: version, control procedure,
// sequence number, service, then the context handle.
constexpr u_int gss_version = 1;
constexpr u_int gss_data = 0;
constexpr u_int gss_init = 1;
constexpr u_int gss_continue_init = 2;
constexpr u_int gss_destroy = 3;
constexpr u_int gss_service_none = 1;
constexpr u_int gss_service_privacy = 3;

// What the RPC library's RPCSEC_GSS side says on a host where it holds no
// security context and no service key: a credential that does not decode,
// of another version or service is bad; a context can't be set up; a call
// in a context can only name one that does not exist.
auth_stat check_gss_credential(const opaque_auth& credential, rpcproc_t procedure)
{
    std::array<char, MAX_AUTH_BYTES> handle{};
    char* handle_base = handle.data();
    u_int handle_length = 0;
    u_int version = 0;
    u_int control = 0;
    u_int sequence = 0;
    u_int service = 0;
    XDR xdrs;
    xdrmem_create(&xdrs, credential.oa_base, credential.oa_length, XDR_DECODE);
    bool_t decoded = credential.oa_length > 0 && xdr_u_int(&xdrs, &version) &&
                     xdr_u_int(&xdrs, &control) && xdr_u_int(&xdrs, &sequence) &&
                     xdr_u_int(&xdrs, &service) &&
                     xdr_bytes(&xdrs, &handle_base, &handle_length, MAX_AUTH_BYTES);
    xdr_destroy(&xdrs);
    if (!decoded || version != gss_version || service < gss_service_none ||
        service > gss_service_privacy) {
        return AUTH_BADCRED;
    }
    switch (control) {
    case gss_data:
        return RPCSEC_GSS_CREDPROBLEM;
    case gss_init:
    case gss_continue_init:
        return AUTH_FAILED;
    case gss_destroy:
        return procedure == NULLPROC ? RPCSEC_GSS_CREDPROBLEM : AUTH_FAILED;
    default:
        return AUTH_REJECTEDCRED;
    }
}

// What the RPC library's own authentication would say: no credential and
// AUTH_SYS are accepted, an AUTH_SYS body that does not decode is a bad
// credential, AUTH_DES fails whatever its body, RPCSEC_GSS as above, and
// every other flavour is refused.
auth_stat check_credential(const opaque_auth& credential, rpcproc_t procedure, sys_credential& sys)
{
    switch (credential.oa_flavor) {
    case AUTH_NONE:
        return AUTH_OK;
    case AUTH_SYS: {
        sys.parms.aup_machname = sys.machine.data();
        sys.parms.aup_gids = sys.groups.data();
        XDR xdrs;
        xdrmem_create(&xdrs, credential.oa_base, credential.oa_length, XDR_DECODE);
        bool_t decoded = xdr_authunix_parms(&xdrs, &sys.parms);
        xdr_destroy(&xdrs);
        return decoded ? AUTH_OK : AUTH_BADCRED;
    }
    case AUTH_DES:
        return AUTH_FAILED;
    case RPCSEC_GSS:
        return check_gss_credential(credential, procedure);
    default:
        return AUTH_REJECTEDCRED;
    }
}

}  // namespace

void open_transport(call_transport& transport, std::uint32_t xid, std::span<const char> arguments,
                    std::span<char> reply)
{
    transport.xprt.xp_ops = &call_ops;
    transport.xprt.xp_verf = _null_auth;  // replies never carry a request's verifier
    transport.xid = xid;
    transport.arguments = arguments;
    transport.reply = reply;
    transport.reply_length = 0;
}

std::size_t answer_datagram(std::span<const char> datagram, std::span<char> reply)
{
    // Credential and verifier bodies land here, never in a buffer that an
    // earlier call has filled.
    std::array<char, MAX_AUTH_BYTES> credential_body{};
    std::array<char, MAX_AUTH_BYTES> verifier_body{};
    rpc_msg call{};
    call.rm_call.cb_cred.oa_base = credential_body.data();
    call.rm_call.cb_verf.oa_base = verifier_body.data();

    XDR xdrs;
    xdrmem_create(&xdrs, const_cast<char*>(datagram.data()), xdr_length(datagram.size()),
                  XDR_DECODE);
    bool_t decoded = xdr_callmsg(&xdrs, &call);
    u_int header_length = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    // A call cut before the end of its credential and verifier is not a
    // call: nothing to answer it from.
    if (!decoded || header_length > datagram.size()) {
        return 0;
    }

    call_transport transport;
    open_transport(transport, call.rm_xid, datagram.subspan(header_length), reply);
    SVCXPRT* xprt = &transport.xprt;

    sys_credential sys;
    auth_stat why = check_credential(call.rm_call.cb_cred, call.rm_call.cb_proc, sys);
    if (why != AUTH_OK) {
        svcerr_auth(xprt, why);
        return transport.reply_length;
    }
    if (call.rm_call.cb_prog != BOOTPARAMPROG) {
        svcerr_noprog(xprt);
        return transport.reply_length;
    }
    if (call.rm_call.cb_vers != BOOTPARAMVERS) {
        svcerr_progvers(xprt, BOOTPARAMVERS, BOOTPARAMVERS);
        return transport.reply_length;
    }

    svc_req request{};
    request.rq_prog = call.rm_call.cb_prog;
    request.rq_vers = call.rm_call.cb_vers;
    request.rq_proc = call.rm_call.cb_proc;
    request.rq_cred = call.rm_call.cb_cred;
    request.rq_clntcred = call.rm_call.cb_cred.oa_flavor == AUTH_SYS ? &sys.parms : nullptr;
    request.rq_xprt = xprt;
    bootparam_dispatch(&request, xprt);
    return transport.reply_length;
}

}  // namespace disklessd
