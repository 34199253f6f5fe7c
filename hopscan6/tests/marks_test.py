"""Routes of type unreachable, prohibit and blackhole on the second router,
and an on-link destination that never answers neighbour discovery."""
import json
import re
import unittest

import hosts
from tracelab import PROGRAM, TIME, ChainTest, hop_line

hosts.require_root("the hopscan6 marks test")


class MarksTest(ChainTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.far_link = "fd00:77:3::/64"

    def trace(self, *args):
        return self.src.run([PROGRAM, "-n"] + list(args), check=False, timeout=60)

    def assert_lines(self, stdout, patterns):
        lines = stdout.splitlines()
        self.assertEqual(len(lines), len(patterns), stdout)
        for line, pattern in zip(lines, patterns):
            self.assertRegex(line, "^" + pattern + "$")

    def with_route(self, kind):
        r2 = self.hosts[2]
        r2.ip("-6", "route", "replace", kind, self.far_link)
        self.addCleanup(r2.ip, "-6", "route", "replace", self.far_link, "via", self.hosts[3].addrs6[0])

    def test_unreachable_routes_end_the_trace(self):
        for kind, mark in (("unreachable", " !N"), ("prohibit", " !S")):
            with self.subTest(kind=kind):
                self.with_route(kind)
                r = self.trace(self.dst.v6)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assert_lines(r.stdout, [hop_line(1, self.routers[0], TIME, TIME, TIME),
                                             hop_line(2, self.routers[1], TIME, mark, TIME, mark, TIME, mark)])
                # One probe a hop: the first mark ends the trace.
                r = self.trace("-q", "1", self.dst.v6)
                self.assert_lines(r.stdout, [hop_line(1, self.routers[0], TIME),
                                             hop_line(2, self.routers[1], TIME, mark)])
                self.doCleanups()

    def test_blackhole_loses_every_probe(self):
        self.with_route("blackhole")
        r = self.trace("-q", "2", "-w", "2", "-m", "3", self.dst.v6)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_lines(r.stdout, [hop_line(1, self.routers[0], TIME, TIME),
                                     hop_line(2, "*", "*"), hop_line(3, "*", "*")])

    def test_routing_loop_runs_out_of_hop_limits(self):
        # The second router sends the far link back to the first, which sends
        # it on again: every hop limit runs out in the loop, up to the largest
        # one the system lets a socket set. With probes in flight the refused
        # hop limit is told in its place too, after the lines before it.
        r1, r2 = self.hosts[1], self.hosts[2]
        r2.ip("-6", "route", "replace", self.far_link, "via", r1.addrs6[1])
        self.addCleanup(r2.ip, "-6", "route", "replace", self.far_link, "via", self.hosts[3].addrs6[0])
        loop = "|".join(re.escape(a) for a in r1.addrs6 + r2.addrs6)
        for in_flight in ("1", "16"):
            with self.subTest(in_flight=in_flight):
                r = self.trace("-q", "1", "-m", "300", "-N", in_flight, self.dst.v6)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertTrue(r.stderr.endswith(", 300 hops max, 16 byte packets\nsetsockopt: Invalid argument\n"),
                                r.stderr)
                self.assertTrue(r.stdout.endswith("\n256 "), r.stdout[-200:])
                lines = r.stdout.splitlines()[:-1]
                self.assertEqual(len(lines), 255, r.stdout)
                self.assertRegex(lines[0], "^" + hop_line(1, self.routers[0], TIME) + "$")
                self.assertRegex(lines[1], "^" + hop_line(2, self.routers[1], TIME) + "$")
                for h, line in enumerate(lines[2:], start=3):
                    self.assertRegex(line, "^%2d  (?:%s)  %s$" % (h, loop, TIME))
        # With -j the document still ends, and says why.
        r = self.trace("-j", "-q", "1", "-m", "300", "-N", "16", self.dst.v6)
        self.assertEqual(r.returncode, 1, r.stderr)
        doc = json.loads(r.stdout)
        self.assertEqual(doc["error"], "setsockopt: Invalid argument")
        self.assertFalse(doc["reached"])
        self.assertEqual([hop["hop"] for hop in doc["hops"] if hop["probes"]], list(range(1, 256)))

    def test_silent_on_link_neighbour(self):
        last_router = self.hosts[3]
        last_router.sysctl(f"net.ipv6.neigh.{last_router.ifaces[1]}.retrans_time_ms", 100)
        r = self.trace("fd00:77:3::99")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_lines(r.stdout, [hop_line(1, self.routers[0], TIME, TIME, TIME),
                                     hop_line(2, self.routers[1], TIME, TIME, TIME),
                                     hop_line(3, self.routers[2], TIME, TIME, TIME),
                                     hop_line(4, self.routers[2], TIME, " !H", TIME, " !H", TIME, " !H")])


if __name__ == "__main__":
    unittest.main()
