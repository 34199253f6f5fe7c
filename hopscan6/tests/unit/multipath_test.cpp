// The discovery against made-up networks: routers that hash each flow onto
// one of their next hops, answers that come back in any order, and the
// stopping rule's own numbers.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "multipath.hpp"

using namespace hopscan6;

namespace {

// n_1 .. n_8 at 0.05 and n_1 .. n_4 at 0.01.
TEST(Hopscan6StoppingRule, KnownValues)
{
    const std::vector<int> at5 = {6, 11, 16, 21, 27, 33, 38, 44};
    const std::vector<int> at1 = {8, 15, 21, 28};
    for (int k = 1; k <= 8; ++k)
        EXPECT_EQ(rule_probes(k, 0.05), at5[static_cast<std::size_t>(k - 1)]) << "k=" << k;
    for (int k = 1; k <= 4; ++k)
        EXPECT_EQ(rule_probes(k, 0.01), at1[static_cast<std::size_t>(k - 1)]) << "k=" << k;
    // No next hop known yet is taken as one: every node has one.
    EXPECT_EQ(rule_probes(0, 0.05), 6);
}

TEST(Hopscan6StoppingRule, LeastNumberThatMeetsTheBound)
{
    for (double alpha : {0.01, 0.05, 0.1, 0.3}) {
        for (int k = 1; k <= 64; k += 7) {
            int n = rule_probes(k, alpha);
            EXPECT_LE(miss_chance(n, k + 1), alpha) << k;
            EXPECT_GT(miss_chance(n - 1, k + 1), alpha) << k;
        }
    }
    // Two equally likely next hops: all n probes on one of them.
    EXPECT_DOUBLE_EQ(miss_chance(5, 2), 2.0 / 32);
    EXPECT_DOUBLE_EQ(miss_chance(1, 1), 0.0);
    EXPECT_DOUBLE_EQ(miss_chance(2, 3), 1.0);
}

// The bound of a hop's decisions halves with each branching hop before it,
// so that the bounds of any path's decisions sum to less than the whole's.
TEST(Hopscan6StoppingRule, BoundSplitOverTheTrace)
{
    EXPECT_DOUBLE_EQ(split_alpha(0.05, 0), 0.025);
    EXPECT_DOUBLE_EQ(split_alpha(0.05, 1), 0.0125);
    EXPECT_DOUBLE_EQ(split_alpha(0.05, 3), 0.003125);
    // Behind any number of branching hops, what is left of the bound is
    // the part of the next.
    double sum = 0;
    for (int j = 0; j < 30; ++j) {
        sum += split_alpha(0.05, j);
        EXPECT_DOUBLE_EQ(sum + split_alpha(0.05, j), 0.05) << j;
    }
    // n_1 and n_2 behind none, one and two branching hops.
    EXPECT_EQ(rule_probes(1, split_alpha(0.05, 0)), 7);
    EXPECT_EQ(rule_probes(1, split_alpha(0.05, 1)), 8);
    EXPECT_EQ(rule_probes(1, split_alpha(0.05, 2)), 9);
    EXPECT_EQ(rule_probes(2, split_alpha(0.05, 0)), 12);
    EXPECT_EQ(rule_probes(2, split_alpha(0.05, 1)), 14);
    // Far below the rounding of 1 the chance is still exact: 2^(1-n) for
    // two next hops. A bound of 0 (one split past what a double holds) is
    // met where the chance does not hold either, within the run's probes.
    EXPECT_EQ(rule_probes(1, 1e-30), 101);
    EXPECT_DOUBLE_EQ(miss_chance(101, 2), std::ldexp(1.0, -100));
    EXPECT_GT(rule_probes(3, 0), rule_probes(3, 1e-300));
    EXPECT_LE(rule_probes(3, 0), mp_max_probes);
}

// The chance as the sum of the stopping rule's formula gives it, where
// its terms are small enough not to cancel.
TEST(Hopscan6StoppingRule, ChanceIsTheFormulas)
{
    for (int K = 1; K <= 16; ++K) {
        for (int n = 0; n <= 80; n += 3) {
            long double sum = 0;
            long double binomial = 1;
            for (int i = 1; i <= K; ++i) {
                binomial = binomial * (K - i + 1) / i;
                long double term = binomial * std::pow(1.0L - static_cast<long double>(i) / K, n);
                sum += i % 2 == 1 ? term : -term;
            }
            EXPECT_NEAR(miss_chance(n, K), static_cast<double>(sum), 1e-12) << K << " " << n;
        }
    }
    // Many next hops, where the sum cancels: n_k still grows with k, and
    // as (k+1) log((k+1)/alpha) does.
    int before = 0;
    for (int k = 1; k <= mp_max_rule_hops; ++k) {
        int n = rule_probes(k, 0.05);
        EXPECT_GT(n, before) << k;
        before = n;
    }
    EXPECT_NEAR(rule_probes(200, 0.05), 201 * std::log(201 / 0.05), 201 * 0.05);
}

TEST(Hopscan6Flows, PortsAndLabels)
{
    EXPECT_EQ(flow_port(33434, 1), 33434);
    EXPECT_EQ(flow_port(33434, 2), 33435);
    // Past 65535 the ports go on from 1: never port 0.
    EXPECT_EQ(flow_port(65535, 1), 65535);
    EXPECT_EQ(flow_port(65535, 2), 1);
    EXPECT_EQ(flow_port(1, 65536), 1);
    // Every flow of a run has a label of its own, never 0 (the system's
    // choice) and within 20 bits; another run has others.
    for (std::uint16_t run :
         {std::uint16_t{0}, std::uint16_t{254}, std::uint16_t{255}, std::uint16_t{65535}}) {
        std::set<std::uint32_t> labels;
        for (int f = 1; f <= mp_max_flows; ++f) {
            std::uint32_t label = flow_label(f, run);
            EXPECT_NE(label, 0u);
            EXPECT_LE(label, 0xfffffu);
            labels.insert(label);
        }
        EXPECT_EQ(labels.size(), static_cast<std::size_t>(mp_max_flows));
    }
    EXPECT_NE(flow_label(1, 1000), flow_label(1, 1001));
}

// A network: each router's next hops; a flow takes the one its hash picks
// at each router, and the destination, "dst", answers every probe that
// reaches it. A router may stand at several hops (on branches of different
// lengths): a node is a router at a hop.
using node_name = std::pair<int, std::string>;                // (hop, router)
using link_name = std::tuple<int, std::string, std::string>;  // (hop of the far end, from, to)

struct network {
    std::string name;
    std::map<std::string, std::vector<std::string>> next;
    std::map<std::string, int> id;  // its address's last bytes
    bool saves = false;  // the hop-wide variant spends fewer probes than the rule's count
    bool interfaces = false;
    std::set<node_name> nodes;
    std::set<link_name> links;  // none from src: it is no hop
    std::map<node_name, int> successors;

