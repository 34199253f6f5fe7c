"""-N through the namespace chain: with 16 probes in flight the trace has
the same lines as with one at a time, marks, stars and the destination line
included, and a path with a silent hop takes one wait instead of one per
lost probe."""
import re
import threading
import time
import unittest

import hosts
from tracelab import PROGRAM, TIME, ChainTest, hop_line

hosts.require_root("the hopscan6 probes-in-flight test")

FAR_LINK = "fd00:77:3::/64"
WAIT = 2


def mask(text):
    return re.sub(TIME, "T ms", text)


class InFlightTest(ChainTest):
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

    def test_same_trace_as_one_at_a_time(self):
        r1, r2, r3 = self.routers[:3]
        dst = self.dst.v6
        short = re.escape(f"hopscan: wrote {dst} 65534 chars, ret=-1")
        # name, route of the far link on the second router (None: as it is),
        # arguments, data size operand, the lines of the trace, and whether
        # its lost probes wait together: four lost probes with -N 16 take one
        # wait, with -N 1 four.
        rows = [
            ("destination line", None, [], None,
             [hop_line(i + 1, a, TIME, TIME, TIME) for i, a in enumerate((r1, r2, r3, dst))], False),
            ("unreachable marks", "unreachable", [], None,
             [hop_line(1, r1, TIME, TIME, TIME), hop_line(2, r2, TIME, " !N", TIME, " !N", TIME, " !N")], False),
            ("prohibit marks", "prohibit", [], None,
             [hop_line(1, r1, TIME, TIME, TIME), hop_line(2, r2, TIME, " !S", TIME, " !S", TIME, " !S")], False),
            ("blackhole stars", "blackhole", ["-q", "2", "-w", str(WAIT), "-m", "3"], None,
             [hop_line(1, r1, TIME, TIME), hop_line(2, "*", "*"), hop_line(3, "*", "*")], True),
            # Every fragment of a large probe draws a Time Exceeded: sixteen
            # probes' worth must fit the receive queue.
            ("large probes", None, [], "30000",
             [hop_line(i + 1, a, TIME, TIME, TIME) for i, a in enumerate((r1, r2, r3, dst))], False),
            # Too large for one datagram: every send fails, and its messages
            # stand before the probe's star as with one probe at a time.
            ("failed sends", None, ["-q", "1", "-w", str(WAIT), "-m", "2"], "65534",
             [" 1 " + short, r" \*", " 2 " + short, r" \*"], False),
        ]
        for name, route, args, size, lines, waits_together in rows:
            with self.subTest(name):
                if route:
                    self.with_route(route)
                out, one_took, many_took = self.traces(*args, size=size)
                self.assert_lines(out, lines)
                if waits_together:
                    self.assertGreaterEqual(one_took, 4 * WAIT)
                    self.assertGreaterEqual(many_took, WAIT)
                    self.assertLess(many_took, 2 * WAIT)
                self.doCleanups()


if __name__ == "__main__":
    unittest.main()
