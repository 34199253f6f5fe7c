// A boot-parameter client for the tests and the demo. Its XDR routines are
// its own, written from the wire layout, so that the daemon's are checked
// against an independent reading; its strings are unbounded so that it can
// send what the daemon must refuse.
//
//   bp_client [-t ms] HOST null
//   bp_client [-t ms] HOST whoami A.B.C.D
//   bp_client [-t ms] HOST getfile CLIENT FILEID
//   bp_client [-t ms] HOST raw PROC HEXBYTES     (argument bytes as given)
//
// Prints the answer's fields one per line, or "status=<RPC status>" when
// the call fails; exits 0 only on an answer.
#include <arpa/inet.h>
#include <rpc/rpc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// xdr_string always needs a bound; 1048576 is far above the daemon's largest, 1024 for a path.
constexpr u_int unbounded = 1U << 20;

struct address {
    int type = 1;
    int bytes[4] = {0, 0, 0, 0};  // as the ints on the wire
};

// The strings start null so that decoding allocates them. They are not freed, as the process
// prints them and exits.
struct whoami_reply {
    char* client_name = nullptr;
    char* domain_name = nullptr;
    address router;
};

// Only ever encoded; both pointers lead into argv.
struct getfile_call {
    char* client_name;
    char* file_id;
};

// The address lies between the two strings on the wire, and xdr_getfile_reply must keep that
// order.
struct getfile_reply {
    char* server_name = nullptr;
    address server;
    char* server_path = nullptr;
};

struct raw_bytes {
    std::vector<char> data;
};

// Serves both directions in spite of its name. With a type other than 1, encoding ends after the
// type word, while decoding fails and the call ends in RPC_CANTDECODERES.
bool_t put_address(XDR* x, address* a)
{
    if (!xdr_int(x, &a->type)) {
        return FALSE;
    }
    if (a->type != 1) {
        return x->x_op == XDR_ENCODE ? TRUE : FALSE;  // may send any type
    }
    for (int& b : a->bytes) {
        if (!xdr_int(x, &b)) {
            return FALSE;
        }
    }
    return TRUE;
}

bool_t xdr_whoami_call(XDR* x, address* a)
{
    return put_address(x, a);
}

bool_t xdr_whoami_reply(XDR* x, whoami_reply* r)
{
    // The && chain is the wire order and stops at the first field that fails.
    return xdr_string(x, &r->client_name, unbounded) && xdr_string(x, &r->domain_name, unbounded) &&
           put_address(x, &r->router);
}

bool_t xdr_getfile_call(XDR* x, getfile_call* c)
{
    return xdr_string(x, &c->client_name, unbounded) && xdr_string(x, &c->file_id, unbounded);
}

bool_t xdr_getfile_reply(XDR* x, getfile_reply* r)
{
    return xdr_string(x, &r->server_name, unbounded) && put_address(x, &r->server) &&
           xdr_string(x, &r->server_path, unbounded);
}

// For encoding only. The bytes go out with no length word and no padding, so an argument may be
// cut anywhere, even inside a word.
bool_t xdr_raw(XDR* x, raw_bytes* r)
{
    if (r->data.empty()) {
        return TRUE;
    }
    return XDR_PUTBYTES(x, r->data.data(), static_cast<u_int>(r->data.size()));
}

// Used for results too, where it succeeds without reading: whatever follows the reply header is
// ignored.
bool_t xdr_nothing(XDR*, void*)
{
    return TRUE;
}

// The library calls the routine through one general type, so the compiler no longer checks that
// the object passed beside it is a T. Each clnt_call has to pair them correctly.
template <typename T>
xdrproc_t proc(bool_t (*f)(XDR*, T*))
{
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

std::string dotted(const address& a)
{
    // The wire carries each byte as a signed char's int; keep the low 8 bits.
    char text[32];
    // A byte received as -58 prints as 198.
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", a.bytes[0] & 0xff, a.bytes[1] & 0xff,
                  a.bytes[2] & 0xff, a.bytes[3] & 0xff);
    return text;
}

// A status without a case here prints as RPC_OTHER, so a test that has to tell it apart needs a
// case added.
const char* status_name(clnt_stat s)
{
    switch (s) {
    case RPC_TIMEDOUT:
        return "RPC_TIMEDOUT";
    case RPC_CANTDECODEARGS:
        return "RPC_CANTDECODEARGS";
    case RPC_PROCUNAVAIL:
        return "RPC_PROCUNAVAIL";
    case RPC_SYSTEMERROR:
        return "RPC_SYSTEMERROR";
    case RPC_CANTDECODERES:
        return "RPC_CANTDECODERES";
    case RPC_PROGUNAVAIL:
        return "RPC_PROGUNAVAIL";
    case RPC_PROGNOTREGISTERED:
        return "RPC_PROGNOTREGISTERED";
    default:
        return "RPC_OTHER";
    }
}

