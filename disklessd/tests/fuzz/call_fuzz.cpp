// Any datagram through the daemon's receive path. Invariants: the answer
// depends on the datagram's own bytes only (the same bytes lying in front
// of other bytes, with a reply buffer full of an old reply, get the same
// answer); every reply is a well-formed RPC reply to this call's xid with
// an empty verifier, and a successful WHOAMI or GETFILE reply decodes as
// its result, whole.
#include <arpa/inet.h>
#include <rpc/rpc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bootparam_xdr.hpp"
#include "call_datagram.hpp"
#include "fuzz_world.hpp"
#include "settings.hpp"

namespace {

using namespace disklessd;

void check(bool holds)
{
    if (!holds) {
        std::abort();
    }
}

std::uint32_t word(const char* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return ntohl(v);
}

struct any_result {
    bp_whoami_res whoami;
    bp_getfile_res getfile;
};

void check_reply(const std::vector<char>& call, const std::vector<char>& reply)
{
    check(call.size() >= 4 && reply.size() >= 12);
    check(word(reply.data()) == word(call.data()));  // xid
    rpc_msg message{};
    any_result result{};
    xdrproc_t results = void_xdrproc();
    void* where = nullptr;
    std::uint32_t procedure = call.size() >= 24 ? word(call.data() + 20) : 0;
    if (procedure == BOOTPARAMPROC_WHOAMI) {
        results = as_xdrproc(xdr_bp_whoami_res);
        where = &result.whoami;
    } else if (procedure == BOOTPARAMPROC_GETFILE) {
        results = as_xdrproc(xdr_bp_getfile_res);
        where = &result.getfile;
    }
    message.acpted_rply.ar_results.proc = results;
    message.acpted_rply.ar_results.where = static_cast<caddr_t>(where);
    XDR xdrs;
    xdrmem_create(&xdrs, const_cast<char*>(reply.data()), static_cast<u_int>(reply.size()),
                  XDR_DECODE);
    // The results decode only with an accepted SUCCESS; other replies stop
    // after their status.
    check(xdr_replymsg(&xdrs, &message) == TRUE);
    check(message.rm_direction == REPLY);
    if (message.rm_reply.rp_stat == MSG_ACCEPTED) {
        check(message.acpted_rply.ar_verf.oa_flavor == AUTH_NONE);
        check(message.acpted_rply.ar_verf.oa_length == 0);
        if (message.acpted_rply.ar_stat == SUCCESS) {
            check(xdr_getpos(&xdrs) == reply.size());  // nothing after the result
        }
    }
    xdr_destroy(&xdrs);
    xdr_free(results, where);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    disklessd_fuzz::write_params("# the fuzz world's clients\n"
                                 "client1 root=server1:/export/root/client1 \\\n"
                                 "        swap=server1:/export/swap/client1\n"
                                 "client2.test.example root=server1:/export/root/client2 dump=x\n");
    inet_aton("198.18.0.1", &daemon_settings.configured_router);
    daemon_settings.debug_mode = true;  // the trace, fed with what was received
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Of a longer datagram the service loop receives this much.
    size = std::min(size, datagram_size);
    std::vector<char> call(data, data + size);
    std::vector<char> reply(datagram_size, '\x5a');
    std::size_t length = answer_datagram(call, reply);
    check(length <= reply.size());
    reply.resize(length);

    // The same bytes, followed by more of other bytes, with the buffer of
    // the reply full of the first one.
    std::vector<char> longer(call);
    longer.resize(datagram_size, '\x01');
    std::vector<char> again(datagram_size);
    std::copy(reply.begin(), reply.end(), again.begin());
    std::size_t again_length = answer_datagram(std::span(longer).first(size), again);
    check(again_length == length);
    check(std::equal(reply.begin(), reply.end(), again.begin()));

    if (length > 0) {
        check_reply(call, reply);
    }
    return 0;
}
