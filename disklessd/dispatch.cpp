/*
 * Routes one call by its procedure number to the WHOAMI or GETFILE answer. The switch picks an
 * argument decoder, a result encoder and a handler that belong together; the shared tail then
 * decodes, runs the handler, encodes its result and frees the argument. A failed free sets a
 * process-wide flag, which arguments_not_freed reports.
 */
#include "dispatch.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "bootparam_xdr.hpp"
#include "getfile.hpp"
#include "whoami.hpp"

namespace disklessd {

namespace {

// Either procedure's decoded argument.
union procedure_argument {
    bp_whoami_arg whoami;
    bp_getfile_arg getfile;
};

using handler_t = void* (*)(procedure_argument*, svc_req*);

void* call_whoami(procedure_argument* arg, svc_req* request)
{
    return answer_whoami(&arg->whoami, request);
}

void* call_getfile(procedure_argument* arg, svc_req* request)
{
    return answer_getfile(&arg->getfile, request);
}

// Atomic because calls can be answered on more than one thread; once set, it stays set.
std::atomic<bool> freeing_failed = false;

void free_argument(SVCXPRT* transport, xdrproc_t xdr_argument, procedure_argument* argument)
{
    if (!svc_freeargs(transport, xdr_argument, reinterpret_cast<char*>(argument))) {
        // Pinned text, no line feed: callers read it word for word.
        std::fputs("unable to free arguments", stderr);
        freeing_failed = true;
    }
}

}  // namespace

bool arguments_not_freed()
{
    return freeing_failed;
}

void bootparam_dispatch(svc_req* request, SVCXPRT* transport)
{
    xdrproc_t xdr_argument = nullptr;
    xdrproc_t xdr_result = nullptr;
    handler_t handler = nullptr;

    switch (request->rq_proc) {
    case NULLPROC:
        svc_sendreply(transport, void_xdrproc(), nullptr);
        return;
    case BOOTPARAMPROC_WHOAMI:
        xdr_argument = as_xdrproc(xdr_bp_whoami_arg);
        xdr_result = as_xdrproc(xdr_bp_whoami_res);
        handler = call_whoami;
        break;
    case BOOTPARAMPROC_GETFILE:
        xdr_argument = as_xdrproc(xdr_bp_getfile_arg);
        xdr_result = as_xdrproc(xdr_bp_getfile_res);
        handler = call_getfile;
        break;
    default:
        svcerr_noproc(transport);
        return;
    }

    procedure_argument argument;
    // The string decoder allocates only when its pointer is null and otherwise writes through it,
    // so both pointers must start null. Freeing skips a string that is still null.
    std::memset(&argument, 0, sizeof argument);
    if (!svc_getargs(transport, xdr_argument, reinterpret_cast<char*>(&argument))) {
        svcerr_decode(transport);
        // A decode that failed half-way may have allocated the first string.
        free_argument(transport, xdr_argument, &argument);
        return;
    }
    void* result = handler(&argument, request);
    // No result: no reply at all, the client's call runs into its timeout.
    if (result != nullptr && !svc_sendreply(transport, xdr_result, static_cast<char*>(result))) {
        // The failed encoding left the reply length at 0; this error is encoded from the start of
        // the same buffer.
        svcerr_systemerr(transport);
    }
    // Comes last because the handler reads the decoded strings in place.
    free_argument(transport, xdr_argument, &argument);
}

}  // namespace disklessd
