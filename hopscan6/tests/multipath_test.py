"""hopscan6 -M through routers that spread flows over equal-cost paths
(Linux multipath routes, each router with a hash seed of its own), with the
hash on the flow label (policy 0) and on the ports (policy 1): diamonds of
2, 4 and 8 branches, one with a branch a hop longer, two in series, a
meshed and an unmeshed one.

On each, many runs of -M (the hop-wide variant where it holds) and of -MM
(every responder probed on its own), at the default bound, run side by
side: nothing is ever shown that is not there; each responder's next hops
are found in at least 95% of the runs that found the responder, and every
responder and link in at least 95% of all runs, behind two branching
responders in series too (the bound holds for the whole trace). A table in
the output gives the figures and the probes each run sent beside the
stopping rule's count for the topology, at the bounds it splits the whole
trace's into; on the diamonds the hop-wide variant applies to it sends
fewer. -M -j is read with json and checked against the topology and against
the text runs, and a plain trace still follows one path."""
import concurrent.futures
import json
import re
import statistics
import sys
import time
import unittest

import hosts
import multipath_lab as ml
from tracelab import PROGRAM, TIME, ChainTest, hop_line

hosts.require_root("the hopscan6 multipath test")

RUNS = 800         # per hash policy, kind and topology
POLICIES = (0, 1)
PARALLEL = 8       # runs at once
NEXT_HOPS_FOUND = 0.95
ITEMS_FOUND = 0.95
KINDS = (("-M", "lite"), ("-MM", "full"))
# The hop-wide variant saves probes on the diamonds it applies to, but not
# where every hop holds two responders on both sides (the longer branch:
# there n_2 is about two n_1), nor on two diamonds in series: the router
# that joins the first answers from one address per branch, and both of
# them lead to both of the second's, which is meshing.
SAVES = ("2-way", "4-way", "8-way", "unmeshed")


