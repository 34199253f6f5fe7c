#include "connection.hpp"

#include "address_list.hpp"
#include "server_name.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio_ext.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace postwire {

#ifndef POSTWIRE_SERVER_TIMEOUT_SECONDS
#define POSTWIRE_SERVER_TIMEOUT_SECONDS 60
#endif
namespace {
constexpr int server_timeout_seconds_built = POSTWIRE_SERVER_TIMEOUT_SECONDS;
}
const int server_timeout_seconds = server_timeout_seconds_built;

namespace {

constexpr std::int64_t ms_per_second = 1000;
constexpr std::int64_t ns_per_ms = 1000 * 1000;
constexpr int timeout_ms = static_cast<int>(server_timeout_seconds_built * ms_per_second);
// What goes to a server that has failed to answer: a command of its own.
constexpr char quit_line[] = "QUIT\r\n";
// How much of an unread early reply is taken before the socket is closed.
constexpr std::size_t unread_chunk_size = 4096;
constexpr int unread_chunks = 16;
// 127.0.0.0/8: the network part of an IPv4 loopback address, and where an
// IPv4 address begins in an IPv6 one.
constexpr unsigned loopback_net_shift = 24;
constexpr std::size_t v4_mapped_first = 12;

// The address of a server named by its dotted IPv4 address, so that no
// resolver is asked; false for any other name.
bool numeric_address(const char* name, in_addr_t& address)
{
    if (std::isdigit(static_cast<unsigned char>(name[0])) == 0)
        return false;
    address = inet_addr(name);
    return address != INADDR_NONE;
}

// Waits at most `ms` until `fd` is ready for `events`; false when the time
// passed without.
bool wait_for(int fd, short events, int ms)
{
    pollfd watch{fd, events, 0};
    for (;;) {
        const int ready = poll(&watch, 1, ms);
        if (ready > 0)
            return true;
        if (ready == 0)
            return false;
        if (errno != EINTR)
            return true;  // the read or write then tells the error
    }
}

// Waits until the line's deadline for `events`; false (ETIMEDOUT, the
// deadline marked as passed) when it came first.
bool wait_for_line(server_connection& server, int fd, short events)
{
    // The line's deadline, not a fresh wait per byte: a server that
    // trickles a byte now and then must not hold the run up for ever.
    const std::int64_t left = server.line_deadline_ms - monotonic_ms();
    if (left <= 0 || !wait_for(fd, events, static_cast<int>(left))) {
        server.deadline_passed = true;
        errno = ETIMEDOUT;
        return false;
    }
    return true;
}

// What write_all fails with when the server has closed its side of the
// connection: no write on a TCP socket gives it, so it tells this case
// apart from every other.
constexpr int server_closed_error = ESHUTDOWN;

// What a wait for room to write ended in.
enum class room_wait {
    room,           // the write may go on (or tells its error)
    timed_out,      // no room within the time-out
    server_closed,  // the server has closed its sending side
};

// Waits at most the time-out until `fd` takes more. A server that has
// closed its sending side (its FIN came) can never send a verdict, and may
// never take another byte either: waiting for room is pointless, so that
// ends the wait at once. A reset is left to the write, which tells it.
room_wait wait_for_room(int fd)
{
    pollfd watch{fd, POLLOUT | POLLRDHUP, 0};
    for (;;) {
        const int ready = poll(&watch, 1, timeout_ms);
        if (ready == 0)
            return room_wait::timed_out;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return room_wait::room;
        }
        if ((watch.revents & POLLRDHUP) != 0 && (watch.revents & (POLLERR | POLLHUP)) == 0)
            return room_wait::server_closed;
        return room_wait::room;
    }
}

// Whether a write may go on after a wait that ended in `waited`. If not,
// nothing more goes to the server, nor is waited for, and errno says why
// (ETIMEDOUT, server_closed_error).
bool may_write_on(server_connection& server, room_wait waited)
{
    switch (waited) {
    case room_wait::room:
        return true;
    case room_wait::timed_out:
        errno = ETIMEDOUT;
        break;
    case room_wait::server_closed:
        errno = server_closed_error;
        break;
    }
    server.dropped = true;
    return false;
}

#if POSTWIRE_TLS
ssize_t read_session(server_connection& server, int fd, char* buffer, std::size_t size)
{
    for (;;) {
        if (server.dropped || !server.tls.active()) {
            errno = ENOTCONN;
            return -1;
        }
        std::size_t moved = 0;
        short events = POLLIN;
        switch (server.tls.read(buffer, size, moved)) {
        case tls_io::done:
            return static_cast<ssize_t>(moved);
        case tls_io::closed:
            return 0;
        case tls_io::failed:
            return -1;
        case tls_io::want_read:
            break;
        case tls_io::want_write:
            events = POLLOUT;
            break;
        }
        if (!wait_for_line(server, fd, events))
            return -1;
    }
}

