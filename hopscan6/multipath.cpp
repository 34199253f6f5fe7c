// -M: the discovery of every path, and its stopping rule.
//
// For each responder (node) at hop h-1 the full method keeps probing hop h
// with flows known to pass that node until n_k of them have, k being the
// number of next hops it showed; flows are reused from hop h-1, and new ones
// are started (at hop h-1, to see where they go) until enough pass it.
// The hop-wide variant probes hop h as a whole, n_k flows with k the nodes
// seen at h, which suffices where each node spreads its flows evenly and no
// two nodes of one hop share their next hops; it tries a few flows of each
// node for such meshing, and falls back to the full method at a hop that
// shows it or whose spreading cannot be even.
//
// The failure bound holds for the whole trace: the decisions at a hop
// take a part of it that halves with each hop before that holds a
// branching node (split_alpha), so that a node or link behind several of
// them is still missed with a chance of at most the bound.
//
// Everything is decided afresh from the record at each call, lowest hop
// first, so that a flow's next probe goes out as soon as the answer that
// it depends on is in; a hop before that shows a branch later raises the
// count of the hops after it.
#include "multipath.hpp"

#include <algorithm>
#include <cstring>

namespace hopscan6 {

namespace {

// Shares further apart than this cannot come from even spreading.
constexpr double uneven_spread = 1.25;
constexpr int no_node = -1;

// x^n by squaring: the program links the C library alone, not libm.
long double power(long double x, int n)
{
    long double result = 1;
    for (; n > 0; n >>= 1, x *= x)
        if (n & 1)
            result *= x;
    return result;
}

int node_at(route_entry e)
{
    return e >= route_node_base ? e - route_node_base : no_node;
}

route_entry entry_of(int node)
{
    return static_cast<route_entry>(node + route_node_base);
}

int rule_of(multipath_state& mp, int known, int branching)
{
    int k = std::clamp(known, 1, mp_max_rule_hops);
    int j = std::clamp(branching, 0, mp_max_hops);
    for (; mp.rule_rows <= j; ++mp.rule_rows)
        mp.rule[mp.rule_rows].clear();
    if (mp.rule[j][k] == 0)
        mp.rule[j][k] = rule_probes(k, split_alpha(mp.alpha, j));
    return mp.rule[j][k];
}

// Flows of each of the m nodes of one stage that show meshing, were there
// any: each node with two next hops or more taken evenly shows only one
// with a chance of at most 2^(1-phi), all m of them with at most
// (2^(1-phi))^m <= alpha.
int meshing_flows(int parents, double alpha)
{
    int phi = 1;
    while (power(0.5L, (phi - 1) * parents) > static_cast<long double>(alpha))
        ++phi;
    return phi;
}

int find_or_add_node(multipath_state& mp, int hop, const in6_addr& address)
{
    for (int i = 1; i < mp.nodes; ++i)
        if (mp.node[i].hop == hop &&
            std::memcmp(&mp.node[i].address, &address, sizeof address) == 0)
            return i;
    if (mp.nodes == mp_max_nodes)
        return no_node;
    mp_node& n = mp.node[mp.nodes];
    n = mp_node{};
    n.hop = hop;
    n.address = address;
    return mp.nodes++;
}

void add_link(multipath_state& mp, int from, int to)
{
    if (from == no_node || to == no_node)
        return;
    for (int i = 0; i < mp.links; ++i)
        if (mp.link[i].from == from && mp.link[i].to == to)
            return;
    if (mp.links == mp_max_links)
        return;
    mp.link[mp.links++] = mp_link{from, to};
    ++mp.node[from].successors;
    ++mp.node[to].predecessors;
}

// A new flow first probed at `hop`; where the hop before holds one node
// alone, every flow passes it.
int new_flow(multipath_state& mp, int hop, int passes)
{
    int f = ++mp.flows;
    for (int h = 0; h <= mp_max_hops; ++h)
        mp.route[h][f] = route_unprobed;
    mp.route[0][f] = entry_of(0);
    mp.flow[f] = mp_flow{};
    if (passes != no_node)
        mp.flow[f] = mp_flow{hop - 1, passes};
    ++mp.fresh_at[hop];
    return f;
}

int launch(multipath_state& mp, int flow, int hop)
{
    int i = mp.probes++;
    mp_probe& p = mp.probe[i];
    p = mp_probe{};
    p.flow = flow;
    p.hop = hop;
    mp.route[hop][flow] = route_waiting;
    ++mp.waiting;
    return i;
}

bool room_for_flow(const multipath_state& mp, int hop)
{
    return mp.flows < mp_max_flows && mp.fresh_at[hop] < mp_max_fresh_per_hop &&
           mp.probes < mp_max_probes;
}

// What one hop's flows say about the nodes of the hop before (its
// parents) and the lost probes there (the star, a parent of its own).
struct parent_tally {
    int through = 0;    // flows known to pass it
    int probed = 0;     // of those, probed at this hop (out, lost or answered)
    int available = 0;  // of those, not yet probed at this hop
    int flow = 0;       // the first of them
    int landed = 0;     // probes of the hop before that reached it
};

struct hop_scan {
    static constexpr int star = mp_max_nodes;
    mp_table<parent_tally, mp_max_nodes + 1> parent;
    mp_table<bool, mp_max_nodes> star_reached;
    mp_table<int, mp_max_nodes> backfill_flow;      // a flow that could show a node's link
    mp_table<bool, mp_max_nodes> backfill_waiting;  // such a probe is out
    int star_successors = 0;
    int waiting_before = 0;  // probes out at the hop before
    int answered_before = 0;
    int open_before = 0;  // answers at the hop before from nodes whose branch goes on
    int waiting_here = 0;
    bool destination_before = false;  // a branch ended at the hop before