class MultipathTest(unittest.TestCase):
    table = []

    def test_rule_count(self):
        """The count beside which the probes are told: n_k as the rule
        has it at 0.05, and split over the branching hops (two diamonds in
        series: this host and r1 at 0.025, the two branches and the two
        responders of the router joining them at 0.0125, the four after
        at 0.00625)."""
        self.assertEqual({k: ml.rule_probes(k, 0.05) for k in ml.RULE}, ml.RULE)
        with hosts.Lab() as lab:
            topo = ml.Topology(lab, "two in series", ml.TOPOLOGIES["two in series"], 0x6f)
            self.assertEqual(topo.rule_count(), 7 + 12 + 2 * 8 + 2 * 14 + 4 * 9)

    @classmethod
    def tearDownClass(cls):
        print("\n%-14s %-4s %6s %6s %6s %5s %5s %5s %5s %6s  %s" % (
            "topology", "kind", "next", "item", "whole", "least", "med", "most", "rule", "saving",
            "the next hop found least"), file=sys.stderr)
        for row in cls.table:
            print("%-14s %-4s %5.1f%% %5.1f%% %5.1f%% %5d %5d %5d %5d %5.0f%%  %s" % row, file=sys.stderr)

    def run_traces(self, topo, argv, count):
        """count runs of argv at once, PARALLEL at a time; their outputs."""
        def one(_):
            r = topo.src.run([PROGRAM, "-n"] + argv + [topo.target], check=False, timeout=120)
            return r
        with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
            results = list(pool.map(one, range(count)))
        for r in results:
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertRegex(r.stderr, r"^hopscan to \S+ \(\S+\) from \S+, 30 hops max, 16 byte packets\n$")
        return [r.stdout for r in results]

    def found(self, topo, out):
        """The responders and links of one -M text run, checked against
        the topology; and its probes (each a time or a star)."""
        hops, stars, links = ml.parse_text(out)
        nodes = set()
        probes = 0
        for hop, responders in hops.items():
            addresses = [a for a, _ in responders]
            self.assertEqual(len(addresses), len(set(addresses)), f"a responder twice on hop {hop}:\n{out}")
            nodes |= {(hop, a) for a in addresses}
            probes += sum(len(times) for _, times in responders) + stars[hop]
        self.assertEqual(nodes - topo.nodes, set(), f"responders that are not there:\n{out}")
        self.assertEqual(links - topo.links, set(), f"links that are not there:\n{out}")
        self.assertIn((max(hops), topo.target), nodes, out)
        return nodes, links, probes

    def check_kind(self, topo, option, kind):
        runs = []
        for policy in POLICIES:
            topo.set_policy(policy)
            runs += [self.found(topo, out) for out in self.run_traces(topo, [option, "-N", "16"], RUNS)]
        n = len(runs)
        node_count = {x: sum(x in r[0] for r in runs) for x in topo.nodes}
        link_count = {x: sum(x in r[1] for r in runs) for x in topo.links}
        item = min(min(node_count.values()), min(link_count.values())) / n
        # Each responder's next hops, in the runs that found it; the
        # responders after this host, in all.
        next_found, worst = min((node_count[x] / n, x) for x in topo.nodes if x[0] == 1)
        for (hop, a, b), count in link_count.items():
            if node_count[hop - 1, a]:
                next_found, worst = min((next_found, worst), (count / node_count[hop - 1, a], (hop, a, b)))
        whole = sum(r[0] == topo.nodes and r[1] == topo.links for r in runs) / n
        probes = sorted(r[2] for r in runs)
        rule = topo.rule_count()
        median = statistics.median(probes)
        self.table.append((topo.name, kind, 100 * next_found, 100 * item, 100 * whole, probes[0], median,
                           probes[-1], rule, 100 * (1 - median / rule), " ".join(map(str, worst))))
        self.assertGreaterEqual(next_found, NEXT_HOPS_FOUND, f"{topo.name} {kind}: {worst}")
        self.assertGreaterEqual(item, ITEMS_FOUND,
                                f"{topo.name} {kind}: {node_count} {link_count}")
        if kind == "lite" and topo.name in SAVES:
            self.assertLess(median, rule, f"{topo.name}: {probes}")
        return runs

    def check_json(self, topo, text_runs):
        """-M -j: one document per run, read with json, that agrees with
        itself, with the topology, and with what the text runs showed."""
        topo.set_policy(1)
        for out in self.run_traces(topo, ["-M", "-N", "16", "-j"], 5):
            doc = json.loads(out)
            self.assertEqual(doc["options"]["multipath"], "lite")
            self.assertEqual(doc["options"]["alpha"], 0.05)
            self.assertTrue(doc["reached"])
            sent = 0
            nodes, links = set(), set()
            by_hop = {}
            for n, hop in enumerate(doc["hops"], 1):
                self.assertEqual(hop["hop"], n)
                answered = {}
                for p in hop["probes"]:
                    sent += 1
                    self.assertIsNotNone(p["rtt_ms"], out)
                    answered.setdefault(p["address"], []).append(p["rtt_ms"])
                by_hop[n] = {p["flow"]: p["address"] for p in hop["probes"]}
                addresses = [x["address"] for x in hop["nodes"]]
                self.assertEqual(len(addresses), len(set(addresses)))
                self.assertEqual(set(addresses), set(answered))
                for x in hop["nodes"]:
                    self.assertEqual(x["rtt_ms"], answered[x["address"]])
                nodes |= {(n, a) for a in addresses}
                for link in hop["links"]:
                    links.add((n, link["from"], link["to"]))
                    self.assertTrue(link["flows"])
                    for f in link["flows"]:
                        self.assertEqual(by_hop[n].get(f), link["to"], f"flow {f} on hop {n}:\n{out}")
                        self.assertEqual(by_hop[n - 1].get(f), link["from"], f"flow {f} on hop {n - 1}:\n{out}")
            self.assertEqual(doc["probes_sent"], sent)
            self.assertEqual(nodes - topo.nodes, set(), out)
            self.assertEqual(links - topo.links, set(), out)
            # What the text runs showed most often is what -j shows whole.
            if nodes == topo.nodes and links == topo.links and text_runs:
                whole_texts = [r for r in text_runs if r[0] == nodes and r[1] == links]
                self.assertGreater(len(whole_texts), len(text_runs) // 2)

    def check_plain(self, topo):
        """No -M: one path, hop for hop the routers of one of the
        topology's paths, as before."""
        for policy in POLICIES:
            topo.set_policy(policy)
            for out in self.run_traces(topo, ["-N", "16"], 5):
                route = []
                for n, line in enumerate(out.splitlines(), 1):
                    self.assertRegex(line, r"^%2d  %s(  %s){3}$" % (n, ml.ADDRESS, ml.TIME), out)
                    route.append(line.split()[1])
                self.assertIn(route, topo.paths, out)

    def test_echo_probes_differ_by_label_alone(self):
        """-I: the flows of Echo Requests differ by their flow label alone,
        so routers that hash the label split them and routers that hash
        the ports do not."""
        with hosts.Lab() as lab:
            topo = ml.Topology(lab, "2-way", ml.TOPOLOGIES["2-way"], 0x7f)
            branches = {hop_addr for hop_addr in topo.nodes if hop_addr[0] == 2}
            for policy, split in ((0, True), (1, False)):
                topo.set_policy(policy)
                with self.subTest(policy=policy):
                    seen = [self.found(topo, out)[0] for out in self.run_traces(topo, ["-M", "-I", "-N", "16"], 100)]
                    at_two = [{x for x in nodes if x[0] == 2} for nodes in seen]
                    if split:
                        # Both in all but the few runs the stopping rule allows.
                        self.assertGreaterEqual(sum(b == branches for b in at_two), 90, at_two)
                    else:
                        self.assertTrue(all(len(b) == 1 for b in at_two), at_two)

    def test_topologies(self):
        started = time.monotonic()
        for i, (name, edges) in enumerate(ml.TOPOLOGIES.items()):
            with self.subTest(name), hosts.Lab() as lab:
                topo = ml.Topology(lab, name, edges, 0x70 + i)
                text_runs = []
                for option, kind in KINDS:
                    with self.subTest(name, kind=kind):
                        runs = self.check_kind(topo, option, kind)
                        text_runs = text_runs or runs
                with self.subTest(name, check="-j"):
                    self.check_json(topo, text_runs)
                with self.subTest(name, check="plain trace"):
                    self.check_plain(topo)
        print(f"\n{len(ml.TOPOLOGIES)} topologies in {time.monotonic() - started:.1f} s", file=sys.stderr)


class MultipathChainTest(ChainTest):
    """-M on one path (the five-host chain): the destination, marks and
    lost probes end or carry on a branch as they end or carry on a plain
    trace, and the other options still hold."""

    far_link = "fd00:77:3::/64"

    def trace(self, *args):
        return self.src.run([PROGRAM, "-n", "-M", "-N", "16"] + list(args), check=False, timeout=120)

    def with_route(self, *route):
        r2 = self.hosts[2]
        r2.ip("-6", "route", "replace", *route)
        self.addCleanup(r2.ip, "-6", "route", "replace", self.far_link, "via", self.hosts[3].addrs6[0])

    def assert_lines(self, stdout, patterns):
        lines = stdout.splitlines()
        self.assertEqual(len(lines), len(patterns), stdout)
        for line, pattern in zip(lines, patterns):
            self.assertRegex(line, "^" + pattern + "$")

    def link(self, hop, a, b):
        return re.escape(f"{hop:2d}-{hop + 1}  {a} -> {b}")

    def test_branches_end_as_a_trace_does(self):
        r1, r2, r3 = self.routers[:3]
        dst = self.dst.v6
        # The stopping rule's n_1 probes a hop, at half the bound where no
        # hop before branches: 7.
        seven = [TIME] * 7
        rows = [
            # The destination's hop last.
            ("destination", None, [], [hop_line(1, r1, *seven), hop_line(2, r2, *seven), hop_line(3, r3, *seven),
                                       hop_line(4, dst, *seven), self.link(1, r1, r2), self.link(2, r2, r3),
                                       self.link(3, r3, dst)]),
            # -q above n_1 asks for more; -m ends the trace short.
            ("probes and hops", None, ["-q", "8", "-m", "2"],
             [hop_line(1, r1, *[TIME] * 8), hop_line(2, r2, *[TIME] * 8), self.link(1, r1, r2)]),
            ("marks", ("unreachable", self.far_link), [],
             [hop_line(1, r1, *seven), hop_line(2, r2, *[TIME, " !N"] * 7), self.link(1, r1, r2)]),
            # Lost probes go on past their star, into the silence behind it.
            ("stars", ("blackhole", self.far_link), ["-w", "2", "-m", "3"],
             [hop_line(1, r1, *seven), hop_line(2, *["*"] * 7), hop_line(3, *["*"] * 7)]),
        ]
        for name, route, args, lines in rows:
            with self.subTest(name):
                if route:
                    self.with_route(*route)
                r = self.trace(*args, dst)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assert_lines(r.stdout, lines)
                self.doCleanups()

    def test_refused_hop_limit_ends_the_run(self):
        # A routing loop answers every hop limit, up to the largest one the
        # system lets a socket set: there the run ends, after the lines before.
        self.with_route(self.far_link, "via", self.hosts[1].addrs6[1])
        r = self.trace("-m", "300", self.dst.v6)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertTrue(r.stderr.endswith(", 300 hops max, 16 byte packets\nsetsockopt: Invalid argument\n"), r.stderr)
        self.assertTrue(r.stdout.endswith("\n256 "), r.stdout[-200:])
        self.assertEqual(len(r.stdout.splitlines()), 256)
        r = self.trace("-j", "-m", "300", self.dst.v6)
        self.assertEqual(r.returncode, 1, r.stderr)
        doc = json.loads(r.stdout)
        self.assertEqual(doc["error"], "setsockopt: Invalid argument")
        self.assertEqual([hop["hop"] for hop in doc["hops"]], list(range(1, 257)))
        self.assertEqual(doc["probes_sent"], 7 * 255)

    def test_other_options(self):
        # -I, a data size, -p, -s, -w: the same trace, each probe of the size asked.
        r1, r2, r3 = self.routers[:3]
        for args in (["-I"], ["-p", "40000", "-w", "3"], ["-s", self.src.v6], []):
            with self.subTest(args=args):
                r = self.trace(*args, self.dst.v6, "1000")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("1000 byte packets", r.stderr)
                self.assertRegex(r.stdout.splitlines()[3], "^" + hop_line(4, self.dst.v6, *[TIME] * 7) + "$")


if __name__ == "__main__":
    unittest.main()
