"""-N through the namespace chain: with 16 probes in flight the trace has
the same lines as with one at a time, marks, stars and the destination line
included, and a path with a silent hop takes one wait instead of one per
lost probe."""
import re
import threading
import time
import unittest

import hosts
from tracelab import PROGRAM, TIME, chain, hop_line

hosts.require_root("the hopscan6 probes-in-flight test")

FAR_LINK = "fd00:77:3::/64"
WAIT = 2


def mask(text):
    return re.sub(TIME, "T ms", text)


class InFlightTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = hosts.Lab().__enter__()
        cls.hosts, cls.routers = chain(cls.lab)
        cls.src, cls.dst = cls.hosts[0], cls.hosts[4]

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def traces(self, *args, size=None):
        """The trace with -N 1 and with -N 16, run side by side (each
        process takes only the answers that carry its own id); the data size
        operand, if any, follows the host."""
        results = {}

        def run(n):
            t0 = time.monotonic()
            argv = [PROGRAM, "-n", "-N", str(n)] + list(args) + [self.dst.v6] + ([size] if size else [])
            r = self.src.run(argv, check=False, timeout=120)
            results[n] = (r, time.monotonic() - t0)

        threads = [threading.Thread(target=run, args=(n,)) for n in (1, 16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        (one, one_took), (many, many_took) = results[1], results[16]
        self.assertEqual(one.returncode, 0, one.stderr)
        self.assertEqual(many.returncode, 0, many.stderr)
        self.assertEqual(mask(many.stdout), mask(one.stdout))
        self.assertEqual(many.stderr, one.stderr)
        return one.stdout, one_took, many_took

    def with_route(self, kind):
        r2 = self.hosts[2]
        r2.ip("-6", "route", "replace", kind, FAR_LINK)
        self.addCleanup(r2.ip, "-6", "route", "replace", FAR_LINK, "via", self.hosts[3].addrs6[0])

    def assert_lines(self, stdout, patterns):
        lines = stdout.splitlines()
        self.assertEqual(len(lines), len(patterns), stdout)
        for line, pattern in zip(lines, patterns):
            self.assertRegex(line, "^" + pattern + "$")

    def test_destination_line(self):
        out, _, _ = self.traces()
        hops = self.routers[:3] + [self.dst.v6]
        self.assert_lines(out, [hop_line(i + 1, a, TIME, TIME, TIME) for i, a in enumerate(hops)])

    def test_unreachable_and_prohibit_marks(self):
        for kind, mark in (("unreachable", " !N"), ("prohibit", " !S")):
            with self.subTest(kind=kind):
                self.with_route(kind)
                out, _, _ = self.traces()
                self.assert_lines(out, [hop_line(1, self.routers[0], TIME, TIME, TIME),
                                        hop_line(2, self.routers[1], TIME, mark, TIME, mark, TIME, mark)])
                self.doCleanups()

    def test_blackhole_stars_take_one_wait(self):
        self.with_route("blackhole")
        out, one_took, many_took = self.traces("-q", "2", "-w", str(WAIT), "-m", "3")
        self.assert_lines(out, [hop_line(1, self.routers[0], TIME, TIME),
                                hop_line(2, "*", "*"), hop_line(3, "*", "*")])
        # One at a time, the four lost probes wait one after another; with
        # all of them in flight their waits run together.
        self.assertGreaterEqual(one_took, 4 * WAIT)
        self.assertGreaterEqual(many_took, WAIT)
        self.assertLess(many_took, 2 * WAIT)

    def test_failed_sends_are_told_on_their_own_lines(self):
        # Too large for one datagram: every send fails, and its two messages
        # stand before the probe's star as with one probe at a time.
        out, _, _ = self.traces("-q", "1", "-w", str(WAIT), "-m", "2", size="65534")
        short = f"hopscan: wrote {self.dst.v6} 65534 chars, ret=-1\n"
        self.assertEqual(out, f" 1 {short} *\n 2 {short} *\n")


if __name__ == "__main__":
    unittest.main()