// Status 2 keeps a wrong command line apart from a failed call, which gives 1.
[[noreturn]] void usage()
{
    std::fputs(
        "usage: bp_client [-t ms] HOST null|whoami ADDR|getfile CLIENT FILEID|raw PROC HEX\n",
        stderr);
    std::exit(2);
}

// Goes to stdout, where the answer's fields would be; the result is main's exit status.
int report(clnt_stat status)
{
    std::printf("status=%s\n", status_name(status));
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    long timeout_ms = 1000;
    int opt;
    while ((opt = getopt(argc, argv, "t:")) != -1) {
        // getopt returns '?' for an unknown option or a missing value.
        if (opt != 't') {
            usage();
        }
        timeout_ms = std::strtol(optarg, nullptr, 10);
    }
    if (argc - optind < 2) {
        usage();
    }
    const char* host = argv[optind];
    std::string what = argv[optind + 1];
    char** rest = argv + optind + 2;
    // A known command with the wrong number of arguments matches no branch below and ends in
    // usage.
    int nrest = argc - optind - 2;

    // Asks the host's portmapper for the port, so a daemon that is not registered already shows
    // here, through rpc_createerr, and not in a call.
    CLIENT* client = clnt_create(host, 100026, 1, "udp");
    if (client == nullptr) {
        std::printf("status=%s\n", status_name(rpc_createerr.cf_stat));
        return 1;
    }
    // 1500 ms becomes 1 s and 500000 us.
    timeval total{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    // With the retry interval as long as the whole wait, the time is up when the first resend
    // would be due, so an unanswered call is sent only once.
    timeval retry = total;
    clnt_control(client, CLSET_RETRY_TIMEOUT, reinterpret_cast<char*>(&retry));

    if (what == "null") {
        clnt_stat s =
            clnt_call(client, 0, proc(xdr_nothing), nullptr, proc(xdr_nothing), nullptr, total);
        if (s != RPC_SUCCESS) {
            return report(s);
        }
        std::puts("null=ok");
        return 0;
    }
    if (what == "whoami" && nrest == 1) {
        in_addr a{};
        if (inet_aton(rest[0], &a) == 0) {
            usage();
        }
        // inet_aton stores network order, so b[0] is the first number of the dotted address on any
        // host.
        auto* b = reinterpret_cast<unsigned char*>(&a);
        address arg;
        for (int i = 0; i < 4; ++i) {
            // Through signed char, 198 becomes -58, the form the wire uses for high bytes.
            arg.bytes[i] = static_cast<signed char>(b[i]);
        }
        whoami_reply r;
        clnt_stat s = clnt_call(client, 1, proc(xdr_whoami_call), reinterpret_cast<char*>(&arg),
                                proc(xdr_whoami_reply), reinterpret_cast<char*>(&r), total);
        if (s != RPC_SUCCESS) {
            return report(s);
        }
        std::printf("client_name=%s\ndomain_name=%s\nrouter_type=%d\nrouter_address=%s\n",
                    r.client_name, r.domain_name, r.router.type, dotted(r.router).c_str());
        std::printf("router_ints=%d %d %d %d\n", r.router.bytes[0], r.router.bytes[1],
                    r.router.bytes[2], r.router.bytes[3]);
        return 0;
    }
    if (what == "getfile" && nrest == 2) {
        getfile_call arg{rest[0], rest[1]};
        getfile_reply r;
        clnt_stat s = clnt_call(client, 2, proc(xdr_getfile_call), reinterpret_cast<char*>(&arg),
                                proc(xdr_getfile_reply), reinterpret_cast<char*>(&r), total);
        if (s != RPC_SUCCESS) {
            return report(s);
        }
        std::printf("server_name=%s\nserver_type=%d\nserver_address=%s\nserver_path=%s\n",
                    r.server_name, r.server.type, dotted(r.server).c_str(), r.server_path);
        return 0;
    }
    if (what == "raw" && nrest == 2) {
        // Not limited to the procedures above, so that a call to an unknown one can be sent.
        auto number = static_cast<rpcproc_t>(std::strtoul(rest[0], nullptr, 10));
        raw_bytes arg;
        std::string hex = rest[1];
        // Two digits make one byte; a last digit without a partner is not sent.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            arg.data.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        clnt_stat s = clnt_call(client, number, proc(xdr_raw), reinterpret_cast<char*>(&arg),
                                proc(xdr_nothing), nullptr, total);
        if (s != RPC_SUCCESS) {
            return report(s);
        }
        std::puts("raw=ok");
        return 0;
    }
    // Reached for an unknown command or a wrong argument count.
    usage();
}
