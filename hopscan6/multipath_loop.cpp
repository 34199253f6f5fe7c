// -M's loop. Up to max_in_flight probes are out at once, each waiting
// wait_secs from its own sending; whenever one settles, the discovery is
// asked again what to send, so a flow's next probe leaves as soon as the
// answer it depends on is in. An ordinary user's Echo Requests keep the
// pace of the plain trace. Each responder's name is asked for, aside
// (names.cpp), as soon as it is found, and the report waits only for the
// lookups still running when the discovery is over.
#include "multipath_loop.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "multipath_report.hpp"
#include "names.hpp"
#include "probe.hpp"
#include "reply.hpp"
#include "settings.hpp"
#include "state.hpp"

namespace hopscan6 {

multipath_state discovery;

namespace {

mp_names found_names;

// Where each node's name stands: nodes below `asked` have had a lookup
// asked for; those `out` are still to be taken from it.
struct name_lookups {
    mp_table<int, mp_max_nodes> lookup;
    mp_table<bool, mp_max_nodes> out;
    int asked = 1;  // node 0 is this host
    int outstanding = 0;
};
name_lookups lookups;

// The names that are known, taken, and their lookups let go: the lookups'
// slots are fewer than the nodes a discovery may find.
void take_known_names()
{
    for (int n = 1; n < lookups.asked && lookups.outstanding > 0; ++n) {
        if (!lookups.out[n])
            continue;
        const char* name = known_name(lookups.lookup[n]);
        if (!name)
            continue;
        std::strncpy(found_names.name[n].data(), name, name_buf_size - 1);
        drop_name(lookups.lookup[n]);
        lookups.out[n] = false;
        --lookups.outstanding;
    }
}

// A lookup for every node found since the last call, while slots last.
void ask_new_names()
{
    while (lookups.asked < discovery.nodes) {
        int n = lookups.asked;
        int id = ask_name(discovery.node[n].hop, discovery.node[n].address);
        if (id == no_lookup)
            return;  // every slot is busy: asked again once one is free
        lookups.lookup[n] = id;
        lookups.out[n] = true;
        ++lookups.outstanding;
        ++lookups.asked;
    }
}

void follow_names()
{
    if (settings.numeric_only)
        return;
    take_known_names();
    ask_new_names();
}

// Every node's name, waiting for the lookups still running.
void settle_names()
{
    if (settings.numeric_only)
        return;
    for (;;) {
        // Cleared before the names are read: a lookup that ends after the
        // reading wakes the wait below.
        clear_name_wakeups();
        follow_names();
        if (lookups.outstanding == 0 && lookups.asked == discovery.nodes)
            return;
        int fd = name_wakeup_fd();
        if (fd < 0 || !names_pending()) {
            // Nothing that could end the wait: the rest looked up here.
            for (int n = lookups.asked; n < discovery.nodes; ++n)
                look_up_name(discovery.node[n].address, found_names.name[n]);
            lookups.asked = discovery.nodes;
            continue;
        }
        pollfd woken{fd, POLLIN, 0};
        (void)poll(&woken, 1, -1);
    }
}

// IPV6_FLOWINFO_SEND of <linux/in6.h>, whose other names clash with
// <netinet/in.h>: the flow label of a send's destination goes on the wire.
constexpr int ipv6_flowinfo_send = 33;

bool is_awaited(std::uint32_t seq)
{
    return seq >= 1 && seq <= static_cast<std::uint32_t>(discovery.probes) &&
           discovery.probe[static_cast<int>(seq - 1)].phase == probe_phase::waiting;
}

// Probe numbers are the discovery's probe indices from 1.
void send_probe(int index)
{
    mp_probe& p = discovery.probe[index];
    sockaddr_in6 to = state.target;
    if (settings.method == probe_method::udp)
        to.sin6_port = htons(flow_port(settings.port, p.flow));
    to.sin6_flowinfo = htonl(flow_label(p.flow, state.source_port));
    p.sending = emit_probe(static_cast<std::uint32_t>(index + 1), p.hop, to);
    p.deadline = monotonic_now();
    note_probe_sent(p.deadline);
    p.deadline.tv_sec += settings.wait_secs;
    if (p.sending.hop_limit_refused) {
        stop_at_hop(discovery, p.hop);
        lose_probe(discovery, index);
    }
}

// The probes out, by index; settled ones are dropped as they are seen.
struct out_probes {
    mp_table<int, max_in_flight_limit> index;
    int count = 0;

