// The dispatcher, driven through a transport of our own: it decodes the
// argument from given bytes, records every reply with its encoded body, and
// can be told to fail sending or freeing.
#include "dispatch.hpp"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "bootparam_xdr.hpp"
#include "settings.hpp"
#include "test_support.hpp"

namespace {

using namespace disklessd;
using disklessd_test::be32;
using disklessd_test::bytes;
using disklessd_test::cat;
using disklessd_test::xdr_text;

// One reply as the dispatcher sent it. The body stays empty unless the status is SUCCESS.
struct recorded_reply {
    accept_stat status;
    bytes body;
};

struct fake_transport {
    SVCXPRT xprt{};  // first: the library hands back this pointer
    bytes argument;
    std::vector<recorded_reply> replies;
    bool fail_next_reply = false;
    bool fail_free = false;
    int frees = 0;
    bool freed_a_string = false;
};

fake_transport& of(SVCXPRT* x)
{
    return *reinterpret_cast<fake_transport*>(x);
}

// Runs the decoder it is given over the bytes of argument and passes on its verdict. When decoding
// stops halfway, what was already allocated is left in place for fake_freeargs to release.
bool_t fake_getargs(SVCXPRT* x, xdrproc_t routine, void* where)
{
    fake_transport& t = of(x);
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char*>(t.argument.data()),
                  static_cast<u_int>(t.argument.size()), XDR_DECODE);
    bool_t ok = (*routine)(&xdrs, where, 0);
    xdr_destroy(&xdrs);
    return ok;
}

bool_t fake_reply(SVCXPRT* x, rpc_msg* msg)
{
    fake_transport& t = of(x);
    recorded_reply r{msg->acpted_rply.ar_stat, {}};
    // Only an accepted SUCCESS carries results; for the other statuses used here there is no
    // result routine to run.
    if (r.status == SUCCESS) {
        std::array<char, 4096> buffer{};
        XDR xdrs;
        xdrmem_create(&xdrs, buffer.data(), buffer.size(), XDR_ENCODE);
        if (!(*msg->acpted_rply.ar_results.proc)(&xdrs, msg->acpted_rply.ar_results.where, 0)) {
            return FALSE;
        }
        // The position after encoding is the number of bytes written, so the body is cut to that:
        // a result that encodes nothing gives 0 and an empty body.
        r.body.assign(buffer.begin(), buffer.begin() + xdr_getpos(&xdrs));
        xdr_destroy(&xdrs);
    }
    // Recorded before the failure is told, so a test also sees the reply whose sending failed.
    t.replies.push_back(r);
    if (t.fail_next_reply) {
        // Fails once only, so that the error reply which follows a failed send goes through.
        t.fail_next_reply = false;
        return FALSE;
    }
    return TRUE;
}

bool_t fake_freeargs(SVCXPRT* x, xdrproc_t routine, void* where)
{
    fake_transport& t = of(x);
    ++t.frees;
    if (routine == as_xdrproc(xdr_bp_getfile_arg)) {
        // Looked at before the routine runs below, since freeing releases the string. It tells
        // whether the decoder had allocated a client name by then.
        t.freed_a_string = static_cast<bp_getfile_arg*>(where)->client_name != nullptr;
    }
    XDR xdrs{};
    xdrs.x_op = XDR_FREE;
    bool_t freed = (*routine)(&xdrs, where, 0);
    // A failure told after freeing all the same: nothing leaks in the test.
    return t.fail_free ? FALSE : freed;
}

// The tests hand each call straight to bootparam_dispatch, so there is nothing to receive.
bool_t fake_recv(SVCXPRT*, rpc_msg*)
{
    return FALSE;
}
xprt_stat fake_stat(SVCXPRT*)
{
    return XPRT_IDLE;
}
void fake_destroy(SVCXPRT*) {}

// The operations record is declared inside SVCXPRT, under a member's name.
using transport_ops = std::remove_cv_t<std::remove_pointer_t<decltype(SVCXPRT::xp_ops)>>;
// Filled by position, so the order must be that of the library's record: receive, status, get
// arguments, reply, free arguments, destroy.
const transport_ops fake_ops = {fake_recv,  fake_stat,     fake_getargs,
                                fake_reply, fake_freeargs, fake_destroy};

