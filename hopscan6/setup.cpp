// Set-up after the command line: destination, sockets, source address, banner.
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "descriptor.hpp"
#include "output.hpp"
#include "reply.hpp"
#include "settings.hpp"
#include "setup.hpp"
#include "state.hpp"
#include "visible_text.hpp"

namespace hopscan6 {

trace_settings settings;
trace_state state;

namespace {

constexpr int raw_checksum_offset = 2;  // where ICMPv6 keeps its checksum
constexpr std::uint16_t route_probe_port = 1025;

// A probe larger than the smallest link MTU leaves as fragments, and a
// router whose hop limit ends it answers every fragment: that many
// messages per probe can wait in the receive queue. Each is charged with
// its buffer: at most the 1280 bytes an ICMPv6 error may fill, plus the
// system's bookkeeping, well under this.
constexpr int min_link_mtu = 1280;
constexpr int fragment_data = min_link_mtu - 40 - 8;  // IPv6 and Fragment headers off
constexpr int charge_per_message = 4096;

int messages_per_probe()
{
    return 1 + (settings.data_size + 8 - 1) / fragment_data;  // the UDP header too
}

// Room in the ICMPv6 socket's receive queue for the answers of every probe
// that may be in flight, as far as the system allows (beyond its limit
// only for a caller that may exceed it); then how many probes' answers the
// queue can hold, so that no answer is dropped for want of room.
void size_receive_buffer()
{
    long long wanted =
        static_cast<long long>(settings.max_in_flight) * messages_per_probe() * charge_per_message;
    int have = 0;
    socklen_t len = sizeof have;
    (void)getsockopt(state.icmp_fd, SOL_SOCKET, SO_RCVBUF, &have, &len);
    if (wanted > have) {
        int ask = wanted > INT_MAX / 2 ? INT_MAX / 2 : static_cast<int>(wanted);
        if (setsockopt(state.icmp_fd, SOL_SOCKET, SO_RCVBUFFORCE, &ask, sizeof ask) != 0)
            (void)setsockopt(state.icmp_fd, SOL_SOCKET, SO_RCVBUF, &ask, sizeof ask);
        len = sizeof have;
        (void)getsockopt(state.icmp_fd, SOL_SOCKET, SO_RCVBUF, &have, &len);
    }
    long long room = have / (static_cast<long long>(messages_per_probe()) * charge_per_message);
    state.in_flight_room = room < 1                     ? 1
                           : room > max_in_flight_limit ? max_in_flight_limit
                                                        : static_cast<int>(room);
}

void copy_name(const char* name)
{
    std::snprintf(state.target_name.data(), state.target_name.size(), "%s", name);
}

// SO_DEBUG and SO_DONTROUTE as asked; the system may refuse them, which
// changes nothing else.
void set_socket_flags(int fd)
{
    int on = 1;
    if (settings.sock_debug)
        (void)setsockopt(fd, SOL_SOCKET, SO_DEBUG, &on, sizeof on);
    if (settings.bypass_routing)
        (void)setsockopt(fd, SOL_SOCKET, SO_DONTROUTE, &on, sizeof on);
}

// A numeric address with its scope, "fe80::1%eth0" or "fe80::1%2", read
// as the resolver reads it: the interface becomes the destination's scope
// id, and so the probes, and the choice of the source, go through it.
bool read_scoped_address(const char* host)
{
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (std::strchr(host, '%') == nullptr || getaddrinfo(host, nullptr, &hints, &found) != 0)
        return false;
    bool taken = found && found->ai_family == AF_INET6 && found->ai_addrlen >= sizeof(sockaddr_in6);
    if (taken) {
        sockaddr_in6 given{};
        std::memcpy(&given, found->ai_addr, sizeof given);
        state.target.sin6_addr = given.sin6_addr;
        state.target.sin6_scope_id = given.sin6_scope_id;
    }
    freeaddrinfo(found);
    return taken;
}

}  // namespace

exit_status resolve_target(const char* host)
{
    state.target_given = host;
    state.target = sockaddr_in6{};
    state.target.sin6_family = AF_INET6;
    state.target.sin6_port = htons(settings.port);
    if (inet_pton(AF_INET6, host, &state.target.sin6_addr) == 1 || read_scoped_address(host)) {
        copy_name(host);
        return exit_status::ok;
    }
    const hostent* hp = gethostbyname2(host, AF_INET6);
    if (!hp || hp->h_addrtype != AF_INET6 || hp->h_length != sizeof(in6_addr) ||
        !hp->h_addr_list[0]) {
        // Pinned: scripts read this text.
        std::fprintf(stderr, "hopscan: unknown host %s\n", host);
        return exit_status::failure;
    }
    std::memcpy(&state.target.sin6_addr, hp->h_addr_list[0], sizeof(in6_addr));
    copy_name(hp->h_name ? hp->h_name : host);
    return exit_status::ok;
}

exit_status allocate_probe()
{
    state.probe_id = static_cast<std::uint32_t>(getpid());
    auto size = static_cast<std::size_t>(settings.data_size);
    // Room for an Echo Request's header in front of the payload, used with -I.
    auto* buf = static_cast<std::uint8_t*>(std::calloc(echo_header_size + size, 1));
    if (!buf) {
        // Pinned: scripts read this text.
        std::fputs("malloc failed\n", stderr);
        return exit_status::failure;
    }
    state.echo_buf = std::span<std::uint8_t>(buf, echo_header_size + size);
    state.probe_buf = state.echo_buf.subspan(echo_header_size);
    return exit_status::ok;
}

exit_status configure_sockets()
{
    set_socket_flags(state.icmp_fd);
    int offset = raw_checksum_offset;
    if (setsockopt(state.icmp_fd, SOL_RAW, IPV6_CHECKSUM, &offset, sizeof offset) != 0) {
        // Pinned: scripts read this text.
        std::perror("setsockopt(RAW_CHECKSUM)");
        return exit_status::checksum_option;
    }
    size_receive_buffer();
    // The kernel's arrival stamp on every message: with several probes in
    // flight a message may be read some time after it came, while a hop line
    // was printed or a name looked up. Without it the time of the read serves.
    int on = 1;
    (void)setsockopt(state.icmp_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    descriptor udp(socket(AF_INET6, SOCK_DGRAM, 0));
    if (!udp.is_open()) {
        // Pinned: scripts read this text.
        std::perror("hopscan: UDP socket");
        return exit_status::udp_socket;
    }
    int sndbuf = settings.data_size;
    if (setsockopt(udp.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf) != 0) {
        // Pinned: scripts read this text.
        std::perror("hopscan: SO_SNDBUF");
        return exit_status::send_buffer;
    }
    set_socket_flags(udp.get());
    state.udp_fd = udp.release();
    return exit_status::ok;
}

// Without -s the system picks the source: connecting a datagram socket
// chooses the route and the local address but sends nothing.
exit_status choose_source(const sockaddr_in6& route_probe)
{
    if (settings.src_addr) {
        state.source_addr = sockaddr_in6{};
        state.source_addr.sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, settings.src_addr, &state.source_addr.sin6_addr) != 1) {
            // Pinned: scripts read this text. With -j standard output
            // holds the JSON document alone.
            print_to(settings.json ? stderr : stdout, "hopscan: unknown addr %s\n",
                     settings.src_addr);
            return exit_status::failure;
        }
        // A link-local source lies on the link of a scoped destination;
        // without a scope the system refuses to bind to it.
        if (IN6_IS_ADDR_LINKLOCAL(&state.source_addr.sin6_addr))
            state.source_addr.sin6_scope_id = route_probe.sin6_scope_id;
        return exit_status::ok;
    }
    descriptor route(socket(AF_INET6, SOCK_DGRAM, 0));
    if (!route.is_open()) {
        // Pinned: scripts read this text.
        std::perror("socket");
        return exit_status::failure;
    }
    if (settings.device_name) {
        auto len = static_cast<socklen_t>(std::strlen(settings.device_name) + 1);
        if (setsockopt(route.get(), SOL_SOCKET, SO_BINDTODEVICE, settings.device_name, len) != 0)
            // Pinned: scripts read this text.
            std::perror("WARNING: interface is ignored");
    }
    sockaddr_in6 peer = route_probe;
    peer.sin6_port = htons(route_probe_port);
    if (connect(route.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        // Pinned: scripts read this text.
        std::perror("connect");
        return exit_status::failure;
    }
    socklen_t len = sizeof state.source_addr;
    if (getsockname(route.get(), reinterpret_cast<sockaddr*>(&state.source_addr), &len) != 0) {
        // Pinned: scripts read this text.
        std::perror("getsockname");
        return exit_status::failure;
    }
    state.source_addr.sin6_port = 0;
    return exit_status::ok;
}

exit_status bind_sockets()
{
    const auto* source = reinterpret_cast<const sockaddr*>(&state.source_addr);
    if (bind(state.udp_fd, source, sizeof state.source_addr) != 0) {
        // Pinned: scripts read this text.
        std::perror("hopscan: bind sending socket");
        return exit_status::failure;
    }
    if (bind(state.icmp_fd, source, sizeof state.source_addr) != 0) {
        // Pinned: scripts read this text.
        std::perror("hopscan: bind icmp6 socket");
        return exit_status::failure;
    }
    sockaddr_in6 bound{};
    socklen_t len = sizeof bound;
    if (getsockname(state.udp_fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        std::perror("hopscan6: getsockname");
        return exit_status::failure;
    }
    state.source_port = ntohs(bound.sin6_port);
    return exit_status::ok;
}

void print_banner()
{
    std::array<char, numeric_buf_size> buf{};
    // Pinned, all three pieces: scripts read the banner.
    std::fputs("hopscan to ", stderr);
    print_visible(stderr, state.target_name.data());
    std::fprintf(stderr, " (%s)", numeric_address(state.target.sin6_addr, buf));
    std::fprintf(stderr, " from %s", numeric_address(state.source_addr.sin6_addr, buf));
    std::fprintf(stderr, ", %d hops max, %d byte packets\n", settings.max_ttl, settings.data_size);
    std::fflush(stderr);
}

}  // namespace hopscan6