// write_all over TLS: every record that leaves is progress.
bool write_session(server_connection& server, int fd, const char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        if (server.dropped || !server.tls.active()) {
            errno = ENOTCONN;
            return false;
        }
        std::size_t moved = 0;
        room_wait waited = room_wait::room;
        switch (server.tls.write(data + done, size - done, moved)) {
        case tls_io::done:
            done += moved;
            continue;
        case tls_io::closed:
        case tls_io::failed:
            return false;
        case tls_io::want_write:
            // As without TLS: a server that has closed its side takes no
            // more, and sends no verdict.
            waited = wait_for_room(fd);
            break;
        case tls_io::want_read:
            waited = wait_for(fd, POLLIN, timeout_ms) ? room_wait::room : room_wait::timed_out;
            break;
        }
        if (!may_write_on(server, waited))
            return false;
    }
    return true;
}
#endif

ssize_t read_server(void* cookie, char* buffer, std::size_t size)
{
    server_connection& server = *static_cast<server_connection*>(cookie);
    const int fd = server.in_fd;
#if POSTWIRE_TLS
    if (server.tls.begun())
        return read_session(server, fd, buffer, size);
#endif
    for (;;) {
        if (server.dropped) {
            errno = ENOTCONN;
            return -1;
        }
        const ssize_t got = read(fd, buffer, size);
        if (got >= 0)
            return got;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (!wait_for_line(server, fd, POLLIN))
            return -1;
    }
}

// A write that failed: said once, naming the server. Nothing is said while
// quitting, when the verdict is in.
void report_write_failure(const server_connection& server, int error)
{
    if (server.quitting)
        return;
    if (error == server_closed_error)
        std::fprintf(
            stderr,
            "postwire: the %s news server closed the connection before the end of the article.\n",
            server.name);
    else if (error == ETIMEDOUT)
        std::fprintf(stderr,
                     "postwire: the %s news server took nothing for %d seconds; giving up.\n",
                     server.name, server_timeout_seconds);
    else
        std::fprintf(stderr, "postwire: sending to the %s news server: %s\n", server.name,
                     std::strerror(error));
}

// Writes all of `data` on `fd`; every wait for room gives up after the
// time-out without progress, and at once when the server has closed its
// side. False with errno (ETIMEDOUT for no progress, server_closed_error
// for the closed side).
bool write_all(server_connection& server, int fd, const char* data, std::size_t size)
{
#if POSTWIRE_TLS
    if (server.tls.begun())
        return write_session(server, fd, data, size);
#endif
    std::size_t done = 0;
    while (done < size) {
        if (server.dropped) {
            errno = ENOTCONN;
            return false;
        }
        const ssize_t sent = write(fd, data + done, size - done);
        if (sent >= 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        if (!may_write_on(server, wait_for_room(fd)))
            return false;
    }
    return true;
}

// The stream's write: all of `data`, or -1 (a short count would be taken
// for an error anyway).
ssize_t write_server(void* cookie, const char* data, std::size_t size)
{
    server_connection& server = *static_cast<server_connection*>(cookie);
    if (!write_all(server, server.out_fd, data, size)) {
        const int error = errno;
        report_write_failure(server, error);
        errno = error;
        return -1;
    }
    return static_cast<ssize_t>(size);
}

int close_descriptor(int& fd)
{
    const int result = fd >= 0 ? close(fd) : 0;
    fd = -1;
    return result;
}

int close_in(void* cookie)
{
    return close_descriptor(static_cast<server_connection*>(cookie)->in_fd);
}

int close_out(void* cookie)
{
    return close_descriptor(static_cast<server_connection*>(cookie)->out_fd);
}

// connect, waiting at most the time-out. The socket is left non-blocking,
// so that every later wait on it is bounded as well.
int connect_in_time(int fd, const sockaddr* address, socklen_t length)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    if (connect(fd, address, length) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return -1;
    if (!wait_for(fd, POLLOUT, timeout_ms)) {
        errno = ETIMEDOUT;
        return -1;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0)
        return -1;
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

// QUIT, as far as the socket takes it without waiting.
void send_quit_at_once(server_connection& server)
{
#if POSTWIRE_TLS
    if (server.tls.active()) {
        std::size_t moved = 0;
        static_cast<void>(server.tls.write(quit_line, sizeof quit_line - 1, moved));
        return;
    }
#endif
    static_cast<void>(
        send(server.out_fd, quit_line, sizeof quit_line - 1, MSG_DONTWAIT | MSG_NOSIGNAL));
}

}  // namespace

std::int64_t monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * ms_per_second + now.tv_nsec / ns_per_ms;
}