    // Only the entries of the nodes there are: the arrays are long.
    void reset(int nodes)
    {
        for (int i = 0; i < nodes; ++i) {
            parent[i] = parent_tally{};
            star_reached[i] = false;
            backfill_flow[i] = 0;
            backfill_waiting[i] = false;
        }
        parent[star] = parent_tally{};
        star_successors = waiting_before = answered_before = open_before = waiting_here = 0;
        destination_before = false;
    }
};

void tally_hop(const multipath_state& mp, int h, hop_scan& s)
{
    // A probe lost at a hop where the destination answered may have been
    // the destination's own lost answer: its flow goes no further.
    for (int n = 1; n < mp.nodes; ++n)
        s.destination_before =
            s.destination_before || (mp.node[n].hop == h - 1 && mp.node[n].terminal);
    // A flow taken to pass the one node of its hop before is no longer,
    // once that hop shows another.
    int nodes_before = 0;
    for (int n = 1; n < mp.nodes; ++n)
        nodes_before += mp.node[n].hop == h - 1 ? 1 : 0;
    for (int f = 1; f <= mp.flows; ++f) {
        route_entry before = mp.route[h - 1][f];
        route_entry here = mp.route[h][f];
        if (here == route_waiting)
            ++s.waiting_here;
        if (before == route_waiting)
            ++s.waiting_before;
        int p = node_at(before);
        bool assumed =
            before == route_unprobed && mp.flow[f].assumed_hop == h - 1 && nodes_before == 1;
        if (assumed)
            p = mp.flow[f].assumed_node;
        int n = node_at(here);
        if (n != no_node && mp.node[n].predecessors == 0) {
            if (before == route_waiting)
                s.backfill_waiting[n] = true;
            else if (before == route_unprobed && s.backfill_flow[n] == 0)
                s.backfill_flow[n] = f;
        }
        int slot = no_node;
        if (p != no_node) {
            if (!assumed) {
                ++s.answered_before;
                ++s.parent[p].landed;
            }
            // A flow that the destination or a mark ended goes no further.
            if (h == 1 || mp.flow[f].ended_at != h - 1) {
                s.open_before += assumed ? 0 : 1;
                slot = p;
            }
        } else if (before == route_lost && !s.destination_before) {
            slot = hop_scan::star;
        }
        if (slot == no_node)
            continue;
        parent_tally& t = s.parent[slot];
        ++t.through;
        if (here == route_unprobed) {
            if (t.available++ == 0)
                t.flow = f;
        } else {
            ++t.probed;
        }
        if (slot == hop_scan::star && n != no_node && !s.star_reached[n]) {
            s.star_reached[n] = true;
            ++s.star_successors;
        }
    }
}

// Each node's share of the flows at hop h, were every node to spread its
// flows evenly over its next hops.
void spread_shares(multipath_state& mp, int h)
{
    for (int i = 1; i < mp.nodes; ++i)
        if (mp.node[i].hop == h)
            mp.node[i].share = 0;
    for (int i = 0; i < mp.links; ++i) {
        const mp_link& l = mp.link[i];
        if (mp.node[l.to].hop == h)
            mp.node[l.to].share += mp.node[l.from].share / mp.node[l.from].successors;
    }
}

// The hop as the discovery stands: its parents, its nodes, and whether its
// spreading looks as the hop-wide variant needs it.
struct hop_shape {
    int parents = 0;   // nodes of the hop before whose branch goes on
    int finished = 0;  // nodes of the hop before whose branch ends
    int only_parent = no_node;
    int nodes = 0;           // at this hop
    bool branching = false;  // a parent with two next hops or more
    bool meshed = false;
    bool uneven = false;
};

hop_shape shape_of(const multipath_state& mp, int h)
{
    hop_shape shape;
    bool fan_out = false;
    bool fan_in = false;
    double least = 0;
    double most = 0;
    for (int i = 0; i < mp.nodes; ++i) {
        const mp_node& n = mp.node[i];
        if (i == 0 ? h == 1 : n.hop == h - 1) {
            shape.finished += n.terminal ? 1 : 0;
            if (i != 0 && !n.goes_on)
                continue;
            ++shape.parents;
            shape.only_parent = i;
            fan_out = fan_out || n.successors >= 2;
        } else if (i != 0 && n.hop == h) {
            ++shape.nodes;
            fan_in = fan_in || n.predecessors >= 2;
            if (n.predecessors > 0) {
                least = least == 0 ? n.share : std::min(least, n.share);
                most = std::max(most, n.share);
            }
        }
    }
    if (shape.parents != 1)
        shape.only_parent = no_node;
    shape.branching = fan_out;
    shape.meshed = fan_out && fan_in;
    shape.uneven = shape.nodes >= 2 && least > 0 && most / least > uneven_spread;
    return shape;
}

// What a hop still needs: a probe to send now, a new flow, or nothing.
struct hop_need {
    std::optional<int> probe;
    bool unmet = false;         // more probes are needed than there are flows for
    int want_parent = no_node;  // full method: the node the new flows are for
    int shortfall = 0;
};

// `branching`: the hops before h-1 that hold a branching node, which set
// the bound of the decisions at h-1 (split_alpha).
// Whether flows to hop h go on through node p (0: this host, for hop 1),
// a node of the hop before from which a flow went on.
bool sends_through(const multipath_state& mp, int p, int h)
{
    if (p == 0)
        return h == 1;
    return mp.node[p].hop == h - 1 && mp.node[p].goes_on;
}

hop_need full_need(multipath_state& mp, const hop_scan& s, int h, int branching)
{
    hop_need need;
    for (int p = 0; p < mp.nodes; ++p) {
        if (!sends_through(mp, p, h))
            continue;
        const parent_tally& t = s.parent[p];
        int left =
            std::max(rule_of(mp, mp.node[p].successors, branching), mp.least_probes) - t.probed;
        if (left <= 0)
            continue;
        if (t.available > 0) {
            need.probe = launch(mp, t.flow, h);
            return need;
        }
        if (!need.unmet) {
            need.unmet = true;
            need.want_parent = p;
            need.shortfall = left;
        }
    }
    // The flows whose probe was lost at the hop before: no new flow can be
    // steered to an unknown node, so only these serve.
    const parent_tally& star = s.parent[hop_scan::star];
    int target = std::min(std::max(rule_of(mp, s.star_successors, branching), mp.least_probes),
                          star.through);
    if (star.probed < target && star.available > 0)
        need.probe = launch(mp, star.flow, h);
    return need;
}

hop_need hop_wide_need(multipath_state& mp, const hop_scan& s, const hop_shape& shape, int h,
                       int branching)
{
    hop_need need;
    int each = shape.parents >= 2 && shape.nodes >= 2
                   ? meshing_flows(shape.parents, split_alpha(mp.alpha, branching))
                   : 1;
    int probed = s.parent[hop_scan::star].probed;
    int fewest = no_node;
    for (int p = 0; p < mp.nodes; ++p) {
        if (!sends_through(mp, p, h))
            continue;
        const parent_tally& t = s.parent[p];
        probed += t.probed;
        if (t.probed < each) {
            if (t.available > 0) {
                need.probe = launch(mp, t.flow, h);
                return need;
            }
            if (!need.unmet) {
                need.unmet = true;
                need.want_parent = p;
                need.shortfall = each - t.probed;
            }
        }
        if (t.available > 0 && (fewest == no_node || t.probed < s.parent[fewest].probed))
            fewest = p;
    }
    int left = std::max(rule_of(mp, shape.nodes, branching), mp.least_probes) - probed;
    if (left <= 0)
        return need;
    if (fewest != no_node) {
        need.probe = launch(mp, s.parent[fewest].flow, h);
        return need;
    }
    const parent_tally& star = s.parent[hop_scan::star];
    if (star.available > 0) {
        need.probe = launch(mp, star.flow, h);
        return need;
    }
    if (!need.unmet) {
        need.unmet = true;
        need.shortfall = left;
    }
    return need;
}

}  // namespace

// The chance is that of the sum in the header, computed as the chances of
// having seen each number of the next hops after each probe: the sum's
// terms grow far beyond 1 and cancel for many next hops, these chances
// stay between 0 and 1. The miss is the sum of those of seeing fewer than
// all, not 1 less the chance of all, so that it stays exact when it is far
// below the rounding of 1 (the bounds split deep in a trace are).
namespace {

struct seen_chances {
    int next_hops;
    int probes = 0;
    mp_table<long double, mp_max_rule_hops + 2> seen;  // seen[j]: j of them seen

