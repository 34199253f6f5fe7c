#include "service_loop.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <time.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <span>
#include <vector>

#include "aside_lookups.hpp"
#include "call_datagram.hpp"
#include "dispatch.hpp"
#include "params_file.hpp"
#include "reply_cache.hpp"
#include "resolver_cache.hpp"
#include "trace.hpp"

namespace disklessd {

namespace {

volatile std::sig_atomic_t stop_asked = 0;
volatile std::sig_atomic_t forget_asked = 0;

extern "C" void note_stop(int)
{
    stop_asked = 1;
}

extern "C" void note_forget(int)
{
    forget_asked = 1;
}

// Each ends the daemon through the one clean stop: the signals a service
// manager, a user or a script sends to end a process.
constexpr int stop_signals[] = {SIGTERM, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

// The mask in force while waiting: the held signals get through there and
// only there, so a stop never lands in the middle of a call.
sigset_t waiting_mask;

// How long a client's next call waits behind its call handed aside.
constexpr std::chrono::milliseconds aside_grace{100};

// Room for the address the call was sent to (IP_PKTINFO).
constexpr std::size_t control_size = CMSG_SPACE(sizeof(in_pktinfo));

// The reply leaves from the address the call came to (the kernel's choice
// for it, also for a broadcast call), on the interface routing picks.
bool arrival(msghdr& message, in_pktinfo& info)
{
    if ((message.msg_flags & MSG_CTRUNC) != 0) {
        return false;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            info.ipi_ifindex = 0;
            return true;
        }
    }
    return false;
}

// A reply that cannot go out is lost like any datagram; the client asks
// again.
void send_reply(int fd, std::span<const char> reply, const sockaddr_storage& to,
                socklen_t to_length, const in_pktinfo* from)
{
    iovec part{const_cast<char*>(reply.data()), reply.size()};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_storage*>(&to);
    message.msg_namelen = to_length;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) std::array<char, control_size> control{};
    if (from != nullptr) {
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        std::memcpy(CMSG_DATA(c), from, sizeof *from);
    }
    sendmsg(fd, &message, 0);
}

// A call handed aside that its client's next call waits behind, until.
struct recent_call {
    sockaddr_storage sender{};
    socklen_t sender_length = 0;
    std::uint64_t ticket = 0;
    std::chrono::steady_clock::time_point until;
};

// The loop's own state, between datagrams.
struct loop_state {
    int fd = -1;
    reply_cache replies;
    std::array<char, datagram_size> datagram{};
    std::array<char, datagram_size> reply{};
    std::vector<char> kept_reply;
    std::size_t in_flight = 0;        // calls handed aside, not yet answered
    std::vector<recent_call> recent;  // handed aside a moment ago, not yet answered
};

bool must_end(loop_end& why)
{
    if (params_file_lost()) {
        why = loop_end::file_lost;
        return true;
    }
    if (arguments_not_freed()) {
        why = loop_end::arguments_not_freed;
        return true;
    }
    return false;
}

// Sends what the workers have answered, each to its own client, unless
// the client has long given up.
void send_answered(loop_state& loop)
{
    auto now = reply_cache::clock::now();
    for (aside_call& call : take_answered()) {
        --loop.in_flight;
        std::erase_if(loop.recent,
                      [&call](const recent_call& r) { return r.ticket == call.ticket; });
        if (now - call.received > client_patience) {
            loop.replies.forget(call.sender, call.sender_length, call.datagram);
            continue;
        }
        loop.replies.keep_answer(call.sender, call.sender_length, call.datagram, call.reply, now);
        if (!call.reply.empty()) {
            send_reply(loop.fd, call.reply, call.sender, call.sender_length,
                       call.has_arrival ? &call.arrival : nullptr);
        }
    }
}

// A client's next call waits behind its call handed aside for a moment:
// with a resolver that answers at once (its files, a name server near
// by), a client's calls are still answered in the order it sent them.
// Other clients' calls do not wait. A signal ends the wait, to be taken
// by the loop.
void wait_behind(loop_state& loop, const sockaddr_storage& sender, socklen_t sender_length)
{
    if (loop.recent.empty()) {
        return;
    }
    auto waiting_for = [&] {
        auto now = std::chrono::steady_clock::now();
        std::erase_if(loop.recent, [now](const recent_call& r) { return r.until <= now; });
        return std::find_if(loop.recent.begin(), loop.recent.end(), [&](const recent_call& r) {
            return r.sender_length == sender_length &&
                   std::memcmp(&r.sender, &sender, sender_length) == 0;
        });
    };
    for (auto call = waiting_for(); call != loop.recent.end(); call = waiting_for()) {
        auto left = call->until - std::chrono::steady_clock::now();
        auto ns = std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
        timespec wait{static_cast<time_t>(ns / 1'000'000'000),
                      static_cast<long>(ns % 1'000'000'000)};
        pollfd answered{answered_descriptor(), POLLIN, 0};
        int ready = ppoll(&answered, 1, &wait, &waiting_mask);
        if (stop_asked != 0 || forget_asked != 0 || (ready < 0 && errno != EINTR)) {
            return;
        }
        if (ready > 0) {
            send_answered(loop);
        }
        if (params_file_lost() || arguments_not_freed()) {
            return;
        }
    }
}

// A stop finishes the calls at hand: those still aside are waited for and
// answered, up to their clients' patience. Signals stay held meanwhile.
void finish_aside(loop_state& loop)
{
    auto deadline = std::chrono::steady_clock::now() + client_patience;
    while (loop.in_flight > 0 && !params_file_lost() && !arguments_not_freed()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return;
        }
        pollfd answered{answered_descriptor(), POLLIN, 0};
        if (poll(&answered, 1, static_cast<int>(left.count())) > 0) {
            send_answered(loop);
        }
    }
}

// Answers a call from the file and what the resolver cache holds, or
// hands it aside when that needs the resolver.
void serve_call(loop_state& loop, std::span<const char> call, const sockaddr_storage& from,
                socklen_t from_length, const in_pktinfo* to)
{
    wait_behind(loop, from, from_length);
    // Most calls are new, and most are answered at once: the clock is read
    // only where a kept reply or a call handed aside needs it.
    auto now = loop.replies.empty() ? reply_cache::clock::time_point{} : reply_cache::clock::now();
    switch (loop.replies.look_up(from, from_length, call, loop.kept_reply, now)) {
    case repeat_status::being_served:
        return;
    case repeat_status::answered:
        send_reply(loop.fd, loop.kept_reply, from, from_length, to);
        return;
    case repeat_status::new_call:
        break;
    }

    std::size_t length = 0;
    bool deferred = false;
    {
        // The attempt's trace is written only when it counts; a call
        // answered aside traces there.
        held_trace lines;
        cache_only_attempt attempt;
        length = answer_datagram(call, loop.reply);
        deferred = attempt.deferred();
        if (!deferred) {
            lines.release();
        }
    }
    if (params_file_lost() || arguments_not_freed()) {
        return;
    }
    // Answered at once: a repeat is answered at once again, the same way,
    // and the flood of calls answered so costs no memory.
    if (!deferred) {
        if (length > 0) {
            send_reply(loop.fd, std::span<const char>(loop.reply.data(), length), from, from_length,
                       to);
        }
        return;
    }

    aside_call waiting;
    waiting.datagram.assign(call.begin(), call.end());
    waiting.sender = from;
    waiting.sender_length = from_length;
    waiting.has_arrival = to != nullptr;
    if (to != nullptr) {
        waiting.arrival = *to;
    }
    now = reply_cache::clock::now();
    waiting.received = now;
    std::uint64_t ticket = 0;
    switch (hand_aside(std::move(waiting), ticket)) {
    case handed::aside:
        ++loop.in_flight;
        loop.replies.mark_being_served(from, from_length, call);
        loop.recent.push_back({from, from_length, ticket, now + aside_grace});
        return;
    case handed::too_many:
        return;  // dropped: the client asks again
    case handed::no_worker:
        break;
    }
    // No worker could be started: answered here, the resolver waited for.
    length = answer_datagram(call, loop.reply);
    if (params_file_lost() || arguments_not_freed()) {
        return;
    }
    if (length > 0) {
        send_reply(loop.fd, std::span<const char>(loop.reply.data(), length), from, from_length,
                   to);
    }
}

}  // namespace

void hold_stop_signals()
{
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
    // A hang-up comes only from an administrator (the daemon leads its own
    // session): it empties the resolver cache, taken like a stop.
    action.sa_handler = note_forget;
    sigaction(SIGHUP, &action, nullptr);
    sigaddset(&held, SIGHUP);
    sigprocmask(SIG_BLOCK, &held, &waiting_mask);
    for (int stop : stop_signals) {
        sigdelset(&waiting_mask, stop);
    }
    sigdelset(&waiting_mask, SIGHUP);
}

loop_end serve_requests(int fd)
{
    int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);

    loop_state loop;
    loop.fd = fd;
    alignas(cmsghdr) std::array<char, control_size> control{};
    for (;;) {
        // Also a signal taken while a call was waited for.
        if (stop_asked != 0) {
            finish_aside(loop);
            return loop_end::stop_signal;
        }
        if (forget_asked != 0) {
            forget_asked = 0;
            forget_resolver_answers();
        }
        std::array<pollfd, 2> waiting{{{fd, POLLIN, 0}, {answered_descriptor(), POLLIN, 0}}};
        // With no call aside there is no answer to wait for.
        nfds_t count = loop.in_flight > 0 ? 2 : 1;
        int ready = ppoll(waiting.data(), count, nullptr, &waiting_mask);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return loop_end::socket_error;
        }
        loop_end why{};
        if (count == 2 && (waiting[1].revents & POLLIN) != 0) {
            send_answered(loop);
            if (must_end(why)) {
                return why;
            }
        }
        if ((waiting[0].revents & (POLLIN | POLLERR)) == 0) {
            continue;
        }

        sockaddr_storage from{};
        iovec part{loop.datagram.data(), loop.datagram.size()};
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
        in_pktinfo to{};
        bool known_arrival = arrival(message, to);
        serve_call(loop,
                   std::span<const char>(loop.datagram.data(), static_cast<std::size_t>(received)),
                   from, message.msg_namelen, known_arrival ? &to : nullptr);
        if (must_end(why)) {
            return why;
        }
    }
}

}  // namespace disklessd