int open_server_connection(const char* name, std::uint16_t port_asked)
{
    const servent* service = port_asked != 0 ? nullptr : getservbyname("nntp", "tcp");
    if (port_asked == 0 && service == nullptr) {
        // Pinned, like every message of the connection below: the words
        // users and scripts have always read.
        std::fputs("nntp/tcp: Unknown service.\n", stderr);
        return -1;
    }
    // A dotted IPv4 address is used as it stands; anything else goes to the
    // resolver, which may give IPv6 and IPv4 addresses.
    std::array<sockaddr_storage, 1> numeric_storage{};
    addrinfo numeric{};
    address_list resolved;
    const addrinfo* first = nullptr;
    if (in_addr_t dotted = 0; numeric_address(name, dotted)) {
        sockaddr_in* in = reinterpret_cast<sockaddr_in*>(numeric_storage.data());
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_addr, &dotted, sizeof in->sin_addr);
        numeric.ai_family = AF_INET;
        numeric.ai_socktype = SOCK_STREAM;
        numeric.ai_addrlen = sizeof(sockaddr_in);
        numeric.ai_addr = reinterpret_cast<sockaddr*>(in);
        first = &numeric;
    } else {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        if (getaddrinfo(name, nullptr, &hints, resolved.receive()) != 0 ||
            resolved.first() == nullptr) {
            std::fprintf(stderr, "%s: Unknown host.\n", name);
            return -1;
        }
        first = resolved.first();
    }

    int connected = -1;
    bool failed_before = false;
    for (const addrinfo* entry = first; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6)
            continue;
        sockaddr_storage address{};
        std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
        // The port comes from the services database, already in network
        // order, unless the server's name gave one.
        const auto port =
            port_asked != 0 ? htons(port_asked) : static_cast<in_port_t>(service->s_port);
        if (entry->ai_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&address)->sin_port = port;
        else
            reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = port;
        const int fd = socket(entry->ai_family, SOCK_STREAM, 0);
        if (fd < 0) {
            std::perror("socket");
            return -1;
        }
        std::array<char, INET6_ADDRSTRLEN> shown{};
        const void* raw =
            entry->ai_family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&address)->sin_addr)
                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr);
        inet_ntop(entry->ai_family, raw, shown.data(), static_cast<socklen_t>(shown.size()));
        if (failed_before)
            std::fprintf(stderr, "trying %s\n", shown.data());
        if (connect_in_time(fd, reinterpret_cast<const sockaddr*>(&address), entry->ai_addrlen) ==
            0) {
            // Every write is a whole block of the article or a line the
            // server must answer: none may wait for the server's
            // acknowledgement of the one before (which it may delay).
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            connected = fd;
            break;
        }
        std::fprintf(stderr, "connection to %s: ", shown.data());
        std::perror("");
        close(fd);
        failed_before = true;
    }
    if (connected < 0)
        std::fputs("giving up...\n", stderr);
    return connected;
}

bool server_attach(server_connection& server, int fd, const char* name)
{
    server.name = name;
    server.dropped = false;
    server.quitting = false;
    server.last_line_complete = true;
    server.in_fd = fd;
    server.server_in =
        fopencookie(&server, "r", cookie_io_functions_t{read_server, nullptr, nullptr, close_in});
    if (server.server_in == nullptr) {
        std::perror("server_init: fdopen #1");  // Pinned.
        return false;
    }
    // Unbuffered: a reply that came early stays on the socket, for
    // server_early_reply to find, instead of hiding in the stream.
    std::setvbuf(server.server_in, nullptr, _IONBF, 0);
    server.out_fd = dup(fd);
    server.server_out =
        server.out_fd < 0
            ? nullptr
            : fopencookie(&server, "w",
                          cookie_io_functions_t{nullptr, write_server, nullptr, close_out});
    if (server.server_out == nullptr) {
        std::perror("server_init: fdopen #2");  // Pinned.
        server.server_in = nullptr;
        return false;
    }
    // The generated lines and the signature go out through this stream, the
    // article itself through server_write.
    std::setvbuf(server.server_out, server.out_buffer.data(), _IOFBF, server.out_buffer.size());
    return true;
}

