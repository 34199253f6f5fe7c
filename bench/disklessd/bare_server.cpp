// The yardstick for rpc.disklessd's benchmark: the least a server of the
// boot-parameter program can be with the same RPC library. It answers NULL
// and nothing else, is not registered with the portmapper, and prints its
// UDP port on standard output once it is ready.
#include <rpc/rpc.h>

#include <cstdio>

namespace {

constexpr rpcprog_t program = 100026;
constexpr rpcvers_t version = 1;

void dispatch(svc_req* request, SVCXPRT* transport)
{
    if (request->rq_proc == NULLPROC) {
        // Through void (*)(), the one cast g++ allows between function types.
        svc_sendreply(transport,
                      reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr);
        return;
    }
    svcerr_noproc(transport);
}

}  // namespace

int main()
{
    SVCXPRT* transport = svcudp_create(RPC_ANYSOCK);
    if (transport == nullptr) {
        std::fputs("bare_server: svcudp_create failed\n", stderr);
        return 1;
    }
    // Protocol 0: the dispatcher is set up without a portmapper call.
    if (!svc_register(transport, program, version, dispatch, 0)) {
        std::fputs("bare_server: svc_register failed\n", stderr);
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(transport->xp_port));
    std::fflush(stdout);
    svc_run();
    return 1;
}
