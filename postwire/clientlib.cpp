#include "clientlib.hpp"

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
#include <cstdlib>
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

FILE* server_in = nullptr;
FILE* server_out = nullptr;

namespace {

std::array<char, server_name_size> server_name_buffer{};
constexpr std::size_t out_buffer_size = 256 * 1024;
constexpr std::int64_t ms_per_second = 1000;
constexpr std::int64_t ns_per_ms = 1000 * 1000;
constexpr int timeout_ms = static_cast<int>(server_timeout_seconds_built * ms_per_second);
// The control character above the printable ones.
constexpr unsigned char delete_character = 0x7f;
// What goes to a server that has failed to answer: a command of its own.
constexpr char quit_line[] = "QUIT\r\n";
// How much of an unread early reply is taken before the socket is closed.
constexpr std::size_t unread_chunk_size = 4096;
constexpr int unread_chunks = 16;

// The host entry used when the server is named by its dotted address, so
// that no resolver is asked.
std::array<char, server_name_size> numeric_host_name{};
in_addr_t numeric_host_address = 0;
std::array<char*, 2> numeric_host_addresses{};
std::array<char*, 1> numeric_host_aliases{};
hostent numeric_host_entry{};

// The descriptors under server_in and server_out, and the server's name for
// the messages.
int in_fd = -1;
int out_fd = -1;
const char* attached_name = "";
// Set when the connection was dropped: the streams then fail at once
// instead of waiting on the server again.
bool connection_dropped = false;
// Set while QUIT is exchanged: the verdict is in by then, and a failed
// write of QUIT changes nothing worth a word.
bool quitting = false;

// Whether the last read ended on a line feed (or at the end of the
// stream), that is, whether the reply line was read whole.
bool last_line_complete = true;
// The reply line being read: when it must be complete, how many of its
// bytes have come, and whether its deadline has passed.
std::int64_t line_deadline_ms = 0;
std::size_t line_bytes = 0;
bool deadline_passed = false;

std::int64_t now_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * ms_per_second + now.tv_nsec / ns_per_ms;
}

const hostent* numeric_host(const char* name)
{
    if (std::isdigit(static_cast<unsigned char>(name[0])) == 0)
        return nullptr;
    const in_addr_t address = inet_addr(name);
    if (address == INADDR_NONE)
        return nullptr;
    std::snprintf(numeric_host_name.data(), numeric_host_name.size(), "%s", name);
    numeric_host_address = address;
    numeric_host_addresses[0] = reinterpret_cast<char*>(&numeric_host_address);
    numeric_host_addresses[1] = nullptr;
    numeric_host_aliases[0] = nullptr;
    numeric_host_entry.h_name = numeric_host_name.data();
    numeric_host_entry.h_aliases = numeric_host_aliases.data();
    numeric_host_entry.h_addrtype = AF_INET;
    numeric_host_entry.h_length = sizeof numeric_host_address;
    numeric_host_entry.h_addr_list = numeric_host_addresses.data();
    return &numeric_host_entry;
}

