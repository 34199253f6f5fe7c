// -M: every path to the destination. Which probe goes out next, what an
// answer teaches, and the stopping rule that says when a responder's next
// hops are all found (the multipath detection algorithm of Augustin,
// Friedman and Teixeira, with the hop-wide probing of Vermeulen et al.'s
// MDA-Lite where the paths allow it).
//
// A flow is what routers hash: each has its own destination port and flow
// label. The discovery is a record of flows, responders (nodes), links and
// probes; next_probe() picks the probe that the answers so far call for,
// and answer_probe() / lose_probe() feed the outcome back. It knows nothing
// of sockets, so that the tests can run it against a made-up network.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>

#include "settings.hpp"
#include "state.hpp"
#include "verdict.hpp"

namespace hopscan6 {

// One past the largest hop limit IPv6 has: a -m beyond it ends the run at
// the refused hop limit, as it does a trace of one path.
inline constexpr int mp_max_hops = 256;
inline constexpr int mp_max_flows = 4096;
inline constexpr int mp_max_nodes = 1024;  // node 0 is this host
inline constexpr int mp_max_links = 2048;
inline constexpr int mp_max_probes = 16384;
// New flows started at one hop to reach a responder there that few flows
// pass: beyond this, it is given up.
inline constexpr int mp_max_fresh_per_hop = 1024;
inline constexpr int mp_max_rule_hops = 255;  // n_k is kept for k up to this

// A fixed table indexed by the discovery's int counts and numbers.
template <typename T, std::size_t N>
struct mp_table {
    std::array<T, N> item{};

    T& operator[](int i) { return item[static_cast<std::size_t>(i)]; }
    const T& operator[](int i) const { return item[static_cast<std::size_t>(i)]; }
    void clear() { item.fill(T{}); }
};

// The chance that `probes` probes over `next_hops` equally likely next
// hops reach only some of them: P(n, K) = sum over i = 1 .. K of
// (-1)^(i+1) C(K, i) (1 - i/K)^n. K is at most mp_max_rule_hops + 1.
double miss_chance(int probes, int next_hops);
// n_k: the least number of probes through a responder with k next hops
// known that reveal a (k+1)-th with a chance of missing it of at most alpha.
int rule_probes(int known_next_hops, double alpha);
// The bound of each stopping decision at a hop whose hops before hold
// `branching_hops` with a responder of more than one next hop found:
// alpha 2^-(branching_hops + 1). A responder or link is missed only where
// a responder on its way with several next hops stops early; those are at
// distinct hops, so their bounds along any path sum to less than alpha
// (Veitch, Augustin, Teixeira and Friedman's failure control over the
// whole trace).
double split_alpha(double alpha, int branching_hops);

// Where a flow stands at a hop: not probed there, a probe out, the probe
// lost, or the node it reached (node_base + index).
using route_entry = std::uint16_t;
inline constexpr route_entry route_unprobed = 0;
inline constexpr route_entry route_waiting = 1;
inline constexpr route_entry route_lost = 2;
inline constexpr route_entry route_node_base = 3;

struct mp_node {
    int hop = 0;
    in6_addr address{};
    bool terminal = false;  // a flow's branch ended here: the destination, or a mark
    bool goes_on = false;   // a flow went on from here (Time Exceeded, or no mark)
    bool reached = false;   // the destination answered from it
    int predecessors = 0;   // links into it from the hop before
    int successors = 0;     // links out of it to the hop after
    double share = 0;       // the part of all flows that pass it, were spreading even
};

struct mp_link {
    int from = 0;  // node indices
    int to = 0;
};

// A flow started at a hop whose hop before holds one node alone is taken
// to pass that node, for counting its probes; its links are only what
// its probes showed.
struct mp_flow {
    int assumed_hop = -1;
    int assumed_node = -1;
    int ended_at = 0;  // the hop where the destination or a mark ended it, 0 if none
};

struct mp_probe {
    int flow = 0;
    int hop = 0;
    probe_phase phase = probe_phase::waiting;
    hopscan6::verdict verdict = hopscan6::verdict::none;
    int node = -1;  // the responder, once answered
    timespec deadline{};
    timeval sent{};
    timeval received{};
    send_report sending{};
};

struct multipath_state {
    multipath_method method = multipath_method::lite;
    double alpha = default_alpha;  // for the whole trace
    int max_hop = default_max_ttl;
    int least_probes = 1;            // -q
    int stop_hop = mp_max_hops + 1;  // no probe at this hop or beyond: its limit was refused
    int flows = 0;                   // flows 1 .. flows are made
    int nodes = 1;
    int links = 0;
    int probes = 0;
    int waiting = 0;
    // route[h][f]: where flow f stands at hop h; hop 0 is this host. By hop
    // first: the discovery reads every flow of one hop at a time.
    mp_table<mp_table<route_entry, mp_max_flows + 1>, mp_max_hops + 1> route;
    mp_table<mp_flow, mp_max_flows + 1> flow;
    mp_table<mp_node, mp_max_nodes> node;
    mp_table<mp_link, mp_max_links> link;
    mp_table<mp_probe, mp_max_probes> probe;
    mp_table<bool, mp_max_hops + 2> full_at;  // hop-wide probing given up at this hop
    mp_table<int, mp_max_hops + 2> fresh_at;  // flows started at this hop
    // n_k once computed, by the branching hops before and k; rows from
    // rule_rows on are cleared when first used.
    mp_table<mp_table<int, mp_max_rule_hops + 1>, mp_max_hops + 1> rule;
    int rule_rows = 0;
};

void start_discovery(multipath_state& mp, multipath_method method, double alpha, int max_hop,
                     int least_probes);
// The probe the discovery calls for now, recorded as waiting (its index in
// mp.probe); nothing when none is due until an answer comes or when all is
// found.
std::optional<int> next_probe(multipath_state& mp);
void answer_probe(multipath_state& mp, int index, const in6_addr& responder, verdict v);
void lose_probe(multipath_state& mp, int index);
// A refused hop limit: nothing more at that hop or beyond.
void stop_at_hop(multipath_state& mp, int hop);
// The node at the hop that flow f reached, or -1.
int node_of(const multipath_state& mp, int flow, int hop);
// The destination port and flow label of flow f, from the base port and
// from a number of the run's own (its source port).
std::uint16_t flow_port(std::uint16_t base_port, int flow);
std::uint32_t flow_label(int flow, std::uint16_t run);

}  // namespace hopscan6
