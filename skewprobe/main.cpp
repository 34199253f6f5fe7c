// skewprobe: how far another host's clock is from ours, in milliseconds.
//
//   skewprobe host        ICMP Timestamp request and reply
//   skewprobe -o host     ICMP Echo with the IPv4 timestamp option, four slots
//   skewprobe -o1 host    the same with three slots
#include "descriptor.hpp"
#include "measurement.hpp"
#include "option_exchange.hpp"
#include "output.hpp"
#include "privilege.hpp"
#include "state.hpp"
#include "timestamp_exchange.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

using namespace skewprobe;

// Messages. Where this program is free in its words, a message has one form:
// "skewprobe: ", what failed, and the system's reason where there is one.
// The messages marked "pinned" are read word for word by the scripts that
// call skewprobe, as it has always written them; their text stays as it is,
// however it departs from that form.

namespace {

constexpr std::size_t host_name_size = 64;

[[noreturn]] void print_usage()
{
    // Pinned; -o1 is accepted too, although the text does not name it.
    std::fputs("Usage: skewprobe [-o] <host>\n", stderr);
    std::exit(1);
}

// The prefix, ": " and the system's text for errno, as perror writes them.
[[noreturn]] void fail_with_errno(const char* prefix)
{
    std::perror(prefix);
    std::exit(1);
}

void give_up_privilege_or_leave()
{
    if (!give_up_privilege())
        std::exit(1);
}

// The host argument, with option_length set from the option if there is one.
const char* judge_arguments(int argc, char** argv, run_settings& settings)
{
    if (argc == 2)
        return argv[1];
    if (argc != 3)
        print_usage();
    if (std::strcmp(argv[1], "-o") == 0)
        settings.option_length = four_slot_length;
    else if (std::strcmp(argv[1], "-o1") == 0)
        settings.option_length = three_slot_length;
    else
        print_usage();
    return argv[2];
}

// The local name is resolved only to see that this host knows itself.
void check_local_host()
{
    std::array<char, host_name_size> name{};
    if (gethostname(name.data(), name.size()) != 0)
        fail_with_errno("skewprobe: gethostname");
    name.back() = '\0';
    if (gethostbyname(name.data()) == nullptr) {
        // Pinned.
        std::fprintf(stderr, "skewprobe: %s: my host not found\n", name.data());
        std::exit(1);
    }
}

void resolve_peer(const char* host, run_settings& settings)
{
    const hostent* hp = gethostbyname(host);
    if (hp == nullptr || hp->h_addrtype != AF_INET || hp->h_length != 4 ||
        hp->h_addr_list[0] == nullptr) {
        // Pinned; names the argument as typed.
        std::fprintf(stderr, "skewprobe: %s: host not found\n", host);
        std::exit(1);
    }
    settings.peer_name = strdup(hp->h_name);
    if (settings.peer_name == nullptr)
        fail_with_errno("skewprobe: copying the peer's name");
    sockaddr_in& peer = settings.peer_address;
    peer = sockaddr_in{};
    peer.sin_family = static_cast<sa_family_t>(hp->h_addrtype);
    std::memcpy(&peer.sin_addr, hp->h_addr_list[0], sizeof peer.sin_addr);
}

void install_timestamp_option(run_settings& settings)
{
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(settings.raw_socket, reinterpret_cast<sockaddr*>(&local), &len) != 0)
        fail_with_errno("getsockname");  // pinned
    const timestamp_option opt = build_timestamp_option(settings.option_length, local.sin_addr,
                                                        settings.peer_address.sin_addr);
    if (setsockopt(settings.raw_socket, IPPROTO_IP, IP_OPTIONS, opt.data(),
                   static_cast<socklen_t>(settings.option_length)) != 0) {
        // Pinned, the other program's name included; the run goes on.
        std::perror("sounder: IP_OPTIONS (fallback to icmp tstamps)");
        settings.option_length = 0;
    }
}

// The outcome of the measurement, on standard error for a failure (all
// pinned: callers tell the outcomes apart by these texts) or as the report
// on standard output.
[[noreturn]] void report(const run_state& run, measure_status result)
{
    const char* peer_name = run.settings.peer_name;
    switch (result) {
    case status_ok:
        break;
    case status_error:
        if (errno != 0)
            std::perror("measure");
        else
            std::fputs("measure: unknown failure\n", stderr);
        std::exit(1);
    case status_send_failed:
        std::fprintf(stderr, "%s is unreachable\n", peer_name);
        std::exit(1);
    case status_nonstandard_stamp:
        std::fprintf(stderr, "%s time transmitted in a non-standard format\n", peer_name);
        std::exit(1);
    case status_peer_silent:
        std::fprintf(stderr, "%s is down\n", peer_name);
        std::exit(1);
    case status_wrong_timestamps:
        // Pinned: the reason that follows "wrong timestamps", as it always has.
        std::fprintf(stderr, "measure: %s\n", std::strerror(EBADMSG));
        std::exit(1);
    case status_no_usable_reply:
        // In the form of the other outcomes, for the scripts that read them.
        std::fprintf(stderr, "%s sent no usable replies\n", peer_name);
        std::exit(1);
    }
    const std::time_t now = std::time(nullptr);
    // Both forms pinned: scripts parse the line.
    if (run.settings.terminal_mode) {
        const char* when = std::ctime(&now);
        std::printf("\nhost=%s rtt=%ld(%ld)ms/%ldms delta=%dms/%dms %s", peer_name,
                    long{run.smoothed_rtt_ms}, long{run.rtt_deviation_ms}, long{run.least_rtt_ms},
                    run.delta_ms, run.least_rtt_delta_ms, when != nullptr ? when : "?\n");
    } else {
        std::printf("%ld %d %d\n", static_cast<long>(now), run.delta_ms, run.least_rtt_delta_ms);
    }
    finish_output();
}

}  // namespace

int main(int argc, char** argv)
{
    // The run's one record; too large for the stack, with a probe time per
    // sequence number.
    static run_state run;
    run_settings& settings = run.settings;

    open_standard_descriptors();
    if (argc < 2) {
        give_up_privilege_or_leave();
        print_usage();
    }
    // Held for the whole run; the process end closes it.
    const descriptor socket_owner(socket(AF_INET, SOCK_RAW, IPPROTO_ICMP));
    const int socket_errno = errno;
    give_up_privilege_or_leave();

    const char* host = judge_arguments(argc, argv, settings);
    if (!socket_owner.is_open()) {
        errno = socket_errno;
        fail_with_errno("skewprobe: socket");  // pinned
    }
    settings.raw_socket = socket_owner.get();
    settings.terminal_mode = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    settings.probe_ident = getpid();

    check_local_host();
    resolve_peer(host, settings);
    if (connect(settings.raw_socket, reinterpret_cast<const sockaddr*>(&settings.peer_address),
                sizeof settings.peer_address) != 0)
        fail_with_errno("connect");  // pinned
    if (settings.option_length != 0)
        install_timestamp_option(settings);

    // Only effective for a caller who may raise priorities; the rest run as they are.
    [[maybe_unused]] const int priority = nice(-16);

    errno = 0;
    report(run, settings.option_length != 0 ? measure_by_option(run, settings.peer_address)
                                            : measure(run, settings.peer_address));
}