// An address as XDR carries it: the type, 1, then each octet in a word of its own, 20 bytes in
// all. Octets are signed chars, so those above 127 are given as negative numbers: 198 - 256 = -58
// stands for 198.
bytes address(int a, int b, int c, int d)
{
    return cat({be32(1), be32(a), be32(b), be32(c), be32(d)});
}

class Dispatch : public testing::Test {
protected:
    void SetUp() override
    {
        // The settings are global to the process, so they are reset here; otherwise debug_mode set
        // by one test would still be on in the next.
        daemon_settings = daemon_settings_t{};
        daemon_settings.params_file = file.path();
        inet_aton("198.18.0.1", &daemon_settings.configured_router);
        transport.xprt.xp_ops = &fake_ops;
    }

    // Builds the request by hand and runs the dispatcher to its end, so replies and frees can be
    // read as soon as this returns. Both add up over several calls in one test unless the test
    // clears them.
    void call(rpcproc_t procedure, bytes argument)
    {
        transport.argument = std::move(argument);
        svc_req request{};
        request.rq_prog = BOOTPARAMPROG;
        request.rq_vers = BOOTPARAMVERS;
        request.rq_proc = procedure;
        request.rq_xprt = &transport.xprt;
        bootparam_dispatch(&request, &transport.xprt);
    }

    disklessd_test::temp_file file{"client1 root=server1:/export/root/client1\n"};
    fake_transport transport;
};

TEST_F(Dispatch, NullProcedureGetsAnEmptySuccess)
{
    call(NULLPROC, {});
    ASSERT_EQ(transport.replies.size(), 1U);
    EXPECT_EQ(transport.replies[0].status, SUCCESS);
    EXPECT_TRUE(transport.replies[0].body.empty());
}

TEST_F(Dispatch, UnknownProcedureIsUnavailable)
{
    // The procedures in use are 0, 1 and 2, so 3 is the first number past them.
    for (rpcproc_t procedure : {3U, 4U, 1000U}) {
        transport.replies.clear();
        call(procedure, address(1, 2, 3, 4));
        ASSERT_EQ(transport.replies.size(), 1U);
        EXPECT_EQ(transport.replies[0].status, PROC_UNAVAIL);
        // The arguments are not decoded for an unknown procedure, so there is nothing to free
        // either.
        EXPECT_EQ(transport.frees, 0);
    }
}

TEST_F(Dispatch, WhoamiAnswerOnTheWire)
{
    call(BOOTPARAMPROC_WHOAMI, address(-58, 18, 0, 10));
    ASSERT_EQ(transport.replies.size(), 1U);
    EXPECT_EQ(transport.replies[0].status, SUCCESS);
    // The domain is that of the machine running the test, so it is asked for here. The array is
    // zeroed and 255 of its 256 bytes are offered, which leaves a terminator in any case.
    std::array<char, 256> domain{};
    ASSERT_EQ(getdomainname(domain.data(), 255), 0);
    // Client name, domain and router, in this order; the router is the one configured in SetUp.
    EXPECT_EQ(transport.replies[0].body,
              cat({xdr_text("client1"), xdr_text(domain.data()), address(-58, 18, 0, 1)}));
    EXPECT_EQ(transport.frees, 1);
}

TEST_F(Dispatch, GetfileAnswerOnTheWire)
{
    call(BOOTPARAMPROC_GETFILE, cat({xdr_text("client1"), xdr_text("root")}));
    ASSERT_EQ(transport.replies.size(), 1U);
    EXPECT_EQ(transport.replies[0].status, SUCCESS);
    // The entry root=server1:/export/root/client1 is split at the colon: server1 before it, the
    // path after it, and between them the address server1 resolves to.
    EXPECT_EQ(transport.replies[0].body, cat({xdr_text("server1"), address(-58, 18, 0, 20),
                                              xdr_text("/export/root/client1")}));
    EXPECT_EQ(transport.frees, 1);
}

