// Calls one procedure of a boot-parameter server at a given UDP port over and
// over for a given time (at least once) and prints the number of calls, the
// time and the rate:
//   bench_client ADDRESS PORT SECONDS null|whoami ADDR|getfile NAME ID
// The port is given, not asked of the portmapper, so that the daemon and a
// bare server of the same program are called alike. A call that passes the
// time-out (30 s, sent once: no retransmission queues a second request
// behind a slow one) ends it with status 3.
#include <arpa/inet.h>
#include <rpc/rpc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>

#include "bootparam_xdr.hpp"

namespace {

bool_t xdr_none(XDR*, void*)
{
    return TRUE;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace disklessd;
    if (argc < 5) {
        std::fputs("usage: bench_client ADDRESS PORT SECONDS null|whoami ADDR|getfile NAME ID\n",
                   stderr);
        return 2;
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    if (inet_aton(argv[1], &server.sin_addr) == 0) {
        std::fputs("bench_client: not an IPv4 address\n", stderr);
        return 2;
    }
    double seconds = std::strtod(argv[3], nullptr);
    std::string what = argv[4];
    argc -= 1;
    argv += 1;
    timeval timeout{30, 0};
    int sock = RPC_ANYSOCK;
    CLIENT* client = clntudp_create(&server, BOOTPARAMPROG, BOOTPARAMVERS, timeout, &sock);
    if (client == nullptr) {
        clnt_pcreateerror("bench_client");
        return 1;
    }

    rpcproc_t procedure = 0;
    xdrproc_t xdr_arg = as_xdrproc(xdr_none);
    xdrproc_t xdr_res = as_xdrproc(xdr_none);
    void* arg = nullptr;
    bp_whoami_arg whoami{};
    bp_getfile_arg getfile{};
    if (what == "whoami" && argc == 5) {
        in_addr a{};
        inet_aton(argv[4], &a);
        unsigned char raw[4];
        std::memcpy(raw, &a, 4);
        store_ip_addr(whoami.client_address, raw);
        procedure = BOOTPARAMPROC_WHOAMI;
        xdr_arg = as_xdrproc(xdr_bp_whoami_arg);
        xdr_res = as_xdrproc(xdr_bp_whoami_res);
        arg = &whoami;
    } else if (what == "getfile" && argc == 6) {
        getfile.client_name = argv[4];
        getfile.file_id = argv[5];
        procedure = BOOTPARAMPROC_GETFILE;
        xdr_arg = as_xdrproc(xdr_bp_getfile_arg);
        xdr_res = as_xdrproc(xdr_bp_getfile_res);
        arg = &getfile;
    } else if (what != "null") {
        std::fputs("bench_client: unknown request\n", stderr);
        return 2;
    }

    auto start = std::chrono::steady_clock::now();
    long calls = 0;
    double elapsed = 0;
    do {
        bp_whoami_res whoami_res{};
        bp_getfile_res getfile_res{};
        void* res = procedure == BOOTPARAMPROC_WHOAMI ? static_cast<void*>(&whoami_res)
                                                      : static_cast<void*>(&getfile_res);
        clnt_stat s = clnt_call(client, procedure, xdr_arg, static_cast<char*>(arg), xdr_res,
                                static_cast<char*>(res), timeout);
        if (s != RPC_SUCCESS) {
            std::fprintf(stderr, "bench_client: %s\n", clnt_sperrno(s));
            return s == RPC_TIMEDOUT ? 3 : 1;
        }
        if (procedure != 0) {
            clnt_freeres(client, xdr_res, static_cast<char*>(res));
        }
        ++calls;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < seconds);
    std::printf("%ld %.3f %.1f\n", calls, elapsed, static_cast<double>(calls) / elapsed);
    return 0;
}
