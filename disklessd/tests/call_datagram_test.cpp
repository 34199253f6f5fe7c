// Whole call datagrams through the receive path: the RPC header, the
// credential, program and version checks, then the dispatcher.
#include "call_datagram.hpp"

#include <arpa/inet.h>
#include <rpc/rpc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "bootparam_xdr.hpp"
#include "settings.hpp"
#include "test_support.hpp"
#include "trace.hpp"

namespace {

using namespace disklessd;
using disklessd_test::be32;
using disklessd_test::bytes;
using disklessd_test::cat;
using disklessd_test::xdr_text;

constexpr std::int32_t auth_none = 0;
constexpr std::int32_t auth_sys = 1;
constexpr std::int32_t auth_short = 2;
constexpr std::int32_t auth_des = 3;
constexpr std::int32_t rpcsec_gss = 6;
// reject_stat details beyond AUTH_BADCRED (1) and AUTH_REJECTEDCRED (2)
constexpr std::int32_t auth_failed = 7;
constexpr std::int32_t gss_credproblem = 13;

// The defaults make a valid call with an empty AUTH_NONE credential, so a case names only what it
// changes. The zero after the xid marks a call. With that credential the header is ten words, 40
// bytes.
bytes call_header(std::int32_t xid, std::int32_t procedure,
                  bytes credential = cat({be32(0), be32(0)}), std::int32_t program = 100026,
                  std::int32_t version = 1, std::int32_t rpc_version = 2)
{
    return cat({be32(xid), be32(0), be32(rpc_version), be32(program), be32(version),
                be32(procedure), credential, be32(auth_none), be32(0)});
}

// Adds no padding, so body must already be a multiple of four bytes long, or the verifier after it
// would be misplaced.
bytes credential(std::int32_t flavour, const bytes& body)
{
    return cat({be32(flavour), be32(static_cast<std::int32_t>(body.size())), body});
}

// The verifier is of flavour AUTH_NONE but has a body, which tells whether anything of it leaks
// into the reply's verifier.
bytes call_with_verifier(std::int32_t xid, std::int32_t procedure, const bytes& cred,
                         const std::string& verifier)
{
    return cat({be32(xid), be32(0), be32(2), be32(100026), be32(1), be32(procedure), cred,
                be32(auth_none), xdr_text(verifier)});
}

bytes null_with_verifier(std::int32_t xid, const std::string& body)
{
    return call_with_verifier(xid, 0, credential(auth_none, {}), body);
}

// An RPCSEC_GSS credential: version, control procedure, sequence number,
// service, context handle.
bytes gss_body(std::int32_t version, std::int32_t control, std::int32_t service)
{
    // The sequence number stays 1; the cases vary only the version, control procedure and service.
    return cat({be32(version), be32(control), be32(1), be32(service), xdr_text("ctx")});
}

// Stamp, machine name, user id, group id, then the counted group list. AUTH_SYS allows 16 groups,
// so 17 makes a body that is well formed but must be refused.
bytes sys_body(const std::string& machine, int groups)
{
    bytes body = cat({be32(1), xdr_text(machine), be32(0), be32(0), be32(groups)});
    for (int g = 0; g < groups; ++g) {
        body = cat({body, be32(g)});
    }
    return body;
}

// Bytes above 127 are given in their signed form: -58 stands for 198.
bytes address(int a, int b, int c, int d)
{
    return cat({be32(1), be32(a), be32(b), be32(c), be32(d)});
}

// The accepted reply's first words: xid, REPLY, MSG_ACCEPTED, an empty
// AUTH_NONE verifier, accept_stat.
bytes accepted(std::int32_t xid, std::int32_t status)
{
    // The statuses used below are 0 success, 1 program unavailable, 2 version mismatch, 3
    // procedure unavailable, 4 garbage arguments and 5 system error.
    return cat({be32(xid), be32(1), be32(0), be32(auth_none), be32(0), be32(status)});
}

// The second 1 is MSG_DENIED. A reject of 1 is an authentication error, and detail then says
// which.
bytes denied(std::int32_t xid, std::int32_t reject, std::int32_t detail)
{
    return cat({be32(xid), be32(1), be32(1), be32(reject), be32(detail)});
}

class CallDatagram : public testing::Test {
protected:
    void SetUp() override
    {
        // The settings are global to the test program, so each test starts from the defaults and
        // not from what an earlier one left.
        daemon_settings = daemon_settings_t{};
        // The file is a fixture member, so it exists before this runs and outlasts the test's
        // body.
        daemon_settings.params_file = file.path();
        // This is the router that the WHOAMI reply is expected to carry.
        inet_aton("198.18.0.1", &daemon_settings.configured_router);
    }

