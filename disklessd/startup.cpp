#include "startup.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bootparam_xdr.hpp"
#include "descriptor.hpp"
#include "dispatch.hpp"
#include "service_loop.hpp"
#include "settings.hpp"

namespace disklessd {

namespace {

constexpr const char* option_string = "dsr:f:";
constexpr int detach_closed_descriptors = 20;

[[noreturn]] void usage(const char* typed_name)
{
    // Pinned text (scripts and the man page): the first argument as typed.
    std::fprintf(stderr, "Usage: %s [-d] [-s] [-r router] [-f bootparmsfile]\n", typed_name);
    std::exit(1);
}

void set_router(const char* argument)
{
    if (std::isdigit(static_cast<unsigned char>(argument[0]))) {
        // An invalid dotted address leaves the default in force, silently.
        daemon_settings.router_given = inet_aton(argument, &daemon_settings.configured_router) != 0;
        return;
    }
    const hostent* entry = gethostbyname(argument);
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != 4 ||
        entry->h_addr_list[0] == nullptr) {
        // Pinned text: callers read it word for word.
        std::fprintf(stderr, "%s: No such host %s\n", daemon_settings.program_name, argument);
        std::exit(1);
    }
    std::memcpy(&daemon_settings.configured_router, entry->h_addr_list[0], 4);
    daemon_settings.router_given = true;
}

}  // namespace

const char* last_component(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void read_options(int argc, char** argv)
{
    opterr = 0;  // the usage line is the only complaint
    int option;
    while ((option = getopt(argc, argv, option_string)) != -1) {
        switch (option) {
        case 'd':
            daemon_settings.debug_mode = true;
            break;
        case 's':
            daemon_settings.syslog_mode = true;
            openlog(daemon_settings.program_name, 0, LOG_DAEMON);
            setlogmask(LOG_UPTO(LOG_NOTICE));
            break;
        case 'r':
            set_router(optarg);
            break;
        case 'f':
            daemon_settings.params_file = optarg;
            break;
        default:
            usage(argv[0]);
        }
    }
}

void check_params_file()
{
    struct stat info {};
    if (stat(daemon_settings.params_file, &info) != 0) {
        // Pinned form: name, the path, the system's reason.
        std::fprintf(stderr, "%s: ", daemon_settings.program_name);
        std::perror(daemon_settings.params_file);
        std::exit(1);
    }
}

in_addr own_ipv4_address()
{
    in_addr found{};
    found.s_addr = htonl(INADDR_LOOPBACK);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return found;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        sockaddr_in address{};
        std::memcpy(&address, entry->ifa_addr, sizeof address);
        found = address.sin_addr;
        break;
    }
    freeifaddrs(list);
    return found;
}

