// TLS on the server connection (OpenSSL 3): the handshake, with the
// server's certificate checked against the system's trust store and the
// server's name or address, and the session's reads and writes on the
// non-blocking socket. Only in the build with TLS (POSTWIRE_TLS).
#pragma once

#include <cstddef>
#include <cstdint>

struct ssl_st;
struct ssl_ctx_st;

namespace postwire {

// How one read or write on the session went.
enum class tls_io {
    done,        // bytes were moved
    want_read,   // try again once the socket is readable
    want_write,  // try again once the socket is writable
    closed,      // the server ended the session or the connection
    failed,      // errno says why (EPROTO for a fault in the TLS records)
};

// What a look for waiting bytes found.
enum class tls_waiting {
    nothing,
    data,    // decrypted bytes are there to read
    closed,  // the session or the connection has ended
};

// One client session on a connected socket; frees itself.
class tls_session {
public:
    tls_session() = default;
    ~tls_session() { drop(); }
    tls_session(const tls_session&) = delete;
    tls_session& operator=(const tls_session&) = delete;

    // The handshake on `fd` (non-blocking) with the server `host`, a name
    // or (`host_is_address`) an address, all of it done by `deadline_ms`
    // on the monotonic clock (`timeout_seconds` from its start, for the
    // message). False when it failed: why, naming `host`, has been said on
    // standard error, and nothing has been sent but the handshake.
    bool start(int fd, const char* host, bool host_is_address, std::int64_t deadline_ms,
               int timeout_seconds);

    bool active() const { return ssl_ != nullptr; }
    // Whether a handshake was ever done on the connection: once it was,
    // nothing may go on it in clear, even after the session's end.
    bool begun() const { return begun_; }

    // One read or write of at most `size` bytes, without waiting; `moved`
    // is the count when done.
    tls_io read(char* buffer, std::size_t size, std::size_t& moved);
    tls_io write(const char* data, std::size_t size, std::size_t& moved);

    // Whether the server has sent anything, or ended the session; does not wait.
    tls_waiting waiting();

    // Says the session's end to the server (close_notify) as far as the
    // socket takes it at once; the server's own is not waited for.
    void close_notify();

    // Frees the session without another word to the server.
    void drop();

private:
    ssl_st* ssl_ = nullptr;
    ssl_ctx_st* context_ = nullptr;
    bool begun_ = false;
};

}  // namespace postwire