    explicit seen_chances(int k) : next_hops(k) { seen[0] = 1; }
    void add_probe()
    {
        int top = std::min(++probes, next_hops);
        for (int j = top; j >= 1; --j)
            seen[j] = (seen[j] * j + seen[j - 1] * (next_hops - j + 1)) / next_hops;
        seen[0] = 0;
    }
    double miss() const
    {
        long double sum = 0;
        for (int j = 0; j < next_hops; ++j)
            sum += seen[j];
        return static_cast<double>(sum);
    }
};

}  // namespace

double miss_chance(int probes, int next_hops)
{
    if (next_hops < 1 || next_hops > mp_max_rule_hops + 1)
        return 1;
    seen_chances c(next_hops);
    for (int n = 0; n < probes; ++n)
        c.add_probe();
    return c.miss();
}

int rule_probes(int known_next_hops, double alpha)
{
    int k = std::clamp(known_next_hops, 1, mp_max_rule_hops);
    seen_chances c(k + 1);
    // No run sends more probes than mp_max_probes: a bound that asks for
    // more (one that underflows to 0, say) is met there.
    do
        c.add_probe();
    while (c.miss() > alpha && c.probes < mp_max_probes);
    return c.probes;
}

double split_alpha(double alpha, int branching_hops)
{
    return static_cast<double>(static_cast<long double>(alpha) *
                               power(0.5L, std::max(branching_hops, 0) + 1));
}

std::uint16_t flow_port(std::uint16_t base_port, int flow)
{
    // Port 0 cannot be sent to: the ports run 1 .. 65535 from the base on.
    unsigned offset =
        (static_cast<unsigned>(base_port) - 1u + static_cast<unsigned>(flow - 1)) % 65535u;
    return static_cast<std::uint16_t>(offset + 1u);
}

std::uint32_t flow_label(int flow, std::uint16_t run)
{
    // The low 12 bits number the flow, the high 8 the run (1 .. 255, so
    // that no label is 0, which asks the system for one of its own):
    // another run tries other labels, as it tries other source ports.
    constexpr unsigned flow_bits = 12;
    static_assert(mp_max_flows <= 1 << flow_bits, "a label per flow");
    unsigned high = static_cast<unsigned>(run) % 255u + 1u;
    return (high << flow_bits) | (static_cast<unsigned>(flow - 1) & ((1u << flow_bits) - 1u));
}

void start_discovery(multipath_state& mp, multipath_method method, double alpha, int max_hop,
                     int least_probes)
{
    mp.method = method;
    mp.alpha = alpha;
    mp.max_hop = std::clamp(max_hop, 1, mp_max_hops);
    mp.least_probes = least_probes;
    mp.stop_hop = mp_max_hops + 1;
    mp.flows = 0;
    mp.nodes = 1;
    mp.node[0] = mp_node{};
    mp.node[0].share = 1;
    mp.links = 0;
    mp.probes = 0;
    mp.waiting = 0;
    mp.full_at.clear();
    mp.fresh_at.clear();
    mp.rule_rows = 0;
}

std::optional<int> next_probe(multipath_state& mp)
{
    if (mp.probes >= mp_max_probes)
        return std::nullopt;
    // Whether the hop before has all the probes it needs answered, and the
    // node every flow passes there, if it holds one node alone.
    bool settled_before = true;
    int passes_before = no_node;
    int branching = 0;  // hops before h-1 that hold a branching node
    int last = std::min(mp.max_hop, mp.stop_hop - 1);
    for (int h = 1; h <= last; ++h) {
        static hop_scan s;  // large: kept off the stack
        s.reset(mp.nodes);
        tally_hop(mp, h, s);
        // Lost probes go on only from a hop that has all its answers: one
        // of those to come may be the destination's.
        if (!settled_before)
            s.parent[hop_scan::star] = parent_tally{};
        spread_shares(mp, h);
        hop_shape shape = shape_of(mp, h);
        const parent_tally& star = s.parent[hop_scan::star];
        if (shape.parents == 0 && star.through == 0)
            return std::nullopt;  // every branch has ended
        int passes =
            h == 1 ? 0
            : settled_before && shape.parents == 1 && shape.finished == 0 && star.through == 0
                ? shape.only_parent
                : no_node;

        // A node whose link from the hop before is unknown: one of its flows
        // probed there shows it.
        if (h >= 2) {
            for (int n = 1; n < mp.nodes; ++n)
                if (mp.node[n].hop == h && mp.node[n].predecessors == 0 && !s.backfill_waiting[n] &&
                    s.backfill_flow[n] != 0)
                    return launch(mp, s.backfill_flow[n], h - 1);
        }

        bool full = mp.method == multipath_method::full || mp.full_at[h];
        if (!full && (shape.meshed || shape.uneven)) {
            mp.full_at[h] = true;
            full = true;
        }
        hop_need need =
            full ? full_need(mp, s, h, branching) : hop_wide_need(mp, s, shape, h, branching);
        if (need.probe)
            return need.probe;
        if (need.unmet) {
            // Straight at this hop where every flow passes the one node of
            // the hop before; else started at that hop, as many as the probes
            // out there will not bring in by themselves.
            // A hop before that shows one node so far may well hold it alone:
            // its answers are awaited before new flows are started there.
            bool may_be_alone = shape.parents + shape.finished <= 1 && star.through == 0;
            if (passes != no_node) {
                if (room_for_flow(mp, h))
                    return launch(mp, new_flow(mp, h, passes), h);
            } else if (h >= 2 && !may_be_alone && room_for_flow(mp, h - 1)) {
                double share = 1;
                if (s.answered_before > 0) {
                    int hits = need.want_parent != no_node ? s.parent[need.want_parent].landed
                                                           : s.open_before;
                    share = static_cast<double>(std::max(hits, 1)) / s.answered_before;
                }
                if (need.shortfall > s.waiting_before * share)
                    return launch(mp, new_flow(mp, h - 1, passes_before), h - 1);
            }
        }
        settled_before = !need.unmet && s.waiting_here == 0;
        passes_before = passes;
        branching += shape.branching ? 1 : 0;
    }
    return std::nullopt;
}

void answer_probe(multipath_state& mp, int index, const in6_addr& responder, verdict v)
{
    mp_probe& p = mp.probe[index];
    if (p.phase != probe_phase::waiting)
        return;
    p.phase = probe_phase::answered;
    p.verdict = v;
    --mp.waiting;
    int n = find_or_add_node(mp, p.hop, responder);
    if (n == no_node) {
        // No room for another node: the probe counts as lost.
        p.phase = probe_phase::lost;
        mp.route[p.hop][p.flow] = route_lost;
        return;
    }
    p.node = n;
    mp_node& node = mp.node[n];
    bool ends = false;
    switch (v) {
    case verdict::port_unreachable:
    case verdict::echo_reply:
        node.reached = true;
        ends = true;
        break;
    case verdict::no_route:
    case verdict::prohibited:
    case verdict::address_unreachable:
        ends = true;
        break;
    default:
        break;
    }
    mp_flow& flow = mp.flow[p.flow];
    if (ends && (flow.ended_at == 0 || flow.ended_at > p.hop))
        flow.ended_at = p.hop;
    node.terminal = node.terminal || ends;
    node.goes_on = node.goes_on || !ends;
    // A flow's links end where its branch did: a flow that reached the
    // destination is answered by it at every later hop too.
    mp.route[p.hop][p.flow] = entry_of(n);
    if (flow.ended_at == 0 || flow.ended_at >= p.hop) {
        add_link(mp, node_at(mp.route[p.hop - 1][p.flow]), n);
        if (!ends && p.hop < mp_max_hops)
            add_link(mp, n, node_at(mp.route[p.hop + 1][p.flow]));
    }
}

void lose_probe(multipath_state& mp, int index)
{
    mp_probe& p = mp.probe[index];
    if (p.phase != probe_phase::waiting)
        return;
    p.phase = probe_phase::lost;
    --mp.waiting;
    mp.route[p.hop][p.flow] = route_lost;
}

void stop_at_hop(multipath_state& mp, int hop)
{
    mp.stop_hop = std::min(mp.stop_hop, hop);
}

int node_of(const multipath_state& mp, int flow, int hop)
{
    return node_at(mp.route[hop][flow]);
}

}  // namespace hopscan6