    // The reply to datagram, empty for none. The reply buffer starts out
    // full of another reply's bytes.
    bytes answer(const bytes& datagram)
    {
        // A reply byte that is counted but never written would show up as 0x5a.
        std::vector<char> reply(datagram_size, '\x5a');
        std::size_t n = answer_datagram(
            std::span(reinterpret_cast<const char*>(datagram.data()), datagram.size()), reply);
        return bytes(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(n));
    }

    disklessd_test::temp_file file{"client1 root=server1:/export/root/client1\n"};
};

TEST_F(CallDatagram, Answers)
{
    // The WHOAMI reply carries the machine's own domain name, so the expected one is read here.
    // Asking for 255 bytes leaves the last one zero as a terminator.
    std::array<char, 256> domain{};
    ASSERT_EQ(getdomainname(domain.data(), 255), 0);
    const bytes root =
        cat({xdr_text("server1"), address(-58, 18, 0, 20), xdr_text("/export/root/client1")});
    const bytes getfile = cat({xdr_text("client1"), xdr_text("root")});
    // An empty reply means that nothing is sent back. That is expected for a file id the client's
    // entry lacks ("swap"), a credential above 400 bytes, another RPC version, and input that is
    // not a call. A version mismatch is answered with the lowest and highest version served, both
    // 1.
    struct {
        const char* what;
        bytes call;
        bytes reply;
    } cases[] = {
        {"NULL", call_header(7, 0), accepted(7, 0)},
        {"NULL with trailing bytes", cat({call_header(7, 0), be32(99)}), accepted(7, 0)},
        {"NULL with a verifier of its own: the reply's is empty", null_with_verifier(7, "secret"),
         accepted(7, 0)},
        {"WHOAMI", cat({call_header(8, 1), address(-58, 18, 0, 10)}),
         cat({accepted(8, 0), xdr_text("client1"), xdr_text(domain.data()),
              address(-58, 18, 0, 1)})},
        {"GETFILE", cat({call_header(9, 2), getfile}), cat({accepted(9, 0), root})},
        {"GETFILE, AUTH_SYS",
         cat({call_header(9, 2, credential(auth_sys, sys_body("m", 16))), getfile}),
         cat({accepted(9, 0), root})},
        {"no answer", cat({call_header(10, 2), xdr_text("client1"), xdr_text("swap")}), {}},
        {"short argument", cat({call_header(11, 1), be32(1), be32(2)}), accepted(11, 4)},
        {"procedure 3", call_header(12, 3), accepted(12, 3)},
        {"another program", call_header(13, 0, credential(auth_none, {}), 100027), accepted(13, 1)},
        {"another version", call_header(14, 0, credential(auth_none, {}), 100026, 2),
         cat({accepted(14, 2), be32(1), be32(1)})},
        {"AUTH_SYS that does not decode",
         call_header(15, 0, credential(auth_sys, cat({be32(1), be32(300)}))), denied(15, 1, 1)},
        {"AUTH_SYS with 17 groups", call_header(16, 0, credential(auth_sys, sys_body("m", 17))),
         denied(16, 1, 1)},
        {"GETFILE, AUTH_SYS with a verifier: the reply's is empty",
         cat({call_with_verifier(9, 2, credential(auth_sys, sys_body("m", 0)), "secret"), getfile}),
         cat({accepted(9, 0), root})},
        {"NULL after it: no verifier kept from it", call_header(7, 0), accepted(7, 0)},
        {"AUTH_SHORT", call_header(17, 0, credential(auth_short, be32(5))), denied(17, 1, 2)},
        {"flavour 99", call_header(18, 0, credential(99, {})), denied(18, 1, 2)},
        // As the RPC library answers the flavours it knows but cannot serve
        // here: AUTH_DES fails; RPCSEC_GSS has no context to offer.
        {"AUTH_DES", call_header(22, 0, credential(auth_des, cat({be32(1), be32(0)}))),
         denied(22, 1, auth_failed)},
        {"RPCSEC_GSS, empty", call_header(23, 0, credential(rpcsec_gss, {})), denied(23, 1, 1)},
        {"RPCSEC_GSS, cut", call_header(23, 0, credential(rpcsec_gss, be32(1))), denied(23, 1, 1)},
        {"RPCSEC_GSS version 2", call_header(23, 0, credential(rpcsec_gss, gss_body(2, 0, 1))),
         denied(23, 1, 1)},
        {"RPCSEC_GSS service 4", call_header(23, 0, credential(rpcsec_gss, gss_body(1, 0, 4))),
         denied(23, 1, 1)},
        {"RPCSEC_GSS data", call_header(24, 1, credential(rpcsec_gss, gss_body(1, 0, 3))),
         denied(24, 1, gss_credproblem)},
        {"RPCSEC_GSS init", call_header(25, 0, credential(rpcsec_gss, gss_body(1, 1, 1))),
         denied(25, 1, auth_failed)},
        {"RPCSEC_GSS continued init", call_header(25, 0, credential(rpcsec_gss, gss_body(1, 2, 1))),
         denied(25, 1, auth_failed)},
        {"RPCSEC_GSS destroy, NULL", call_header(26, 0, credential(rpcsec_gss, gss_body(1, 3, 1))),
         denied(26, 1, gss_credproblem)},
        {"RPCSEC_GSS destroy, WHOAMI",
         call_header(26, 1, credential(rpcsec_gss, gss_body(1, 3, 1))), denied(26, 1, auth_failed)},
        {"RPCSEC_GSS control 4", call_header(27, 0, credential(rpcsec_gss, gss_body(1, 4, 1))),
         denied(27, 1, 2)},
        {"credential over 400 bytes", call_header(19, 0, credential(auth_none, bytes(404, 0))), {}},
        {"RPC version 3", call_header(20, 0, credential(auth_none, {}), 100026, 1, 3), {}},
        {"a reply, not a call", cat({be32(21), be32(1), be32(0), be32(0), be32(0), be32(0)}), {}},
        {"empty", {}, {}},
    };
    // The order counts: the NULL call after the AUTH_SYS call with a verifier checks that no state
    // is carried from one datagram to the next.
    for (const auto& c : cases) {
        EXPECT_EQ(answer(c.call), c.reply) << c.what;
    }
}

// Every prefix of a call, lying in a buffer whose next bytes are another
// call's: the answer is the one the prefix alone gets, and the only
// answers a prefix can get are none and GARBAGE_ARGS.
TEST_F(CallDatagram, EveryPrefixIsAnsweredFromItsOwnBytesOnly)
{
    // The xids differ, so an answer made from the neighbouring call's header would be noticed.
    const bytes whoami = cat({call_header(0x51, 1), address(-58, 18, 0, 10)});
    const bytes getfile = cat({call_header(0x52, 2), xdr_text("client1"), xdr_text("root")});
    // Ten words. Below this there is no complete header to reply to; from here on only the
    // argument is cut short.
    constexpr std::size_t header = 40;
    for (const bytes* whole : {&whoami, &getfile}) {
        const bytes& other = whole == &whoami ? getfile : whoami;
        // Stops one byte short of the whole call, which would get a real answer.
        for (std::size_t length = 0; length < whole->size(); ++length) {
            bytes alone(whole->begin(), whole->begin() + static_cast<std::ptrdiff_t>(length));
            bytes in_buffer = other;
            // Both calls are 60 bytes long, 40 + 20 and 40 + 12 + 8, so a prefix of one fits in
            // the copy of the other. If either call is changed, the buffer must still hold the
            // longest prefix.
            std::copy(alone.begin(), alone.end(), in_buffer.begin());
            std::vector<char> reply(datagram_size);
            // The span ends at length although the buffer goes on; reading past it would find
            // bytes that could complete the argument.
            std::size_t n = answer_datagram(
                std::span(reinterpret_cast<const char*>(in_buffer.data()), length), reply);
            bytes got(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(n));
            // Here the same prefix lies in a vector of its own, with no other call's bytes behind
            // it.
            EXPECT_EQ(got, answer(alone)) << length;
            if (length < header) {
                EXPECT_TRUE(got.empty()) << length;
            } else {
                // Even at 40 bytes, with no argument at all, the header is answered with
                // GARBAGE_ARGS under its own xid.
                EXPECT_EQ(got, accepted(whole == &whoami ? 0x51 : 0x52, 4)) << length;
            }
        }
    }
}

TEST_F(CallDatagram, AReplyThatDoesNotFitIsASystemError)
{
    // 32 bytes. The full answer needs 80: 24 for the header, 12 for the server name, 20 for the
    // address and 24 for the path, so encoding runs out inside the server name.
    std::vector<char> reply(6 * 4 + 8);  // room for a header, not for the answer
    const bytes call = cat({call_header(0x61, 2), xdr_text("client1"), xdr_text("root")});
    std::size_t n =
        answer_datagram(std::span(reinterpret_cast<const char*>(call.data()), call.size()), reply);
    // Exactly the 24-byte header with status 5: nothing of the half-encoded answer may follow it.
    EXPECT_EQ(bytes(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(n)),
              accepted(0x61, 5));
}

// A transport built as answer_datagram builds its own: an SVCXPRT first,
// the call's own record around it, found again from the SVCXPRT's address.
struct watched_transport {
    SVCXPRT xprt{};
    int arguments_read = 0;
    int arguments_freed = 0;
    int replies = 0;
};

watched_transport& watched(SVCXPRT* xprt)
{
    return *reinterpret_cast<watched_transport*>(xprt);
}

bool_t read_arguments(SVCXPRT* xprt, xdrproc_t, void*)
{
    ++watched(xprt).arguments_read;
    return TRUE;
}

bool_t free_arguments(SVCXPRT* xprt, xdrproc_t, void*)
{
    ++watched(xprt).arguments_freed;
    return TRUE;
}

bool_t take_reply(SVCXPRT* xprt, rpc_msg*)
{
    ++watched(xprt).replies;
    return TRUE;
}

bool_t no_receive(SVCXPRT*, rpc_msg*)
{
    return FALSE;
}

xprt_stat idle(SVCXPRT*)
{
    return XPRT_IDLE;
}

void no_destroy(SVCXPRT*) {}

// answer_datagram relies on the library to hand each of the transport's
// operations the SVCXPRT pointer that the dispatcher gave it: the
// operations reach the call's datagram and reply buffer through it. Every
// library call that the dispatcher and the procedures make must reach our
// record's own operation, once.
TEST(CallTransport, TheLibraryHandsTheOperationsTheTransportItWasGiven)
{
    using transport_ops = std::remove_cv_t<std::remove_pointer_t<decltype(SVCXPRT::xp_ops)>>;
    static const transport_ops ops = {no_receive, idle,           read_arguments,
                                      take_reply, free_arguments, no_destroy};
    struct Case {
        const char* what;
        std::function<void(SVCXPRT*)> call;
        int read, freed, replies;
    };
    int value = 0;
    const auto int_routine = reinterpret_cast<xdrproc_t>(xdr_int);
    const Case cases[] = {
        {"svc_getargs", [&](SVCXPRT* x) { svc_getargs(x, int_routine, &value); }, 1, 0, 0},
        {"svc_freeargs", [&](SVCXPRT* x) { svc_freeargs(x, int_routine, &value); }, 0, 1, 0},
        {"svc_sendreply", [&](SVCXPRT* x) { svc_sendreply(x, int_routine, &value); }, 0, 0, 1},
        {"svcerr_decode", [](SVCXPRT* x) { svcerr_decode(x); }, 0, 0, 1},
        {"svcerr_noproc", [](SVCXPRT* x) { svcerr_noproc(x); }, 0, 0, 1},
        {"svcerr_systemerr", [](SVCXPRT* x) { svcerr_systemerr(x); }, 0, 0, 1},
        {"svcerr_noprog", [](SVCXPRT* x) { svcerr_noprog(x); }, 0, 0, 1},
        {"svcerr_progvers", [](SVCXPRT* x) { svcerr_progvers(x, 1, 1); }, 0, 0, 1},
        {"svcerr_auth", [](SVCXPRT* x) { svcerr_auth(x, AUTH_BADCRED); }, 0, 0, 1},
    };
    for (const auto& c : cases) {
        watched_transport transport;
        transport.xprt.xp_ops = &ops;
        transport.xprt.xp_verf = _null_auth;
        c.call(&transport.xprt);
        EXPECT_EQ(transport.arguments_read, c.read) << c.what;
        EXPECT_EQ(transport.arguments_freed, c.freed) << c.what;
        EXPECT_EQ(transport.replies, c.replies) << c.what;
    }
}

}  // namespace