// Reads up to the end of the current line in `file`.
void skip_line(FILE* file)
{
    int c = 0;
    while ((c = std::getc(file)) != EOF && c != '\n') {
    }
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

ssize_t read_server(void* cookie, char* buffer, std::size_t size)
{
    const int fd = *static_cast<int*>(cookie);
    for (;;) {
        if (connection_dropped) {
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
        // The line's deadline, not a fresh wait per byte: a server that
        // trickles a byte now and then must not hold the run up for ever.
        const std::int64_t left = line_deadline_ms - now_ms();
        if (left <= 0 || !wait_for(fd, POLLIN, static_cast<int>(left))) {
            deadline_passed = true;
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

// A write that failed: said once, naming the server. Nothing is said while
// quitting, when the verdict is in.
void report_write_failure(int error)
{
    if (quitting)
        return;
    if (error == ETIMEDOUT)
        std::fprintf(stderr,
                     "postwire: the %s news server took nothing for %d seconds; giving up.\n",
                     attached_name, server_timeout_seconds);
    else
        std::fprintf(stderr, "postwire: sending to the %s news server: %s\n", attached_name,
                     std::strerror(error));
}

// Writes all of `data` on `fd`; every wait for room gives up after the
// time-out without progress. False with errno (ETIMEDOUT for no progress).
bool write_all(int fd, const char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        if (connection_dropped) {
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
        if (!wait_for(fd, POLLOUT, timeout_ms)) {
            // Nothing more goes to a server that takes nothing, nor is waited for.
            connection_dropped = true;
            errno = ETIMEDOUT;
            return false;
        }
    }
    return true;
}

// The stream's write: all of `data`, or -1 (a short count would be taken
// for an error anyway).
ssize_t write_server(void* cookie, const char* data, std::size_t size)
{
    if (!write_all(*static_cast<int*>(cookie), data, size)) {
        const int error = errno;
        report_write_failure(error);
        errno = error;
        return -1;
    }
    return static_cast<ssize_t>(size);
}

int close_server(void* cookie)
{
    int* fd = static_cast<int*>(cookie);
    const int result = *fd >= 0 ? close(*fd) : 0;
    *fd = -1;
    return result;
}

// A reply line that failed, said naming the server.
void report_read_failure(read_result failure)
{
    if (failure == read_result::timed_out)
        std::fprintf(
            stderr,
            "postwire: the %s news server sent no whole reply line within %d seconds; giving up.\n",
            attached_name, server_timeout_seconds);
    else if (failure == read_result::too_long)
        std::fprintf(
            stderr,
            "postwire: the %s news server sent a reply line longer than %zu bytes; giving up.\n",
            attached_name, reply_line_limit);
}

// Starts the wait for a new reply line, unless the last read left one unfinished.
void begin_line()
{
    if (!last_line_complete)
        return;
    line_deadline_ms = now_ms() + timeout_ms;
    line_bytes = 0;
    deadline_passed = false;
}

// One byte of the reply line; `failure` says why there is none.
int next_reply_byte(read_result& failure)
{
    const int c = getc_unlocked(server_in);
    if (c == EOF) {
        failure = deadline_passed ? read_result::timed_out : read_result::closed;
        return EOF;
    }
    if (c == '\n')
        return c;
    // The limit is on the line's text: the CR of its line end may follow.
    ++line_bytes;
    if (line_bytes > reply_line_limit && !(line_bytes == reply_line_limit + 1 && c == '\r')) {
        failure = read_result::too_long;
        return EOF;
    }
    return c;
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

}  // namespace

const char* lookup_server_name(const char* file)
{
    char* const name = server_name_buffer.data();
    if (const char* env = std::getenv("NNTPSERVER"); env != nullptr) {
        if (std::strlen(env) >= server_name_buffer.size())
            return nullptr;
        std::snprintf(name, server_name_buffer.size(), "%s", env);
        return name;
    }
    if (file == nullptr)
        return nullptr;
    FILE* in = std::fopen(file, "r");
    if (in == nullptr)
        return nullptr;
    const int size = static_cast<int>(server_name_buffer.size());
    while (std::fgets(name, size, in) != nullptr) {
        char* const newline = std::strchr(name, '\n');
        if (name[0] == '\n' || name[0] == '#') {
            // A comment longer than the buffer is skipped whole, not taken up
            // again in the middle as a name.
            if (newline == nullptr)
                skip_line(in);
            continue;
        }
        if (newline == nullptr) {
            // A name of exactly 255 characters leaves only its line feed unread;
            // anything longer is refused rather than used cut.
            const int next = std::getc(in);
            if (next != '\n' && next != EOF) {
                std::fclose(in);
                return nullptr;
            }
        }
        if (newline != nullptr)
            *newline = '\0';
        std::fclose(in);
        return name;
    }
    std::fclose(in);
    return nullptr;
}

int open_server_connection(const char* name)
{
    const servent* service = getservbyname("nntp", "tcp");
    if (service == nullptr) {
        // Pinned, like every message of the connection below: the words
        // users and scripts have always read.
        std::fputs("nntp/tcp: Unknown service.\n", stderr);
        return -1;
    }
    // A dotted IPv4 address is used as it stands; anything else goes to the
    // resolver, which may give IPv6 and IPv4 addresses.
    std::array<sockaddr_storage, 1> numeric_address{};
    addrinfo numeric{};
    addrinfo* resolved = nullptr;
    const addrinfo* first = nullptr;
    if (const hostent* host = numeric_host(name); host != nullptr) {
        sockaddr_in* in = reinterpret_cast<sockaddr_in*>(numeric_address.data());
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_addr, host->h_addr_list[0], sizeof in->sin_addr);
        numeric.ai_family = AF_INET;
        numeric.ai_socktype = SOCK_STREAM;
        numeric.ai_addrlen = sizeof(sockaddr_in);
        numeric.ai_addr = reinterpret_cast<sockaddr*>(in);
        first = &numeric;
    } else {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        if (getaddrinfo(name, nullptr, &hints, &resolved) != 0 || resolved == nullptr) {
            std::fprintf(stderr, "%s: Unknown host.\n", name);
            return -1;
        }
        first = resolved;
    }

    int connected = -1;
    bool failed_before = false;
    for (const addrinfo* entry = first; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6)
            continue;
        sockaddr_storage address{};
        std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
        // The port comes from the services database, already in network order.
        const auto port = static_cast<in_port_t>(service->s_port);
        if (entry->ai_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&address)->sin_port = port;
        else
            reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = port;
        const int fd = socket(entry->ai_family, SOCK_STREAM, 0);
        if (fd < 0) {
            std::perror("socket");
            if (resolved != nullptr)
                freeaddrinfo(resolved);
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
    if (resolved != nullptr)
        freeaddrinfo(resolved);
    if (connected < 0)
        std::fputs("giving up...\n", stderr);
    return connected;
}

bool server_attach(int fd, const char* name)
{
    attached_name = name;
    connection_dropped = false;
    quitting = false;
    last_line_complete = true;
    in_fd = fd;
    server_in = fopencookie(&in_fd, "r",
                            cookie_io_functions_t{read_server, nullptr, nullptr, close_server});
    if (server_in == nullptr) {
        std::perror("server_init: fdopen #1");  // Pinned.
        return false;
    }
    // Unbuffered: a reply that came early stays on the socket, for
    // server_early_reply to find, instead of hiding in the stream.
    std::setvbuf(server_in, nullptr, _IONBF, 0);
    out_fd = dup(fd);
    server_out =
        out_fd < 0
            ? nullptr
            : fopencookie(&out_fd, "w",
                          cookie_io_functions_t{nullptr, write_server, nullptr, close_server});
    if (server_out == nullptr) {
        std::perror("server_init: fdopen #2");  // Pinned.
        server_in = nullptr;
        return false;
    }
    // The generated lines and the signature go out through this stream, the
    // article itself through server_write.
    static std::array<char, out_buffer_size> out_buffer;
    std::setvbuf(server_out, out_buffer.data(), _IOFBF, out_buffer.size());
    return true;
}

bool server_flush()
{
    return std::fflush(server_out) == 0;
}

bool server_write(const char* data, std::size_t size)
{
    if (__fpending(server_out) > 0 && !server_flush())
        return false;
    if (!write_all(out_fd, data, size)) {
        report_write_failure(errno);
        return false;
    }
    return true;
}

early_reply server_early_reply()
{
    pollfd watch{in_fd, POLLIN, 0};
    if (poll(&watch, 1, 0) <= 0)
        return early_reply::none;
    char byte = 0;
    const ssize_t got = recv(in_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0)
        return early_reply::reply;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return early_reply::none;
    return early_reply::closed;
}

void server_abandon()
{
    connection_dropped = true;
    // What server_out still holds (the signature, say) is part of the
    // abandoned article: the flush at exit must not try it on the closed
    // connection and report a failure that is not the run's.
    if (server_out != nullptr)
        __fpurge(server_out);
    // What the server sent and nobody read would turn the close into a reset,
    // which may cost the server the end of what it was sent; take it first,
    // without waiting.
    std::array<char, unread_chunk_size> unread{};
    for (int i = 0; in_fd >= 0 && i < unread_chunks; ++i)
        if (recv(in_fd, unread.data(), unread.size(), MSG_DONTWAIT) <= 0)
            break;
    if (in_fd >= 0)
        close(in_fd);
    if (out_fd >= 0)
        close(out_fd);
    in_fd = out_fd = -1;
}

void server_give_up()
{
    if (server_out == nullptr || server_in == nullptr)
        return;
    // QUIT only where it stands as a command of its own, and only if the
    // connection takes it at once: the server has already failed to answer.
    if (__fpending(server_out) == 0 && out_fd >= 0)
        static_cast<void>(
            send(out_fd, quit_line, sizeof quit_line - 1, MSG_DONTWAIT | MSG_NOSIGNAL));
    connection_dropped = true;
    quitting = true;
    std::fclose(server_out);
    std::fclose(server_in);
    server_out = nullptr;
    server_in = nullptr;
}

init_result server_init(const char* name, int& code)
{
    code = 0;
    const int fd = open_server_connection(name);
    if (fd < 0)
        return init_result::no_connection;
    if (!server_attach(fd, name))
        return init_result::no_connection;
    std::array<char, short_reply_size> line{};
    read_result got = server_read_line(line.data(), line.size());
    // The code comes from the first piece of a long greeting; the rest of it
    // must not be taken for the reply to the next command.
    if (got == read_result::line)
        got = server_skip_rest_of_line();
    // A connection that ends before any greeting is no usable connection.
    if (got == read_result::closed)
        return init_result::no_connection;
    if (got != read_result::line)
        return init_result::failed;
    code = std::atoi(line.data());
    return init_result::greeted;
}

greeting_verdict check_greeting(int code, const char* name)
{
    // The greeting's messages are the words users and scripts have always
    // read; they stay as they are.
    switch (code) {
    case greeting_posting_ok:
        return greeting_verdict::may_post;
    case greeting_no_posting:
        std::puts("NOTE: This machine does not have permission to post articles.");
        std::puts("      Please don't waste your time trying.\n");
        return greeting_verdict::may_post;
    case greeting_no_permission:
        std::printf("This machine does not have permission to use the %s news server.\n", name);
        return greeting_verdict::refused;
    default:
        std::printf("Unexpected response code from %s news server: %d\n", name, code);
        return greeting_verdict::refused;
    }
}

void server_send_line(const char* text)
{
    std::fprintf(server_out, "%s\r\n", text);
    std::fflush(server_out);
}

read_result server_read_line(char* buffer, std::size_t size)
{
    begin_line();
    // fgets's rule, byte by byte, so that a NUL in the reply can't hide
    // whether its line end was read.
    std::size_t length = 0;
    bool ended = false;
    read_result failure = read_result::line;
    while (length + 1 < size) {
        const int c = next_reply_byte(failure);
        if (c == EOF)
            break;
        buffer[length++] = static_cast<char>(c);
        if (c == '\n') {
            ended = true;
            break;
        }
    }
    buffer[length] = '\0';
    if (failure == read_result::timed_out || failure == read_result::too_long) {
        last_line_complete = true;
        report_read_failure(failure);
        return failure;
    }
    if (length == 0 && failure == read_result::closed) {
        last_line_complete = true;
        return read_result::closed;
    }
    last_line_complete = ended || failure == read_result::closed;
    char* end = std::strchr(buffer, '\r');
    if (end == nullptr)
        end = std::strchr(buffer, '\n');
    if (end != nullptr)
        *end = '\0';
    return read_result::line;
}

read_result server_skip_rest_of_line()
{
    if (last_line_complete)
        return read_result::line;
    last_line_complete = true;
    read_result failure = read_result::line;
    int c = 0;
    while ((c = next_reply_byte(failure)) != EOF && c != '\n') {
    }
    if (failure == read_result::timed_out || failure == read_result::too_long) {
        report_read_failure(failure);
        return failure;
    }
    return read_result::line;
}

read_result server_read_reply(char* buffer, std::size_t size)
{
    const read_result got = server_read_line(buffer, size);
    return got == read_result::line ? server_skip_rest_of_line() : got;
}

int reply_code(const char* reply)
{
    return std::atoi(reply);
}

void show_server_text(FILE* out, const char* text, bool backslash_breaks)
{
    for (const char* p = text; *p != '\0'; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (backslash_breaks && byte == '\\')
            std::fputc('\n', out);
        else if (byte < ' ' || byte == delete_character)
            std::fprintf(out, "\\%03o", byte);
        else
            std::fputc(byte, out);
    }
}

void server_quit()
{
    if (server_out == nullptr || server_in == nullptr)
        return;
    quitting = true;
    server_send_line("QUIT");
    std::array<char, short_reply_size> line{};
    static_cast<void>(server_read_line(line.data(), line.size()));
    std::fclose(server_out);
    std::fclose(server_in);
    server_out = nullptr;
    server_in = nullptr;
}

}  // namespace postwire
