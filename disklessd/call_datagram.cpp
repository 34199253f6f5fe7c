// How a call reaches the dispatcher without the RPC library's receive loop.
// The daemon receives each datagram itself (service_loop.cpp: the reply
// leaves from the address the call came to, a stop lands only between
// calls) and hands it here, to be decoded from exactly the bytes received.
// The dispatcher and the procedures still answer through the library's
// svc_getargs, svc_freeargs, svc_sendreply and svcerr_* calls. Those know
// a transport only as an SVCXPRT: they reach it through its xp_ops table
// alone, and hand each operation the SVCXPRT pointer that they were given.
// So a call_transport begins with an SVCXPRT whose xp_ops are ours, and
// each operation casts the pointer it gets back to the call_transport
// around it (of()), to read this datagram's arguments and write this
// call's reply. That holds while the SVCXPRT stands first in the record
// (asserted below) and while the library hands the operations the very
// pointer it was given, not a copy of the SVCXPRT: the test
// CallTransport.TheLibraryHandsTheOperationsTheTransportItWasGiven fails
// the day it does not.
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

namespace {

// A transport for one call: the dispatcher's svc_getargs, svc_sendreply and
// svcerr_* reach these operations through it.
struct call_transport {
    SVCXPRT xprt{};  // first: the library hands back this pointer
    std::uint32_t xid = 0;
    std::span<const char> arguments;  // the rest of the datagram after the call header
    std::span<char> reply;
    std::size_t reply_length = 0;  // 0: nothing to send
};

// of() turns the SVCXPRT's address into the record's: the same address
// only in a standard-layout record that begins with it.
static_assert(std::is_standard_layout_v<call_transport>);
static_assert(offsetof(call_transport, xprt) == 0);

call_transport& of(SVCXPRT* xprt)
{
    return *reinterpret_cast<call_transport*>(xprt);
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
const transport_ops call_ops = {no_receive,   idle,           decode_arguments,
                                encode_reply, free_arguments, no_destroy};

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
    transport.xprt.xp_ops = &call_ops;
    transport.xprt.xp_verf = _null_auth;  // replies never carry a request's verifier
    transport.xid = call.rm_xid;
    transport.arguments = datagram.subspan(header_length);
    transport.reply = reply;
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