// The receive loop's transport is a record of ours around the library's
// SVCXPRT: each entry point of the library that the dispatcher uses must
// hand our pointer on, to the operation in its slot, so that the record is
// found again. One row per entry point, with what it leaves in the record.
TEST(CallTransport, EveryLibraryEntryPointFindsItsRecord)
{
    const bytes argument = address(-58, 18, 0, 10);
    std::vector<char> reply(datagram_size);
    auto open = [&](call_transport& t) {
        open_transport(t, 0x0a0b0c0d,
                       std::span(reinterpret_cast<const char*>(argument.data()), argument.size()),
                       reply);
        EXPECT_EQ(&transport_of(&t.xprt), &t);
    };
    auto reply_words = [&](const call_transport& t, std::size_t words) {
        return bytes(reply.begin(),
                     reply.begin() + static_cast<std::ptrdiff_t>(std::min(t.reply_length, words)));
    };
    struct {
        const char* what;
        void (*call)(SVCXPRT*);
        bytes reply_start;  // the reply's first bytes
    } cases[] = {
        {"svc_sendreply", [](SVCXPRT* x) { svc_sendreply(x, void_xdrproc(), nullptr); },
         accepted(0x0a0b0c0d, 0)},
        {"svcerr_noproc", [](SVCXPRT* x) { svcerr_noproc(x); }, accepted(0x0a0b0c0d, 3)},
        {"svcerr_decode", [](SVCXPRT* x) { svcerr_decode(x); }, accepted(0x0a0b0c0d, 4)},
        {"svcerr_systemerr", [](SVCXPRT* x) { svcerr_systemerr(x); }, accepted(0x0a0b0c0d, 5)},
        {"svcerr_noprog", [](SVCXPRT* x) { svcerr_noprog(x); }, accepted(0x0a0b0c0d, 1)},
        {"svcerr_progvers", [](SVCXPRT* x) { svcerr_progvers(x, 1, 1); }, accepted(0x0a0b0c0d, 2)},
        {"svcerr_auth", [](SVCXPRT* x) { svcerr_auth(x, AUTH_BADCRED); }, denied(0x0a0b0c0d, 1, 1)},
    };
    for (const auto& c : cases) {
        call_transport t;
        open(t);
        c.call(&t.xprt);
        EXPECT_EQ(reply_words(t, c.reply_start.size()), c.reply_start) << c.what;
    }

    // svc_getargs decodes the record's own argument bytes, svc_freeargs
    // frees through it.
    call_transport t;
    open(t);
    bp_whoami_arg decoded{};
    ASSERT_TRUE(
        svc_getargs(&t.xprt, as_xdrproc(xdr_bp_whoami_arg), reinterpret_cast<char*>(&decoded)));
    unsigned char raw[4];
    load_ip_addr(decoded.client_address, raw);
    EXPECT_EQ(std::string(format_dotted(raw)), "198.18.0.10");
    EXPECT_TRUE(
        svc_freeargs(&t.xprt, as_xdrproc(xdr_bp_whoami_arg), reinterpret_cast<char*>(&decoded)));
    EXPECT_EQ(t.reply_length, 0u);
}
