#include "service_loop.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "call_datagram.hpp"
#include "dispatch.hpp"
#include "params_file.hpp"

namespace disklessd {

namespace {

volatile std::sig_atomic_t stop_asked = 0;

extern "C" void note_stop(int)
{
    stop_asked = 1;
}

// Each ends the daemon through the one clean stop: the signals a service
// manager, a user or a script sends to end a process.
constexpr int stop_signals[] = {SIGTERM, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

// The mask in force while waiting: the held stop signals get through there
// and only there, so a stop never lands in the middle of a call.
sigset_t waiting_mask;

// Room for the address the call was sent to (IP_PKTINFO).
constexpr std::size_t control_size = CMSG_SPACE(sizeof(in_pktinfo));

// The reply leaves from the address the call came to (the kernel's choice
// for it, also for a broadcast call), on the interface routing picks.
const in_pktinfo* arrival(msghdr& message)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            auto* info = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c));
            info->ipi_ifindex = 0;
            return info;
        }
    }
    return nullptr;
}

}  // namespace

void hold_stop_signals()
{
    // The file is read at every request: there is nothing to reload, and a
    // terminal that hangs up is not the daemon's end.
    std::signal(SIGHUP, SIG_IGN);
    // A trace to a pipe whose reader has gone loses the trace, nothing more.
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = note_stop;
    sigemptyset(&action.sa_mask);
    sigset_t held;
    sigemptyset(&held);
    for (int stop : stop_signals) {
        sigaction(stop, &action, nullptr);
        sigaddset(&held, stop);
    }
    sigprocmask(SIG_BLOCK, &held, &waiting_mask);
    for (int stop : stop_signals) {
        sigdelset(&waiting_mask, stop);
    }
}

loop_end serve_requests(int fd)
{
    int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);

    std::array<char, datagram_size> datagram{};
    std::array<char, datagram_size> reply{};
    alignas(cmsghdr) std::array<char, control_size> control{};
    for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        int ready = ppoll(&waiting, 1, nullptr, &waiting_mask);
        if (stop_asked != 0) {
            return loop_end::stop_signal;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return loop_end::socket_error;
        }

        sockaddr_storage from{};
        iovec part{datagram.data(), datagram.size()};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        ssize_t received = recvmsg(fd, &message, MSG_DONTWAIT);
        // Nothing there after all, or an error queued by an earlier reply
        // (a client that went away): wait for the next datagram.
        if (received < 0) {
            continue;
        }
        // Of a datagram longer than the buffer, its first datagram_size
        // bytes are the call, as with the RPC library's own transport: no
        // call of ours reaches that far, so what decodes is all there.
        std::size_t length = answer_datagram(
            std::span<const char>(datagram.data(), static_cast<std::size_t>(received)), reply);
        if (params_file_lost()) {
            return loop_end::file_lost;
        }
        if (arguments_not_freed()) {
            return loop_end::arguments_not_freed;
        }
        if (length == 0) {
            continue;
        }

        part = {reply.data(), length};
        const in_pktinfo* to = (message.msg_flags & MSG_CTRUNC) == 0 ? arrival(message) : nullptr;
        alignas(cmsghdr) std::array<char, control_size> reply_control{};
        if (to != nullptr) {
            message.msg_control = reply_control.data();
            message.msg_controllen = reply_control.size();
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            std::memcpy(CMSG_DATA(c), to, sizeof *to);
        } else {
            message.msg_control = nullptr;
            message.msg_controllen = 0;
        }
        message.msg_flags = 0;
        // A reply that cannot go out is lost like any datagram; the client
        // asks again.
        sendmsg(fd, &message, 0);
    }
}

}  // namespace disklessd