    void add(int i) { index[count++] = i; }
    void drop_settled()
    {
        int kept = 0;
        for (int i = 0; i < count; ++i)
            if (discovery.probe[index[i]].phase == probe_phase::waiting)
                index[kept++] = index[i];
        count = kept;
    }
};

void expire(const out_probes& out, const timespec& now)
{
    for (int i = 0; i < out.count; ++i) {
        int k = out.index[i];
        if (discovery.probe[k].phase == probe_phase::waiting &&
            is_past(discovery.probe[k].deadline, now))
            lose_probe(discovery, k);
    }
}

// One wait, up to the first deadline of the probes out or the time the
// pace lets the next probe out (`send_at`), and what the message that came
// means; as in the plain loop, a message also tells the time, so a stream
// of them holds no probe beyond its wait.
void take_reply(out_probes& out, const std::optional<timespec>& send_at)
{
    int next = -1;
    for (int i = 0; i < out.count; ++i) {
        int k = out.index[i];
        if (next < 0 || is_past(discovery.probe[k].deadline, discovery.probe[next].deadline))
            next = k;
    }
    if (next < 0 && !send_at)
        return;
    bool for_probe = next >= 0 && !(send_at && is_past(*send_at, discovery.probe[next].deadline));
    const timespec& until = for_probe ? discovery.probe[next].deadline : *send_at;
    sockaddr_in6 sender{};
    reply_arrival arrival;
    int n = await_reply(state.icmp_fd, sender, until, arrival);
    if (n == 0) {
        // The pace ends a wait early and loses no probe.
        if (for_probe)
            lose_probe(discovery, next);
        expire(out, monotonic_now());
        out.drop_settled();
        return;
    }
    expire(out, arrival.monotonic);
    if (n > 0) {
        auto msg =
            std::span<const std::uint8_t>(state.reply_buf.data(), static_cast<std::size_t>(n));
        std::uint32_t seq = 0;
        timeval sent{};
        verdict v = match_reply(msg, is_awaited, seq, sent);
        if (v != verdict::none) {
            mp_probe& p = discovery.probe[static_cast<int>(seq - 1)];
            p.sent = sent;
            p.received = arrival.received;
            answer_probe(discovery, static_cast<int>(seq - 1), sender.sin6_addr, v);
        }
    }
    out.drop_settled();
}

}  // namespace

exit_status run_multipath()
{
    start_discovery(discovery, settings.multipath, settings.alpha, settings.max_ttl,
                    settings.nprobes);
    // Each flow's label must reach the wire as given; a system that refuses
    // sends the kernel's own label, and only the ports tell flows apart.
    int on = 1;
    (void)setsockopt(state.udp_fd, IPPROTO_IPV6, ipv6_flowinfo_send, &on, sizeof on);
    (void)setsockopt(state.icmp_fd, IPPROTO_IPV6, ipv6_flowinfo_send, &on, sizeof on);
    int window = std::min(settings.max_in_flight, state.in_flight_room);
    out_probes out;
    for (;;) {
        // Asked before a probe is taken from the discovery, which records
        // it as out: one held back by the pace would be lost at its wait.
        std::optional<timespec> send_at;
        while (out.count < window && !(send_at = next_send_time(monotonic_now()))) {
            std::optional<int> i = next_probe(discovery);
            if (!i)
                break;
            send_probe(*i);
            if (discovery.probe[*i].phase == probe_phase::waiting)
                out.add(*i);
        }
        if (out.count == 0 && !send_at)
            break;
        take_reply(out, send_at);
        follow_names();
    }
    settle_names();
    return report_multipath(discovery, settings.numeric_only ? nullptr : &found_names);
}

}  // namespace hopscan6
