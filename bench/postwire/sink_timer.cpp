// The timed part of postwire's benchmark: a news-server sink on
// 127.0.0.1:119 in a network namespace of its own, and the clock around
// each client. A run's time starts before the client is forked and ends once
// the sink has read the connection to its end (the last byte received) and
// the client has been reaped, so no byte still in a socket buffer is left
// out. After one pair that is not reported, runs of postwire and of the raw copy alternate, in
// turns of changing order.
//
//   postwire_sink_timer PAIRS SINK_CPU CLIENT_CPU ARTICLE POSTWIRE RAWCOPY [CERT KEY]
//
// With CERT and KEY the sink is a TLS server on 127.0.0.1:563 (postwire is
// then to be told NNTPSERVER=nntps://127.0.0.1, and the raw copy runs with
// --tls); its time ends when it has read the session to its end.
//
// One line per run on standard output:
//   <kind> <wall seconds> <cpu seconds> <max resident KiB> <bytes received> [<cipher suite>]
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#if POSTWIRE_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#endif

#include <array>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t read_size = 65536;
constexpr int wait_ms = 30000;  // a stuck client ends the run instead of the bench

std::array<char, read_size> buffer;

#if POSTWIRE_TLS
SSL_CTX* tls_context = nullptr;
#endif

// One connection to the sink: a socket, and over TLS its session.
struct peer {
    int fd = -1;
#if POSTWIRE_TLS
    SSL* ssl = nullptr;
#endif
};

[[noreturn]] void fail(const char* what)
{
    std::perror(what);
    std::exit(1);
}

double now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void pin(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<std::size_t>(cpu), &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0)
        fail("sched_setaffinity");
}

// A network namespace of this process alone, with its loopback up: the sink's
// port 119 meets nobody else's, and the namespace ends with the process.
void enter_own_network()
{
    if (unshare(CLONE_NEWNET) != 0)
        fail("unshare(CLONE_NEWNET)");
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &request) != 0)
        fail("lo");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (ioctl(s, SIOCSIFFLAGS, &request) != 0)
        fail("lo up");
    close(s);
}

int listen_nntp(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 4) != 0)
        fail("listen on 127.0.0.1");
    return fd;
}

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, wait_ms) == 1;
}