namespace {

// The detached child tells the waiting parent how its start ended, through
// a pipe: a single NUL byte once it is registered and serving, or the text
// of the message that ended it. Not valid when there is no one to tell.
descriptor start_report;
constexpr char serving_mark = '\0';
// Kept above the descriptors that detaching closes.
constexpr int lowest_report_fd = detach_closed_descriptors;

void write_all(int fd, const char* text, std::size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

// A start that failed after detaching: standard error (lost when detached),
// the system log with -s, and the waiting parent, which prints it.
[[noreturn]] void fail_start(const char* message)
{
    std::fputs(message, stderr);
    if (daemon_settings.syslog_mode) {
        syslog(LOG_ERR, "%s", message);
    }
    if (start_report.is_open()) {
        write_all(start_report.get(), message, std::strlen(message));
    }
    std::exit(1);
}

void report_serving()
{
    if (start_report.is_open()) {
        write_all(start_report.get(), &serving_mark, 1);
        start_report.close();
    }
}

// The parent's side: its exit status is the start's outcome.
[[noreturn]] void wait_until_serving(int report, pid_t child)
{
    std::array<char, 512> text{};
    std::size_t length = 0;
    for (;;) {
        ssize_t n = read(report, text.data() + length, text.size() - 1 - length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        length += static_cast<std::size_t>(n);
        if (length == text.size() - 1) {
            break;
        }
    }
    if (length > 0 && text[0] == serving_mark) {
        std::exit(0);
    }
    if (length > 0) {
        std::fwrite(text.data(), 1, length, stderr);
    } else {
        // Ended without a word: killed, or it crashed.
        int status = 0;
        waitpid(child, &status, 0);
        std::fprintf(stderr, "%s: the serving process ended before it was registered\n",
                     daemon_settings.program_name);
    }
    std::exit(1);
}

}  // namespace

void detach()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "%s: pipe: %s\n", daemon_settings.program_name, std::strerror(errno));
        std::exit(1);
    }
    descriptor report_read(ends[0]);
    descriptor report_write(ends[1]);
    pid_t child = fork();
    if (child < 0) {
        // Pinned text: "disklessd: fork" whatever the program's name.
        std::perror("disklessd: fork");
        std::exit(1);
    }
    if (child > 0) {
        report_write.close();
        wait_until_serving(report_read.get(), child);
    }
    report_read.close();
    // A session of its own: the starter's terminal, its hang-up and its
    // Ctrl-C are no longer the daemon's.
    setsid();
    // A parent that is gone by the time the start is reported must not
    // take the daemon with it.
    std::signal(SIGPIPE, SIG_IGN);
    start_report = descriptor(fcntl(report_write.get(), F_DUPFD_CLOEXEC, lowest_report_fd));
    report_write.close();

    for (int fd = 0; fd < detach_closed_descriptors; ++fd) {
        close(fd);
    }
    int root = open("/", O_RDONLY);
    if (root == 0) {
        dup2(0, 1);
        dup2(0, 2);
    }
    descriptor tty(open("/dev/tty", O_RDWR));
    if (tty.is_open()) {
        ioctl(tty.get(), TIOCNOTTY, 0);
    }
}

namespace {

// Removes the registration only while it still names our port: another
// instance started since has registered its own, which stays.
void unset_own_registration(u_short own_port)
{
    sockaddr_in portmapper{};
    portmapper.sin_family = AF_INET;
    portmapper.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (pmap_getport(&portmapper, BOOTPARAMPROG, BOOTPARAMVERS, IPPROTO_UDP) == own_port) {
        pmap_unset(BOOTPARAMPROG, BOOTPARAMVERS);
    }
}

}  // namespace

void serve()
{
    // A stop asked for from here on, while the portmapper is still being
    // asked, is taken once serving and still removes the registration.
    hold_stop_signals();
    pmap_unset(BOOTPARAMPROG, BOOTPARAMVERS);
    SVCXPRT* transport = svcudp_create(RPC_ANYSOCK);
    if (transport == nullptr) {
        // Pinned text: callers read it word for word.
        fail_start("cannot create udp service.\n");
    }
    // The library registers the transport's port with the portmapper; the
    // calls themselves are received by our own loop, not the library's.
    if (!svc_register(transport, BOOTPARAMPROG, BOOTPARAMVERS, bootparam_dispatch, IPPROTO_UDP)) {
        // Pinned text: start scripts and the man page name it.
        fail_start("unable to register (BOOTPARAMPROG, BOOTPARAMVERS, udp).\n");
    }
    report_serving();
    switch (serve_requests(transport->xp_fd)) {
    case loop_end::stop_signal:
        unset_own_registration(transport->xp_port);
        std::exit(0);
    case loop_end::file_lost:
    case loop_end::arguments_not_freed:
        // Its message is out already; a daemon that is gone is not left
        // registered.
        unset_own_registration(transport->xp_port);
        std::exit(1);
    case loop_end::socket_error:
        unset_own_registration(transport->xp_port);
        break;
    }
    // Pinned text: callers read it word for word.
    std::fputs("svc_run returned\n", stderr);
    std::exit(1);
}

int start(int argc, char** argv)
{
    daemon_settings.program_name = last_component(argv[0] != nullptr ? argv[0] : "rpc.disklessd");
    read_options(argc, argv);
    check_params_file();
    if (!daemon_settings.router_given) {
        daemon_settings.configured_router = own_ipv4_address();
    }
    if (!daemon_settings.debug_mode) {
        detach();
    }
    serve();
}

}  // namespace disklessd