    // per_interface: a router answers from the interface a probe came in
    // by, as Linux does, so one router where branches join is as many
    // responders as it has links in.
    network(std::string n, std::vector<std::pair<std::string, std::vector<std::string>>> edges,
            bool cheaper, bool per_interface = false)
        : name(std::move(n)), saves(cheaper), interfaces(per_interface)
    {
        for (auto& [from, to] : edges)
            next[from] = to;
        walk("src", "src", 0);
    }

    // The responder that router `at` is to a probe from router `before`.
    std::string responder(const std::string& before, const std::string& at) const
    {
        return interfaces && at != "dst" ? at + "<" + before : at;
    }

    void walk(const std::string& at, const std::string& shown, int hop)
    {
        if (at == "dst")
            return;
        for (auto& m : next.at(at)) {
            std::string here = responder(at, m);
            id.emplace(here, static_cast<int>(id.size()) + 1);
            nodes.insert({hop + 1, here});
            if (hop > 0 && links.insert({hop + 1, shown, here}).second)
                ++successors[{hop, shown}];
            walk(m, here, hop + 1);
        }
    }

    in6_addr address(const std::string& n) const
    {
        in6_addr a{};
        a.s6_addr[0] = 0xfd;
        a.s6_addr[15] = static_cast<std::uint8_t>(id.at(n));
        return a;
    }