TEST_F(Dispatch, NoAnswerSendsNothing)
{
    call(BOOTPARAMPROC_WHOAMI, address(-58, 18, 0, 99));
    // The entry of client1 has a root key but no swap key.
    call(BOOTPARAMPROC_GETFILE, cat({xdr_text("client1"), xdr_text("swap")}));
    EXPECT_TRUE(transport.replies.empty());
    // Silence towards the caller does not excuse the dispatcher from freeing: each of the two
    // calls had its argument decoded.
    EXPECT_EQ(transport.frees, 2);
}

TEST_F(Dispatch, BadArgumentsAreGarbageAndReachNoHandler)
{
    daemon_settings.debug_mode = true;  // a handler would trace
    const bytes cases[] = {
        cat({be32(2), be32(1), be32(2), be32(3), be32(4)}),  // WHOAMI, address type 2
        be32(1),                                             // WHOAMI, short
    };
    testing::internal::CaptureStderr();
    for (const bytes& argument : cases) {
        transport.replies.clear();
        call(BOOTPARAMPROC_WHOAMI, argument);
        ASSERT_EQ(transport.replies.size(), 1U);
        EXPECT_EQ(transport.replies[0].status, GARBAGE_ARGS);
    }
    const bytes getfile_cases[] = {
        cat({xdr_text(std::string(256, 'c')), xdr_text("root")}),    // name over 255
        cat({xdr_text("client1"), xdr_text(std::string(33, 'f'))}),  // file id over 32
        xdr_text("client1"),                                         // file id missing
    };
    for (const bytes& argument : getfile_cases) {
        transport.replies.clear();
        call(BOOTPARAMPROC_GETFILE, argument);
        ASSERT_EQ(transport.replies.size(), 1U);
        EXPECT_EQ(transport.replies[0].status, GARBAGE_ARGS);
    }
    // With debug_mode on, an empty stderr shows that no handler ran.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Dispatch, HalfDecodedArgumentIsFreed)
{
    // The name decodes (and is allocated) before the file id fails.
    call(BOOTPARAMPROC_GETFILE, cat({xdr_text("client1"), xdr_text(std::string(33, 'f'))}));
    ASSERT_EQ(transport.replies.size(), 1U);
    EXPECT_EQ(transport.replies[0].status, GARBAGE_ARGS);
    EXPECT_EQ(transport.frees, 1);
    EXPECT_TRUE(transport.freed_a_string);
}

TEST_F(Dispatch, BoundsThatStillDecode)
{
    // The longest name and file id accepted, 255 and 32 characters; one more of either is garbage
    // in the test above.
    call(BOOTPARAMPROC_GETFILE,
         cat({xdr_text(std::string(255, 'c')), xdr_text(std::string(32, 'f'))}));
    EXPECT_TRUE(transport.replies.empty());  // decoded, no such client: no reply at all
}

TEST_F(Dispatch, FailedSendIsReportedAsSystemError)
{
    transport.fail_next_reply = true;
    call(BOOTPARAMPROC_GETFILE, cat({xdr_text("client1"), xdr_text("root")}));
    ASSERT_EQ(transport.replies.size(), 2U);
    // The transport recorded this one and then reported it as not sent, which makes the dispatcher
    // send the second.
    EXPECT_EQ(transport.replies[0].status, SUCCESS);
    EXPECT_EQ(transport.replies[1].status, SYSTEM_ERR);
}

TEST_F(Dispatch, ArgumentsThatCannotBeFreedEndTheDaemon)
{
    // Asked before the failing call, so that the true at the end can only come from that call.
    EXPECT_FALSE(arguments_not_freed());
    transport.fail_free = true;
    testing::internal::CaptureStderr();
    call(BOOTPARAMPROC_GETFILE, cat({xdr_text("client1"), xdr_text("root")}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "unable to free arguments");
    // The service loop ends the daemon on it, after unregistering.
    EXPECT_TRUE(arguments_not_freed());
}

}  // namespace
