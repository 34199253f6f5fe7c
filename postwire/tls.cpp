#include "tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace postwire {

namespace {

constexpr std::int64_t ms_per_second = 1000;
constexpr std::int64_t ns_per_ms = 1000 * 1000;
// The largest piece handed to OpenSSL at once (its counts are int).
constexpr std::size_t largest_piece = 1U << 30U;

std::int64_t now_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * ms_per_second + now.tv_nsec / ns_per_ms;
}

int piece(std::size_t size)
{
    return static_cast<int>(size < largest_piece ? size : largest_piece);
}

// Waits until `fd` is ready for `events` or `deadline_ms` has passed;
// false when it passed.
bool wait_until(int fd, short events, std::int64_t deadline_ms)
{
    pollfd watch{fd, events, 0};
    for (;;) {
        const std::int64_t left = deadline_ms - now_ms();
        if (left <= 0)
            return false;
        const int ready = poll(&watch, 1, static_cast<int>(left));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return true;  // the next call on the session tells the error
    }
}

// OpenSSL's reason for the first error it queued, or the system's.
const char* failure_reason(int error)
{
    const unsigned long queued = ERR_peek_error();
    if (queued != 0) {
        if (const char* reason = ERR_reason_error_string(queued); reason != nullptr)
            return reason;
    }
    if (error != 0)
        return std::strerror(error);
    return "the connection ended";
}

// What a failed call on the session comes to.
tls_io failed_io(ssl_st* ssl, int result)
{
    const int error = errno;
    switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
        return tls_io::want_read;
    case SSL_ERROR_WANT_WRITE:
        return tls_io::want_write;
    case SSL_ERROR_ZERO_RETURN:
        return tls_io::closed;
    case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() == 0 && error == 0)
            return tls_io::closed;
        errno = error != 0 ? error : EPROTO;
        return tls_io::failed;
    default:
        // A connection that ends without close_notify is ended all the same.
        if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            return tls_io::closed;
        errno = EPROTO;
        return tls_io::failed;
    }
}

// Why a handshake failed, said naming the server.
void report_handshake_failure(ssl_st* ssl, int result, const char* host)
{
    const int error = errno;
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
        std::fprintf(stderr, "postwire: %s: certificate verify failed: %s\n", host,
                     X509_verify_cert_error_string(verified));
        return;
    }
    const int kind = SSL_get_error(ssl, result);
    if ((kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && error == 0) ||
        ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        std::fprintf(stderr,
                     "postwire: %s: the server closed the connection in the TLS handshake\n", host);
        return;
    }
    std::fprintf(stderr, "postwire: %s: TLS handshake failed: %s\n", host,
                 failure_reason(kind == SSL_ERROR_SYSCALL ? error : 0));
}

}  // namespace

bool tls_session::start(int fd, const char* host, bool host_is_address, std::int64_t deadline_ms,
                        int timeout_seconds)
{
    drop();
    ERR_clear_error();
    // No clean-up of OpenSSL's own at exit: the session may still be freed then.
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr) != 1 ||
        (context_ = SSL_CTX_new(TLS_client_method())) == nullptr) {
        std::fprintf(stderr, "postwire: %s: TLS can't be set up: %s\n", host, failure_reason(0));
        return false;
    }
    // The system's trust store, where SSL_CERT_FILE and SSL_CERT_DIR may
    // point elsewhere; every certificate is checked, and nothing older than
    // TLS 1.2 is spoken.
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    // Partial writes: every record that leaves is progress, so a stalled
    // server is told from a slow one as it is without TLS.
    SSL_CTX_set_mode(context_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_set_default_verify_paths(context_) != 1 ||
        SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION) != 1 ||
        (ssl_ = SSL_new(context_)) == nullptr || SSL_set_fd(ssl_, fd) != 1) {
        std::fprintf(stderr, "postwire: %s: TLS can't be set up: %s\n", host, failure_reason(0));
        drop();
        return false;
    }
    // The certificate must name the host: its name (sent as SNI, too), or
    // its address.
    const bool named =
        host_is_address
            ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host) == 1
            : SSL_set_tlsext_host_name(ssl_, host) == 1 && SSL_set1_host(ssl_, host) == 1;
    if (!named) {
        std::fprintf(stderr, "postwire: %s: TLS can't be set up: %s\n", host, failure_reason(0));
        drop();
        return false;
    }
    if (!host_is_address)
        SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);

    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int result = SSL_connect(ssl_);
        if (result == 1)
            break;
        short events = 0;
        switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ:
            events = POLLIN;
            break;
        case SSL_ERROR_WANT_WRITE:
            events = POLLOUT;
            break;
        default:
            report_handshake_failure(ssl_, result, host);
            drop();
            return false;
        }
        if (!wait_until(fd, events, deadline_ms)) {
            std::fprintf(
                stderr,
                "postwire: %s: the TLS handshake did not end within %d seconds; giving up.\n", host,
                timeout_seconds);
            drop();
            return false;
        }
    }
    // SSL_VERIFY_PEER has ended every handshake whose check failed; this
    // holds the line should that ever change.
    if (SSL_get_verify_result(ssl_) != X509_V_OK || SSL_get0_peer_certificate(ssl_) == nullptr) {
        std::fprintf(stderr, "postwire: %s: certificate verify failed: %s\n", host,
                     X509_verify_cert_error_string(SSL_get_verify_result(ssl_)));
        drop();
        return false;
    }
    begun_ = true;
    return true;
}

tls_io tls_session::read(char* buffer, std::size_t size, std::size_t& moved)
{
    moved = 0;
    ERR_clear_error();
    errno = 0;
    const int result = SSL_read(ssl_, buffer, piece(size));
    if (result > 0) {
        moved = static_cast<std::size_t>(result);
        return tls_io::done;
    }
    return failed_io(ssl_, result);
}

tls_io tls_session::write(const char* data, std::size_t size, std::size_t& moved)
{
    moved = 0;
    ERR_clear_error();
    errno = 0;
    const int result = SSL_write(ssl_, data, piece(size));
    if (result > 0) {
        moved = static_cast<std::size_t>(result);
        return tls_io::done;
    }
    const tls_io io = failed_io(ssl_, result);
    if (io == tls_io::closed) {
        // Nothing more can be written on a session that the server ended.
        errno = ECONNRESET;
        return tls_io::failed;
    }
    return io;
}

tls_waiting tls_session::waiting()
{
    if (SSL_pending(ssl_) > 0)
        return tls_waiting::data;
    // A record that is only the session's business (a ticket) is taken
    // and leaves nothing to read.
    char byte = 0;
    ERR_clear_error();
    errno = 0;
    const int result = SSL_peek(ssl_, &byte, 1);
    if (result > 0)
        return tls_waiting::data;
    switch (failed_io(ssl_, result)) {
    case tls_io::want_read:
    case tls_io::want_write:
        return tls_waiting::nothing;
    case tls_io::done:
    case tls_io::closed:
    case tls_io::failed:
        break;
    }
    return tls_waiting::closed;
}

void tls_session::close_notify()
{
    if (ssl_ == nullptr)
        return;
    ERR_clear_error();
    static_cast<void>(SSL_shutdown(ssl_));
    ERR_clear_error();
}

void tls_session::drop()
{
    if (ssl_ != nullptr)
        SSL_free(ssl_);
    if (context_ != nullptr)
        SSL_CTX_free(context_);
    ssl_ = nullptr;
    context_ = nullptr;
}

}  // namespace postwire
