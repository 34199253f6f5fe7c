"""hopscan6 through a chain of namespaces: source, three routers, destination."""
import subprocess
import sys
import tempfile
import unittest

import hosts
import nsswrap
from tracelab import PROGRAM, TIME, ChainTest, hop_line, private_names

hosts.require_root("the hopscan6 trace test")

LISTENER = r"""
import socket, struct, sys
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
print("ready", flush=True)
s.settimeout(20)
for _ in range(int(sys.argv[3])):
    data, peer = s.recvfrom(70000)
    pid, seq = struct.unpack("!II", data[:8])
    print(peer[0], len(data), pid, seq, data[16:].hex(), flush=True)
"""


class TraceTest(ChainTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tmp = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()
        super().tearDownClass()

    def trace(self, *args, env=None):
        return self.src.run([PROGRAM] + list(args), check=False, env=env, timeout=60)

    def assert_lines(self, stdout, patterns):
        lines = stdout.splitlines()
        self.assertEqual(len(lines), len(patterns), stdout)
        for line, pattern in zip(lines, patterns):
            self.assertRegex(line, "^" + pattern + "$")

    def test_numeric_trace_reaches_the_destination(self):
        r = self.trace("-n", self.dst.v6)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, f"hopscan to {self.dst.v6} ({self.dst.v6}) from {self.src.v6}, "
                                   "30 hops max, 16 byte packets\n")
        hops = self.routers[:3] + [self.dst.v6]
        self.assert_lines(r.stdout, [hop_line(i + 1, a, TIME, TIME, TIME) for i, a in enumerate(hops)])

    def test_responders_by_name(self):
        names = [f"{self.routers[0]} r1.test r1", f"{self.routers[1]} r2.test", f"{self.routers[2]} r3.test"]
        r = self.src.run(private_names(self.tmp.name, [PROGRAM, self.dst.v6], hosts=names), check=False,
                         timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_lines(r.stdout, [
            hop_line(1, f"r1.test ({self.routers[0]})", TIME, TIME, TIME),
            hop_line(2, f"r2.test ({self.routers[1]})", TIME, TIME, TIME),
            hop_line(3, f"r3.test ({self.routers[2]})", TIME, TIME, TIME),
            hop_line(4, f"{self.dst.v6} ({self.dst.v6})", TIME, TIME, TIME),
        ])

    def test_destination_by_name(self):
        env = nsswrap.nss_env(self.tmp.name, hosts=[f"{self.dst.v6} far.test far"])
        r = self.trace("-n", "-q", "1", "far", env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stderr.startswith(f"hopscan to far.test ({self.dst.v6}) from "), r.stderr)
        self.assertEqual(len(r.stdout.splitlines()), 4, r.stdout)
        r = self.trace("-n", "nowhere.test", env=env)
        self.assertEqual((r.returncode, r.stderr, r.stdout), (1, "hopscan: unknown host nowhere.test\n", ""))

    def test_one_probe_two_hops_and_fragmented_probes(self):
        r = self.trace("-n", "-q", "1", "-m", "2", self.dst.v6)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(", 2 hops max, 16 byte packets\n", r.stderr)
        self.assert_lines(r.stdout, [hop_line(1, self.routers[0], TIME), hop_line(2, self.routers[1], TIME)])
        # 3000 bytes do not fit the links: the routers quote the first
        # fragment, behind its Fragment header. A third operand is ignored.
        r = self.trace("-n", "-q", "1", self.dst.v6, "3000", "ignored")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(", 30 hops max, 3000 byte packets\n", r.stderr)
        hops = self.routers[:3] + [self.dst.v6]
        self.assert_lines(r.stdout, [hop_line(i + 1, a, TIME) for i, a in enumerate(hops)])

    def test_probes_on_the_wire(self):
        # A listener on the port that -p 70000 names (its low 16 bits) takes
        # the probes that would otherwise reach the destination.
        listener = self.dst.popen([sys.executable, "-c", LISTENER, self.dst.v6, "4464", "2"],
                                  stdout=subprocess.PIPE, text=True)
        self.assertEqual(listener.stdout.readline(), "ready\n")
        r = self.trace("-n", "-d", "-q", "2", "-w", "2", "-m", "4", "-p", "70000", self.dst.v6, "24")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_lines(r.stdout, [hop_line(i + 1, a, TIME, TIME) for i, a in enumerate(self.routers[:3])] +
                          [hop_line(4, "*", "*")])
        # Process id, then the probe's number counted across the whole trace
        # (two probes a hop: hop 4 sends 7 and 8), 8 bytes of time and 8 of zeros.
        probes = [line.split() for line in listener.communicate(timeout=10)[0].splitlines()]
        self.assertEqual(len(probes), 2, probes)
        for fields, seq in zip(probes, (7, 8)):
            self.assertEqual(fields[0], self.src.v6)
            self.assertEqual(int(fields[1]), 24)
            self.assertEqual(int(fields[3]), seq)
            self.assertEqual(fields[4], "0" * 16)
        self.assertEqual(probes[0][2], probes[1][2])

    def test_source_address(self):
        r = self.trace("-n", "-q", "1", "-s", self.src.v6, self.dst.v6)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f" from {self.src.v6}, ", r.stderr)
        self.assertEqual(len(r.stdout.splitlines()), 4, r.stdout)
        cases = [
            (["-s", "not-an-address"], "", "hopscan: unknown addr not-an-address\n"),
            (["-s", "fd00:99::1"], "hopscan: bind sending socket: Cannot assign requested address\n", ""),
        ]
        for args, err, out in cases:
            with self.subTest(args=args):
                r = self.trace("-n", *args, self.dst.v6)
                self.assertEqual((r.returncode, r.stderr, r.stdout), (1, err, out))

    def test_interface(self):
        r = self.trace("-n", "-q", "1", "-i", self.src.ifaces[0], self.dst.v6)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("WARNING", r.stderr)
        self.assertEqual(len(r.stdout.splitlines()), 4, r.stdout)
        r = self.trace("-n", "-q", "1", "-i", "nosuchif0", self.dst.v6)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stderr.startswith("WARNING: interface is ignored: No such device\n"
                                            f"hopscan to {self.dst.v6} "), r.stderr)
        self.assertEqual(len(r.stdout.splitlines()), 4, r.stdout)
        # With -s the interface plays no part at all.
        r = self.trace("-n", "-q", "1", "-s", self.src.v6, "-i", "nosuchif0", self.dst.v6)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("WARNING", r.stderr)

    def test_scoped_link_local_destination(self):
        # The first router by its link-local address on the source's link,
        # the scope given by interface name and by number: the probes leave
        # through that interface, from the source's own link-local address,
        # also where -s names that address.
        iface, peer_iface = self.src.ifaces[0], self.hosts[1].ifaces[0]
        peer = link_local(self.hosts[1], peer_iface)
        own = link_local(self.src, iface)
        index = self.src.run(["cat", f"/sys/class/net/{iface}/ifindex"]).stdout.strip()
        for scope in (iface, index):
            for extra in ([], ["-I"], ["-s", own]):
                with self.subTest(scope=scope, extra=extra):
                    r = self.trace("-n", "-q", "2", *extra, f"{peer}%{scope}")
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stderr, f"hopscan to {peer}%{scope} ({peer}) from {own}, "
                                               "30 hops max, 16 byte packets\n")
                    self.assert_lines(r.stdout, [hop_line(1, peer, TIME, TIME)])
        r = self.trace("-n", f"{peer}%nosuchif0")
        self.assertEqual((r.returncode, r.stderr), (1, f"hopscan: unknown host {peer}%nosuchif0\n"))


def link_local(host, iface):
    out = host.run(["ip", "-6", "-o", "addr", "show", "dev", iface, "scope", "link"]).stdout
    return out.split()[3].split("/")[0]


if __name__ == "__main__":
    unittest.main()
