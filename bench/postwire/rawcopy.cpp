// The yardstick for postwire's benchmark: copies a file unchanged onto a
// TCP connection to 127.0.0.1:119, in 64 KiB reads and writes, and exits.
// With --tls it copies over TLS to 127.0.0.1:563 instead, with the
// library, the settings and the write size of postwire's TLS (128 KiB
// reads, each written whole), and ends the session with close_notify.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#if POSTWIRE_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#endif

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint16_t nntp_port = 119;
constexpr std::uint16_t nntps_port = 563;

int connect_local(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        return -1;
    }
    return fd;
}

int copy_plain(int in, const char* name)
{
    const int fd = connect_local(nntp_port);
    if (fd < 0)
        return 1;
    static std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t got = read(in, buffer.data(), buffer.size());
        if (got < 0) {
            std::perror(name);
            return 1;
        }
        if (got == 0)
            break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t sent =
                write(fd, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (sent <= 0) {
                std::perror("write");
                return 1;
            }
            done += sent;
        }
    }
    close(fd);
    return 0;
}

#if POSTWIRE_TLS
int copy_tls(int in, const char* name)
{
    const int fd = connect_local(nntps_port);
    if (fd < 0)
        return 1;
    // postwire's own settings: the system's trust store (SSL_CERT_FILE),
    // TLS 1.2 at least, the address checked, partial writes.
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = context != nullptr ? SSL_new(context) : nullptr;
    if (ssl == nullptr || SSL_CTX_set_default_verify_paths(context) != 1 ||
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
        std::fputs("postwire_rawcopy: TLS can't be set up\n", stderr);
        return 1;
    }
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
    static std::array<char, 128 * 1024> buffer{};
    for (;;) {
        const ssize_t got = read(in, buffer.data(), buffer.size());
        if (got < 0) {
            std::perror(name);
            return 1;
        }
        if (got == 0)
            break;
        for (ssize_t done = 0; done < got;) {
            const int sent = SSL_write(ssl, buffer.data() + done, static_cast<int>(got - done));
            if (sent <= 0) {
                ERR_print_errors_fp(stderr);
                return 1;
            }
            done += sent;
        }
    }
    SSL_shutdown(ssl);
    close(fd);
    SSL_free(ssl);
    SSL_CTX_free(context);
    return 0;
}
#endif

}  // namespace

int main(int argc, char** argv)
{
    const bool tls = argc == 3 && std::strcmp(argv[1], "--tls") == 0;
    if (argc != 2 && !tls) {
        std::fputs("usage: postwire_rawcopy [--tls] file\n", stderr);
        return 2;
    }
    const char* name = argv[argc - 1];
    const int in = open(name, O_RDONLY);
    if (in < 0) {
        std::perror(name);
        return 1;
    }
    if (!tls)
        return copy_plain(in, name);
#if POSTWIRE_TLS
    return copy_tls(in, name);
#else
    std::fputs("postwire_rawcopy: built without TLS\n", stderr);
    return 1;
#endif
}
