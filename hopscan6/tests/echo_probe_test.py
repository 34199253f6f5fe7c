"""-I, ICMPv6 Echo Requests as probes, through the namespace chain: past a
destination whose firewall drops UDP, with the marks and silent hops of
UDP probes, with probes in flight; and the one flow label of every probe
of a run, for both kinds of probe."""
import ipaddress
import subprocess
import sys
import unittest

import hosts
from tracelab import PROGRAM, TIME, ChainTest, hop_line

hosts.require_root("the hopscan6 echo probe test")

FAR_LINK = "fd00:77:3::/64"
WAIT = 2

# The flow labels of the IPv6 packets from argv[1] to argv[2] that pass
# this namespace, printed once stdin closes.
FLOW_LABELS = r"""
import ipaddress, select, socket, sys
src, dst = (ipaddress.IPv6Address(a).packed for a in sys.argv[1:3])
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x86dd))
print("ready", flush=True)
labels, packets = set(), 0
done = False
while True:
    if not done and sys.stdin in select.select([s, sys.stdin], [], [])[0]:
        # The run is over, but a busy machine may not have let us read all
        # of its packets yet: take what is queued, then stop.
        done = True
        s.setblocking(False)
    try:
        frame, where = s.recvfrom(70000)
    except BlockingIOError:
        break
    ip = frame[14:]
    if where[2] == socket.PACKET_OUTGOING or ip[8:24] != src or ip[24:40] != dst:
        continue
    packets += 1
    labels.add(int.from_bytes(ip[1:4], "big") & 0xFFFFF)
print(packets, *sorted(labels), flush=True)
"""


class EchoProbeTest(ChainTest):
    def trace(self, *args, size=None):
        return self.src.run([PROGRAM, "-n"] + list(args) + [self.dst.v6] + ([size] if size else []),
                            check=False, timeout=120)

    def assert_lines(self, stdout, patterns):
        lines = stdout.splitlines()
        self.assertEqual(len(lines), len(patterns), stdout)
        for line, pattern in zip(lines, patterns):
            self.assertRegex(line, "^" + pattern + "$")

    def with_route(self, kind):
        r2 = self.hosts[2]
        r2.ip("-6", "route", "replace", kind, FAR_LINK)
        self.addCleanup(r2.ip, "-6", "route", "replace", FAR_LINK, "via", self.hosts[3].addrs6[0])

    def test_udp_dropped_at_the_destination(self):
        self.dst.run(["nft", "add table inet hs6; add chain inet hs6 in { type filter hook input priority 0; }; "
                             "add rule inet hs6 in meta l4proto udp drop"])
        self.addCleanup(self.dst.run, ["nft", "delete", "table", "inet", "hs6"])
        r1, r2, r3 = self.routers[:3]
        routers = [hop_line(i + 1, a, TIME) for i, a in enumerate((r1, r2, r3))]
        for in_flight in ("1", "16"):
            with self.subTest(in_flight=in_flight):
                r = self.trace("-q", "1", "-w", str(WAIT), "-m", "5", "-N", in_flight)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assert_lines(r.stdout, routers + [hop_line(4, "*"), hop_line(5, "*")])
                r = self.trace("-I", "-q", "1", "-w", str(WAIT), "-m", "5", "-N", in_flight)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assert_lines(r.stdout, routers + [hop_line(4, self.dst.v6, TIME)])

    def test_marks_and_silent_hops(self):
        r1, r2 = self.routers[:2]
        rows = [
            ("unreachable", [], [hop_line(1, r1, TIME, TIME, TIME), hop_line(2, r2, TIME, " !N", TIME, " !N", TIME, " !N")]),
            ("prohibit", [], [hop_line(1, r1, TIME, TIME, TIME), hop_line(2, r2, TIME, " !S", TIME, " !S", TIME, " !S")]),
            ("blackhole", ["-q", "2", "-w", str(WAIT), "-m", "3"],
             [hop_line(1, r1, TIME, TIME), hop_line(2, "*", "*"), hop_line(3, "*", "*")]),
        ]
        for kind, args, lines in rows:
            self.with_route(kind)
            for in_flight in ("1", "16"):
                with self.subTest(kind=kind, in_flight=in_flight):
                    r = self.trace("-I", "-N", in_flight, *args)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assert_lines(r.stdout, lines)
            self.doCleanups()

    def flow_labels(self, *args, size=None, runs=1):
        """The packets and the flow labels of the probes of one run, seen
        by the first router."""
        sniffer = self.hosts[1].popen([sys.executable, "-c", FLOW_LABELS, self.src.v6, self.dst.v6],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.assertEqual(sniffer.stdout.readline(), "ready\n")
        for _ in range(runs):
            r = self.trace(*args, size=size)
            self.assertEqual(r.returncode, 0, r.stderr)
        sniffer.stdin.close()
        packets, *labels = (int(f) for f in sniffer.stdout.readline().split())
        sniffer.wait(timeout=10)
        return packets, labels

    def test_one_flow_label_per_run(self):
        # Load balancers hash the flow label: a label that changed within a
        # run could send its probes down different paths.
        for args, size in (([], None), (["-N", "16"], None), (["-I"], None), (["-I", "-N", "16"], None),
                           (["-q", "1"], "3000")):
            with self.subTest(args=args, size=size):
                packets, labels = self.flow_labels(*args, size=size)
                self.assertGreaterEqual(packets, 4)
                self.assertEqual(len(labels), 1, labels)
        # The label is the run's own: two runs, from two source ports, differ.
        packets, labels = self.flow_labels(runs=2)
        self.assertEqual(len(labels), 2, labels)


if __name__ == "__main__":
    unittest.main()