#if POSTWIRE_TLS
// Over TLS the article goes out as one write per record, each of which
// TCP_NODELAY would send as a segment of its own; held back, they fill
// the segments as the article's large writes do without TLS. The next
// flush lets the rest go at once.
void hold_segments(server_connection& server, bool hold)
{
    if (server.segments_held == hold || server.out_fd < 0)
        return;
    const int on = hold ? 1 : 0;
    setsockopt(server.out_fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    server.segments_held = hold;
}
#endif

bool server_flush(server_connection& server)
{
    const bool flushed = std::fflush(server.server_out) == 0;
#if POSTWIRE_TLS
    hold_segments(server, false);
#endif
    return flushed;
}

bool server_write(server_connection& server, const char* data, std::size_t size)
{
    if (__fpending(server.server_out) > 0 && !server_flush(server))
        return false;
#if POSTWIRE_TLS
    if (server.tls.active())
        hold_segments(server, true);
#endif
    if (!write_all(server, server.out_fd, data, size)) {
        report_write_failure(server, errno);
        return false;
    }
    return true;
}

early_reply server_early_reply(server_connection& server)
{
#if POSTWIRE_TLS
    if (server.tls.active()) {
        switch (server.tls.waiting()) {
        case tls_waiting::nothing:
            return early_reply::none;
        case tls_waiting::data:
            return early_reply::reply;
        case tls_waiting::closed:
            return early_reply::closed;
        }
    }
#endif
    pollfd watch{server.in_fd, POLLIN, 0};
    if (poll(&watch, 1, 0) <= 0)
        return early_reply::none;
    char byte = 0;
    const ssize_t got = recv(server.in_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0)
        return early_reply::reply;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return early_reply::none;
    return early_reply::closed;
}

void server_abandon(server_connection& server)
{
    server.dropped = true;
    // What server_out still holds (the signature, say) is part of the
    // abandoned article: the flush at exit must not try it on the closed
    // connection and report a failure that is not the run's.
    if (server.server_out != nullptr)
        __fpurge(server.server_out);
#if POSTWIRE_TLS
    // No close_notify: the server must see the session cut, not ended.
    server.tls.drop();
#endif
    // What the server sent and nobody read would turn the close into a reset,
    // which may cost the server the end of what it was sent; take it first,
    // without waiting.
    server_discard_unread(server);
    if (server.in_fd >= 0)
        close(server.in_fd);
    if (server.out_fd >= 0)
        close(server.out_fd);
    server.in_fd = server.out_fd = -1;
}

void server_give_up(server_connection& server)
{
    if (server.server_out == nullptr || server.server_in == nullptr)
        return;
    // QUIT only where it stands as a command of its own, and only if the
    // connection takes it at once: the server has already failed to answer.
    if (__fpending(server.server_out) == 0 && server.out_fd >= 0)
        send_quit_at_once(server);
    server_end_tls(server);
    server.dropped = true;
    server.quitting = true;
    std::fclose(server.server_out);
    std::fclose(server.server_in);
    server.server_out = nullptr;
    server.server_in = nullptr;
}

void server_discard_unread(server_connection& server)
{
    std::array<char, unread_chunk_size> unread{};
    for (int i = 0; server.in_fd >= 0 && i < unread_chunks; ++i)
        if (recv(server.in_fd, unread.data(), unread.size(), MSG_DONTWAIT) <= 0)
            break;
}

bool server_start_tls(server_connection& server, const char* host, bool host_is_address)
{
#if POSTWIRE_TLS
    if (server.tls.start(server.in_fd, host, host_is_address, monotonic_ms() + timeout_ms,
                         server_timeout_seconds))
        return true;
#else
    static_cast<void>(host);
    static_cast<void>(host_is_address);
#endif
    server_abandon(server);
    return false;
}

bool server_encrypted(const server_connection& server)
{
#if POSTWIRE_TLS
    return server.tls.active();
#else
    static_cast<void>(server);
    return false;
#endif
}

bool server_on_loopback(const server_connection& server)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (server.in_fd < 0 ||
        getpeername(server.in_fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return false;
    if (peer.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
        return (ntohl(in->sin_addr.s_addr) >> loopback_net_shift) == IN_LOOPBACKNET;
    }
    if (peer.ss_family == AF_INET6) {
        const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&address))
            return true;
        // An IPv4 loopback address reached through an IPv6 socket.
        return IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[v4_mapped_first] == IN_LOOPBACKNET;
    }
    return false;
}

void server_end_tls(server_connection& server)
{
#if POSTWIRE_TLS
    server.tls.close_notify();
    server.tls.drop();
#else
    static_cast<void>(server);
#endif
}

}  // namespace postwire