    // Where flow f's probe with hop limit h ends, under the run's seed.
    std::string answer(int f, int h, std::uint64_t seed) const
    {
        std::string at = "src";
        std::string before = "src";
        for (int i = 0; i < h && at != "dst"; ++i) {
            const auto& choices = next.at(at);
            std::uint64_t x = seed ^
                              (static_cast<std::uint64_t>(f) * std::uint64_t{0x9e3779b97f4a7c15}) ^
                              (std::hash<std::string>{}(at) << 20);
            x ^= x >> 31;
            x *= std::uint64_t{0xbf58476d1ce4e5b9};
            x ^= x >> 29;
            x *= std::uint64_t{0x94d049bb133111eb};
            x ^= x >> 32;
            before = at;
            at = choices[static_cast<std::size_t>(x % choices.size())];
        }
        return responder(before, at);
    }

    // The stopping rule's count: n_k for this host and each router, k its
    // next hops, at the bound split for the branching hops before it.
    int rule_count(double alpha) const
    {
        auto src = static_cast<int>(next.at("src").size());
        std::set<int> branching;
        if (src >= 2)
            branching.insert(0);
        for (auto& [node, k] : successors)
            if (k >= 2)
                branching.insert(node.first);
        auto before = [&](int hop) {
            return static_cast<int>(std::distance(branching.begin(), branching.lower_bound(hop)));
        };
        int count = rule_probes(src, split_alpha(alpha, 0));
        for (auto& [node, k] : successors)
            count += rule_probes(k, split_alpha(alpha, before(node.first)));
        return count;
    }
};

std::vector<network> topologies()
{
    using e = std::vector<std::pair<std::string, std::vector<std::string>>>;
    auto diamond = [](int width) {
        e edges{{"src", {"r1"}}, {"rj", {"dst"}}};
        std::vector<std::string> mid;
        for (int i = 0; i < width; ++i) {
            // Appended, not "m" + std::to_string(i): g++ 12 at -O3 draws a
            // false -Wrestrict warning from that concatenation.
            std::string m = "m";
            m += std::to_string(i);
            mid.push_back(m);
            edges.push_back({m, {"rj"}});
        }
        edges.push_back({"r1", mid});
        return edges;
    };
    return {
        network("2-way", diamond(2), true),
        network("4-way", diamond(4), true),
        network("8-way", diamond(8), true),
        network("longer branch",
                e{{"src", {"r1"}},
                  {"r1", {"a1", "b1"}},
                  {"a1", {"a2"}},
                  {"a2", {"rj"}},
                  {"b1", {"rj"}},
                  {"rj", {"dst"}}},
                false),  // every hop after the split has two nodes: n_2 is about 2 n_1
        network("two in series",
                e{{"src", {"r1"}},
                  {"r1", {"a", "b"}},
                  {"a", {"rj"}},
                  {"b", {"rj"}},
                  {"rj", {"c", "d", "x"}},
                  {"c", {"rk"}},
                  {"d", {"rk"}},
                  {"x", {"rk"}},
                  {"rk", {"dst"}}},
                true),
        network("meshed",
                e{{"src", {"r1"}},
                  {"r1", {"a", "b"}},
                  {"a", {"c", "d"}},
                  {"b", {"c", "d"}},
                  {"c", {"rj"}},
                  {"d", {"rj"}},
                  {"rj", {"dst"}}},
                false),
        // Four nodes, each linked to all four of the next stage: hop-wide
        // probing alone would leave most of each node's links unseen.
        network("mesh of four",
                e{{"src", {"r1"}},
                  {"r1", {"a", "b", "c", "d"}},
                  {"a", {"e", "f", "g", "h"}},
                  {"b", {"e", "f", "g", "h"}},
                  {"c", {"e", "f", "g", "h"}},
                  {"d", {"e", "f", "g", "h"}},
                  {"e", {"rj"}},
                  {"f", {"rj"}},
                  {"g", {"rj"}},
                  {"h", {"rj"}},
                  {"rj", {"dst"}}},
                false),
        // As Linux routers answer: the joining routers are one responder
        // per branch, and the second diamond of the two in series is
        // meshed at that level.
        network("2-way/if", diamond(2), true, true),
        network("series/if",
                e{{"src", {"r1"}},
                  {"r1", {"a", "b"}},
                  {"a", {"rj"}},
                  {"b", {"rj"}},
                  {"rj", {"c", "d"}},
                  {"c", {"rk"}},
                  {"d", {"rk"}},
                  {"rk", {"dst"}}},
                false, true),
        network("meshed/if",
                e{{"src", {"r1"}},
                  {"r1", {"a", "b"}},
                  {"a", {"c", "d"}},
                  {"b", {"c", "d"}},
                  {"c", {"rj"}},
                  {"d", {"rj"}},
                  {"rj", {"dst"}}},
                false, true),
        network("unmeshed",
                e{{"src", {"r1"}},
                  {"r1", {"a", "b"}},
                  {"a", {"c"}},
                  {"b", {"d"}},
                  {"c", {"rj"}},
                  {"d", {"rj"}},
                  {"rj", {"dst"}}},
                true),
    };
}

struct run_result {
    std::set<node_name> nodes;
    std::set<link_name> links;
    int probes = 0;
    bool bogus = false;  // a responder or link that is not there
};

// One discovery with up to `window` probes out, answered in random order;
// `loss` of the probes are never answered.
// The discovery's record, large: one for the whole program, kept off the
// stack; it holds the last run's.
multipath_state& last_discovery()
{
    static auto mp = std::make_unique<multipath_state>();
    return *mp;
}

run_result discover(const network& net, multipath_method method, std::uint64_t seed, int window,
                    double loss = 0)
{
    multipath_state* mp = &last_discovery();
    start_discovery(*mp, method, 0.05, 30, 3);
    std::mt19937_64 rng(seed);
    std::vector<int> out;
    std::map<std::string, std::string> by_address;
    for (auto& [n, i] : net.id) {
        in6_addr a = net.address(n);
        by_address[std::string(reinterpret_cast<const char*>(a.s6_addr), 16)] = n;
    }
    for (;;) {
        while (static_cast<int>(out.size()) < window) {
            std::optional<int> i = next_probe(*mp);
            if (!i)
                break;
            out.push_back(*i);
        }
        if (out.empty())
            break;
        const auto pick = static_cast<std::size_t>(rng() % out.size());
        int i = out[pick];
        out.erase(out.begin() + static_cast<long>(pick));
        const mp_probe& p = mp->probe[i];
        if (std::uniform_real_distribution<double>(0, 1)(rng) < loss) {
            lose_probe(*mp, i);
            continue;
        }
        std::string at = net.answer(p.flow, p.hop, seed);
        answer_probe(*mp, i, net.address(at),
                     at == "dst" ? verdict::port_unreachable : verdict::time_exceeded);
    }
    run_result r;
    r.probes = mp->probes;
    auto name_of = [&](int n) {
        return by_address.at(
            std::string(reinterpret_cast<const char*>(mp->node[n].address.s6_addr), 16));
    };
    for (int n = 1; n < mp->nodes; ++n)
        r.nodes.insert({mp->node[n].hop, name_of(n)});
    for (int l = 0; l < mp->links; ++l)
        if (mp->link[l].from != 0)
            r.links.insert(
                {mp->node[mp->link[l].to].hop, name_of(mp->link[l].from), name_of(mp->link[l].to)});
    for (auto& n : r.nodes)
        r.bogus = r.bogus || !net.nodes.count(n);
    for (auto& l : r.links)
        r.bogus = r.bogus || !net.links.count(l);
    return r;
}

// Each responder's next hops, in the runs that found the responder, and
// the responders after this host: found in at least 95% of the runs, the
// bound of the stopping rule for one responder. Every responder and link
// on its own, and the whole topology, are told; deeper in it the bounds
// of the responders on the way add up. Never a responder or link that is
// not there; the hop-wide variant spends fewer probes than the rule's
// count where it applies.
TEST(Hopscan6Multipath, FindsEveryPathOfTheTopologies)
{
    constexpr int runs = 600;
    std::printf("%-14s %-5s %7s %6s %6s %6s %6s %6s %6s\n", "topology", "kind", "next", "item",
                "whole", "least", "median", "most", "rule");
    for (const network& net : topologies()) {
        for (multipath_method method : {multipath_method::full, multipath_method::lite}) {
            int whole = 0;
            std::vector<int> probes;
            std::map<node_name, int> node_found;
            std::map<link_name, int> link_found;
            for (int run = 0; run < runs; ++run) {
                run_result r = discover(net, method, 1000u + static_cast<std::uint64_t>(run),
                                        run % 2 ? 16 : 1);
                ASSERT_FALSE(r.bogus) << net.name << " run " << run;
                whole += r.nodes == net.nodes && r.links == net.links;
                for (auto& n : r.nodes)
                    ++node_found[n];
                for (auto& l : r.links)
                    ++link_found[l];
                probes.push_back(r.probes);
            }
            std::sort(probes.begin(), probes.end());
            double next = 1;  // the least part of a found responder's next hops found
            double item = 1;  // the least part of the runs that found an item
            for (auto& n : net.nodes) {
                item = std::min(item, static_cast<double>(node_found[n]) / runs);
                if (n.first == 1)
                    next = std::min(next, static_cast<double>(node_found[n]) / runs);
            }
            for (auto& l : net.links) {
                int from = node_found[{std::get<0>(l) - 1, std::get<1>(l)}];
                item = std::min(item, static_cast<double>(link_found[l]) / runs);
                if (from > 0)
                    next = std::min(next, static_cast<double>(link_found[l]) / from);
            }
            int rule = net.rule_count(0.05);
            const char* kind = method == multipath_method::full ? "full" : "lite";
            std::printf("%-14s %-5s %6.1f%% %5.1f%% %5.1f%% %6d %6d %6d %6d\n", net.name.c_str(),
                        kind, 100 * next, 100 * item, 100.0 * whole / runs, probes.front(),
                        probes[probes.size() / 2], probes.back(), rule);
            EXPECT_GE(next, 0.95) << net.name << " " << kind;
            EXPECT_GE(item, 0.95) << net.name << " " << kind;
            if (method == multipath_method::lite && net.saves) {
                EXPECT_LT(probes[probes.size() / 2], rule) << net.name;
            }
        }
    }
}

// Each stopping decision at its own part of the bound: where the discovery
// ended, every node that goes on had, at the hop after it, at least n_k of
// its flows probed, k its next hops found and n_k at the bound split for
// the hops before it that hold a node of two next hops or more; probed hop
// as a whole, the hop after had n_k, k its nodes.
TEST(Hopscan6Multipath, EachDecisionAtItsPartOfTheBound)
{
    const multipath_state& mp = last_discovery();
    for (const network& net : topologies()) {
        for (multipath_method method : {multipath_method::full, multipath_method::lite}) {
            for (int run = 0; run < 20; ++run) {
                discover(net, method, 3000u + static_cast<std::uint64_t>(run), 16);
                int branching = 0;  // hops before h
                for (int h = 0; h < mp.max_hop; ++h) {
                    bool branches = false;
                    int hop_probed = 0;
                    int next_nodes = 0;
                    for (int n = 0; n < mp.nodes; ++n) {
                        const mp_node& node = mp.node[n];
                        next_nodes += n != 0 && node.hop == h + 1 ? 1 : 0;
                        if ((n == 0) != (h == 0) || node.hop != h || (n != 0 && !node.goes_on))
                            continue;
                        branches = branches || node.successors >= 2;
                        int probed = 0;
                        for (int f = 1; f <= mp.flows; ++f) {
                            bool through =
                                node_of(mp, f, h) == n ||
                                (mp.route[h][f] == route_unprobed && mp.flow[f].assumed_hop == h &&
                                 mp.flow[f].assumed_node == n);
                            probed += through && node_of(mp, f, h + 1) >= 0 ? 1 : 0;
                        }
                        hop_probed += probed;
                        int want = rule_probes(node.successors, split_alpha(0.05, branching));
                        if (method == multipath_method::full || mp.full_at[h + 1]) {
                            EXPECT_GE(probed, want) << net.name << " run " << run << " hop " << h;
                        }
                    }
                    if (method == multipath_method::lite && !mp.full_at[h + 1] && next_nodes > 0) {
                        EXPECT_GE(hop_probed, rule_probes(next_nodes, split_alpha(0.05, branching)))
                            << net.name << " run " << run << " hop " << h;
                    }
                    branching += branches ? 1 : 0;
                }
            }
        }
    }
}

// A tenth of the probes lost: the discovery still ends, what it shows is
// there, and a lost probe ends no branch (most runs still find it all).
TEST(Hopscan6Multipath, LostProbesEndAndMislead)
{
    for (const network& net : topologies()) {
        for (multipath_method method : {multipath_method::full, multipath_method::lite}) {
            int whole = 0;
            for (int run = 0; run < 100; ++run) {
                run_result r =
                    discover(net, method, 7000u + static_cast<std::uint64_t>(run), 8, 0.1);
                ASSERT_FALSE(r.bogus) << net.name << " run " << run;
                EXPECT_LT(r.probes, 1000) << net.name;
                whole += r.nodes == net.nodes && r.links == net.links;
            }
            EXPECT_GE(whole, 40) << net.name;
        }
    }
}

// Answers no network gives: any responder from a small set at any hop,
// marks and the destination's answer at random, probes lost. The discovery
// still ends within its limits, and what it holds stays consistent.
TEST(Hopscan6Multipath, AnyAnswersEndWithinTheLimits)
{
    static auto mp = std::make_unique<multipath_state>();
    const verdict verdicts[] = {verdict::time_exceeded, verdict::time_exceeded,
                                verdict::time_exceeded, verdict::port_unreachable,
                                verdict::no_route,      verdict::other_unreachable};
    for (std::uint64_t seed = 1; seed <= 30; ++seed) {
        std::mt19937_64 rng(seed);
        int addresses = 1 + static_cast<int>(rng() % 40);
        start_discovery(*mp, seed % 2 ? multipath_method::lite : multipath_method::full, 0.05,
                        1 + static_cast<int>(rng() % 12), 1 + static_cast<int>(rng() % 4));
        std::vector<int> out;
        for (;;) {
            while (out.size() < 16) {
                std::optional<int> i = next_probe(*mp);
                if (!i)
                    break;
                ASSERT_GE(mp->probe[*i].hop, 1);
                ASSERT_LE(mp->probe[*i].hop, mp->max_hop);
                out.push_back(*i);
            }
            if (out.empty())
                break;
            const auto pick = static_cast<std::size_t>(rng() % out.size());
            int i = out[pick];
            out.erase(out.begin() + static_cast<long>(pick));
            if (rng() % 5 == 0) {
                lose_probe(*mp, i);
                continue;
            }
            in6_addr a{};
            a.s6_addr[0] = 0xfd;
            a.s6_addr[15] = static_cast<std::uint8_t>(rng() % static_cast<unsigned>(addresses));
            answer_probe(*mp, i, a, verdicts[rng() % std::size(verdicts)]);
        }
        EXPECT_EQ(mp->waiting, 0);
        EXPECT_LE(mp->probes, mp_max_probes);
        EXPECT_LE(mp->flows, mp_max_flows);
        // Each link joins consecutive hops, leaves a node that some flow
        // went on from, and some flow's probes showed it.
        for (int l = 0; l < mp->links; ++l) {
            const mp_link& link = mp->link[l];
            const mp_node& from = mp->node[link.from];
            const mp_node& to = mp->node[link.to];
            EXPECT_EQ(from.hop + 1, to.hop) << seed;
            if (link.from == 0)
                continue;
            EXPECT_TRUE(from.goes_on) << seed;
            bool shown = false;
            for (int f = 1; f <= mp->flows && !shown; ++f)
                shown =
                    node_of(*mp, f, from.hop) == link.from && node_of(*mp, f, to.hop) == link.to;
            EXPECT_TRUE(shown) << seed;
        }
    }
}

}  // namespace
