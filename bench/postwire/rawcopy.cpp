// The yardstick for postwire's benchmark: copies a file unchanged onto a
// TCP connection to 127.0.0.1:119, in 64 KiB reads and writes, and exits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: postwire_rawcopy file\n", stderr);
        return 2;
    }
    const int in = open(argv[1], O_RDONLY);
    if (in < 0) {
        std::perror(argv[1]);
        return 1;
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(119);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The test of fd comes first, so connect is not tried on a socket that could not be made; both
    // failures print under the same name.
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        return 1;
    }
    static std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t got = read(in, buffer.data(), buffer.size());
        if (got < 0) {
            std::perror(argv[1]);
            return 1;
        }
        // Zero means end of file; an empty file therefore sends nothing and still exits with 0.
        if (got == 0)
            break;
        // A write may take fewer bytes than offered. If 65536 were read and 40000 are taken, the
        // next turn offers the remaining 25536 from offset 40000.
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