// One read of the connection into `into`; 0 at its end, -1 on an error or
// a stall.
ssize_t receive(const peer& conn, char* into, std::size_t size)
{
#if POSTWIRE_TLS
    if (conn.ssl != nullptr) {
        if (SSL_pending(conn.ssl) == 0 && !readable(conn.fd))
            return -1;
        const int got = SSL_read(conn.ssl, into, static_cast<int>(size));
        if (got > 0)
            return got;
        const int error = SSL_get_error(conn.ssl, got);
        return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
#endif
    if (!readable(conn.fd))
        return -1;
    return read(conn.fd, into, size);
}

ssize_t take(const peer& conn)
{
    return receive(conn, buffer.data(), buffer.size());
}

void say(const peer& conn, std::string_view line)
{
#if POSTWIRE_TLS
    if (conn.ssl != nullptr) {
        if (SSL_write(conn.ssl, line.data(), static_cast<int>(line.size())) !=
            static_cast<int>(line.size()))
            fail("sink write");
        return;
    }
#endif
    if (write(conn.fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        fail("sink write");
}

// Reads one command line (the client sends nothing else until answered).
bool command(const peer& fd, std::string_view expected, std::size_t& total)
{
    std::size_t have = 0;
    std::array<char, 512> line{};
    while (have < line.size()) {
        const ssize_t got = receive(fd, line.data() + have, line.size() - have);
        if (got <= 0)
            return false;
        have += static_cast<std::size_t>(got);
        total += static_cast<std::size_t>(got);
        if (have >= 2 && line[have - 2] == '\r' && line[have - 1] == '\n')
            return std::string_view(line.data(), have) == expected;
    }
    return false;
}

// Reads the connection to its end; returns the bytes read, or -1.
long drain(const peer& fd)
{
    std::size_t total = 0;
    for (;;) {
        const ssize_t got = take(fd);
        if (got < 0)
            return -1;
        if (got == 0)
            return static_cast<long>(total);
        total += static_cast<std::size_t>(got);
    }
}

// The NNTP side of one posting: greeting, POST, the article up to its end
// line, the verdict, QUIT. Returns the bytes received, or -1.
long serve_nntp(const peer& fd)
{
    std::size_t total = 0;
    say(fd, "200 sink ready\r\n");
#if POSTWIRE_TLS
    // A server named nntps:// is asked for its capabilities first.
    if (fd.ssl != nullptr) {
        if (!command(fd, "CAPABILITIES\r\n", total))
            return -1;
        say(fd, "101 Capability list:\r\nVERSION 2\r\nPOST\r\n.\r\n");
    }
#endif
    if (!command(fd, "POST\r\n", total))
        return -1;
    say(fd, "340 send it\r\n");
    std::array<char, 5> tail{};  // the last five bytes, to see "\r\n.\r\n"
    std::size_t seen = 0;
    for (;;) {
        const ssize_t got = take(fd);
        if (got <= 0)
            return -1;
        const auto n = static_cast<std::size_t>(got);
        total += n;
        for (std::size_t i = n > 5 ? n - 5 : 0; i < n; ++i) {
            std::memmove(tail.data(), tail.data() + 1, 4);
            tail[4] = buffer[i];
        }
        seen += n;
        if (seen >= 5 && std::string_view(tail.data(), 5) == "\r\n.\r\n")
            break;
    }
    say(fd, "240 posted\r\n");
    if (!command(fd, "QUIT\r\n", total))
        return -1;
    say(fd, "205 bye\r\n");
    const long rest = drain(fd);
    return rest < 0 ? -1 : static_cast<long>(total) + rest;
}

struct Run {
    double wall;
    double cpu;
    long max_resident_kib;
    long received;
    const char* cipher;
};

double seconds(const timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

Run timed(int listener, int client_cpu, const char* article, char* const argv[], bool nntp)
{
    const int in = open(article, O_RDONLY);
    if (in < 0)
        fail(article);
    const double start = now();
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        pin(client_cpu);
        dup2(in, 0);
        close(in);
        close(listener);
        execv(argv[0], argv);
        std::perror(argv[0]);
        _exit(127);
    }
    close(in);
    long received = -1;
    const char* cipher = "";
    if (readable(listener)) {
        peer conn;
        conn.fd = accept(listener, nullptr, nullptr);
        if (conn.fd >= 0) {
#if POSTWIRE_TLS
            bool ready = true;
            if (tls_context != nullptr) {
                conn.ssl = SSL_new(tls_context);
                SSL_set_fd(conn.ssl, conn.fd);
                ready = SSL_accept(conn.ssl) == 1;
                if (!ready)
                    ERR_print_errors_fp(stderr);
                cipher = SSL_get_cipher_name(conn.ssl);
            }
            if (ready)
#endif
                received = nntp ? serve_nntp(conn) : drain(conn);
#if POSTWIRE_TLS
            if (conn.ssl != nullptr)
                SSL_free(conn.ssl);
#endif
            close(conn.fd);
        }
    }
    if (received < 0)
        kill(pid, SIGKILL);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        fail("wait4");
    const double wall = now() - start;
    if (received < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s: the run failed (status %d, %ld bytes received)\n", argv[0],
                     status, received);
        std::exit(1);
    }
    return {wall, seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss, received,
            cipher};
}

void report(const char* kind, const Run& run)
{
    std::printf("%s %.6f %.6f %ld %ld %s\n", kind, run.wall, run.cpu, run.max_resident_kib,
                run.received, run.cipher);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 7 && argc != 9) {
        std::fputs("usage: postwire_sink_timer PAIRS SINK_CPU CLIENT_CPU ARTICLE POSTWIRE RAWCOPY "
                   "[CERT KEY]\n",
                   stderr);
        return 2;
    }
    const bool tls = argc == 9;
    const int pairs = std::atoi(argv[1]);
    const int sink_cpu = std::atoi(argv[2]);
    const int client_cpu = std::atoi(argv[3]);
    const char* article = argv[4];
    char* postwire[] = {argv[5], nullptr};
    char tls_flag[] = "--tls";
    char* rawcopy_plain[] = {argv[6], argv[4], nullptr};
    char* rawcopy_tls[] = {argv[6], tls_flag, argv[4], nullptr};
    char** rawcopy = tls ? rawcopy_tls : rawcopy_plain;
    if (tls) {
#if POSTWIRE_TLS
        tls_context = SSL_CTX_new(TLS_server_method());
        if (tls_context == nullptr ||
            SSL_CTX_use_certificate_chain_file(tls_context, argv[7]) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls_context, argv[8], SSL_FILETYPE_PEM) != 1) {
            ERR_print_errors_fp(stderr);
            return 1;
        }
        // No session tickets: the raw copy reads nothing, and a ticket left
        // unread would turn its close into a reset.
        SSL_CTX_set_num_tickets(tls_context, 0);
#else
        std::fputs("postwire_sink_timer: built without TLS\n", stderr);
        return 1;
#endif
    }
    enter_own_network();
    pin(sink_cpu);
    signal(SIGPIPE, SIG_IGN);
    constexpr std::uint16_t nntp_port = 119;
    constexpr std::uint16_t nntps_port = 563;
    const int listener = listen_nntp(tls ? nntps_port : nntp_port);
    // One pair unreported first: the page cache, the loader and the CPUs'
    // clocks settle on it.
    timed(listener, client_cpu, article, postwire, true);
    timed(listener, client_cpu, article, rawcopy, false);
    for (int i = 0; i < pairs; ++i) {
        // Every other pair starts with the raw copy, so that neither side
        // always runs on a cache or a frequency the other left behind.
        if (i % 2 == 0) {
            report("postwire", timed(listener, client_cpu, article, postwire, true));
            report("rawcopy", timed(listener, client_cpu, article, rawcopy, false));
        } else {
            report("rawcopy", timed(listener, client_cpu, article, rawcopy, false));
            report("postwire", timed(listener, client_cpu, article, postwire, true));
        }
    }
    return 0;
}
