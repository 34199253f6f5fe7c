"""hopscan6 under equal-cost multipath: two paths of different lengths
between the source and the destination, split by a router that hashes each
flow onto one of them. Every probe of a run must look alike to that hash, so
that the whole trace follows one path.

    src - r1 - a1 - a2 ------ rj - dst
           \\                  /
            b1 - b2 - b3 ----

r1 spreads the traffic for the destination over a1 and b1, rj the traffic
back to the source over a2 and b3. First the test shows that the split is
real: datagrams from many source ports, with a hop limit that runs out
behind r1, are answered by both a1 and b1. Then it traces the destination
again and again (each run's socket gets its source port from the system)
and requires each trace to name the routers of one path only, hop for hop,
while a capture on r1 shows that every probe of a run carried the same
ports or identifier and the same flow label."""
import re
import select
import subprocess
import sys
import unittest

import hosts
from tracelab import PROGRAM, TIME

hosts.require_root("the hopscan6 equal-cost path test")

# What each splitting router hashes, and the one thing the source varies to
# show that it splits: the source port, which also changes the flow label
# the source's kernel gives a datagram.
POLICIES = [
    ("layer-4 hash: addresses, protocol, ports", 1),
    ("layer-3 hash: addresses, flow label, next header", 0),
]

# The probe methods: name, options, and whether the runs must between them
# use both paths. Across UDP runs the source port changes, and with it the
# hash; an Echo Request has no ports for the layer-4 hash.
METHODS = [
    ("UDP", (), True),
    ("ICMPv6 Echo", ("-I",), False),
]
IN_FLIGHT = ("1", "16")

MIN_RUNS = 10      # at least this many runs with this many source ports ...
MAX_RUNS = 40      # ... and, where asked, until both paths came up
PROBES = 3
SPLIT_PORTS = 32   # all on one path by chance: 2 in 2^32

# Datagrams from SPLIT_PORTS sockets (source ports from the system) with hop
# limit 2, and which router's Time Exceeded answered each source port.
SPLIT = r"""
import select, socket, struct, sys, time
src, dst, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
raw = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
raw.bind((src, 0))
socks = []
for _ in range(count):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.bind((src, 0))
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_UNICAST_HOPS, 2)
    socks.append(s)
ports = {s.getsockname()[1] for s in socks}
for s in socks:
    s.sendto(bytes(16), (dst, 33434))
answers = {}
deadline = time.monotonic() + 10
while len(answers) < len(ports):
    left = deadline - time.monotonic()
    if left <= 0 or not select.select([raw], [], [], left)[0]:
        break
    msg, peer = raw.recvfrom(2048)
    # Time Exceeded quoting a UDP datagram: its source port at 48.
    if len(msg) >= 56 and msg[0] == 3 and msg[14] == 17:
        port = struct.unpack("!H", msg[48:50])[0]
        if port in ports:
            answers[port] = peer[0]
for port, responder in sorted(answers.items()):
    print(port, responder)
"""

# The probes from src to dst as they enter r1, read on a packet socket: one
# line per probe with what a hash can see besides the addresses. It prints
# "ready" once bound, and ends when its stdin closes and no probe has come
# for a moment.
CAPTURE = r"""
import select, socket, struct, sys, time
iface, src, dst = sys.argv[1], socket.inet_pton(socket.AF_INET6, sys.argv[2]), socket.inet_pton(socket.AF_INET6, sys.argv[3])
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x86DD))
s.bind((iface, 0x86DD))
print("ready", flush=True)
closing = None
while True:
    wait = None if closing is None else max(0.0, closing - time.monotonic())
    ready = select.select([s] + ([sys.stdin] if closing is None else []), [], [], wait)[0]
    if not ready:
        break
    if sys.stdin in ready:
        sys.stdin.read()
        closing = time.monotonic() + 0.3
        continue
    frame, where = s.recvfrom(65536)
    ip = frame[14:]
    if where[2] == socket.PACKET_OUTGOING or len(ip) < 48 or ip[8:24] != src or ip[24:40] != dst:
        continue
    label = struct.unpack("!I", ip[0:4])[0] & 0xFFFFF
    if ip[6] == 17:
        sport, dport = struct.unpack("!HH", ip[40:44])
        print("udp", sport, dport, label, ip[7], flush=True)
    elif ip[6] == 58 and ip[40] == 128:
        ident, = struct.unpack("!H", ip[44:46])
        print("echo", ident, 0, label, ip[7], flush=True)
    if closing is not None:
        closing = time.monotonic() + 0.3
"""


def supports(option):
    """Whether the usage text offers the option among its flags."""
    r = subprocess.run([PROGRAM, "-h"], capture_output=True, text=True, timeout=30)
    return re.search(r"\[-[A-Za-z]*%s[A-Za-z]*\]" % option[1:], r.stderr) is not None


class EcmpPathTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = lab = hosts.Lab().__enter__()
        names = ["src", "r1", "a1", "a2", "b1", "b2", "b3", "rj", "dst"]
        h = {n: lab.host(n, router=n not in ("src", "dst")) for n in names}
        links = {}
        for i, (left, right) in enumerate([("src", "r1"), ("r1", "a1"), ("a1", "a2"), ("a2", "rj"),
                                           ("r1", "b1"), ("b1", "b2"), ("b2", "b3"), ("b3", "rj"),
                                           ("rj", "dst")]):
            links[left, right] = lab.link(h[left], h[right], [f"fd00:ec:{i}::1/64"], [f"fd00:ec:{i}::2/64"])

        def addr(host, peer):
            """host's address on its link to peer."""
            if (host, peer) in links:
                return h[host].addrs6[h[host].ifaces.index(links[host, peer][0])]
            return h[host].addrs6[h[host].ifaces.index(links[peer, host][1])]

        def dev(host, peer):
            return links[host, peer][0] if (host, peer) in links else links[peer, host][1]

        src_net, dst_net = "fd00:ec:0::/64", "fd00:ec:8::/64"
        h["src"].ip("-6", "route", "add", "default", "via", addr("r1", "src"))
        h["dst"].ip("-6", "route", "add", "default", "via", addr("rj", "dst"))
        # The two splitting routers: one route, two next hops.
        for router, net, first, second in (("r1", dst_net, "a1", "b1"), ("rj", src_net, "a2", "b3")):
            h[router].ip("-6", "route", "add", net,
                         "nexthop", "via", addr(first, router), "dev", dev(router, first),
                         "nexthop", "via", addr(second, router), "dev", dev(router, second))
        # The routers of each path: back towards r1 for the source, on
        # towards rj for everything else.
        for path in (["r1", "a1", "a2", "rj"], ["r1", "b1", "b2", "b3", "rj"]):
            for back, here, on in zip(path, path[1:], path[2:]):
                h[here].ip("-6", "route", "add", src_net, "via", addr(back, here))
                h[here].ip("-6", "route", "add", "default", "via", addr(on, here))

        cls.h = h
        cls.src_addr, cls.dst_addr = h["src"].addrs6[0], h["dst"].addrs6[0]
        cls.capture_iface = dev("r1", "src")
        # Every address of a host answers for that host.
        cls.owner = {a: n for n, host in h.items() for a in host.addrs6}
        cls.paths = {"a": ["r1", "a1", "a2", "rj", "dst"], "b": ["r1", "b1", "b2", "b3", "rj", "dst"]}

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def set_policy(self, policy):
        for router in ("r1", "rj"):
            self.h[router].sysctl("net.ipv6.fib_multipath_hash_policy", policy)

    def assert_split(self):
        """Different source ports take both paths: hop limit 2 runs out at
        a1 on one and at b1 on the other."""
        r = self.h["src"].run(["python3", "-c", SPLIT, self.src_addr, self.dst_addr, str(SPLIT_PORTS)],
                              timeout=60)
        answers = [line.split() for line in r.stdout.splitlines()]
        self.assertEqual(len(answers), SPLIT_PORTS, r.stdout + r.stderr)
        responders = sorted({self.owner.get(a, a) for _, a in answers})
        self.assertEqual(responders, ["a1", "b1"], "the topology does not split flows:\n" + r.stdout)

    def trace(self, options):
        """One run of the program with a capture on r1; the routers it
        named, hop by hop, and the probes captured."""
        cap = self.h["r1"].popen(["python3", "-c", CAPTURE, self.capture_iface, self.src_addr, self.dst_addr],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            if not select.select([cap.stdout], [], [], 30)[0]:
                self.fail("the capture on r1 did not start")
            self.assertEqual(cap.stdout.readline(), "ready\n")
            r = self.h["src"].run([PROGRAM, "-n", "-q", str(PROBES)] + options + [self.dst_addr],
                                  check=False, timeout=120)
            cap.stdin.close()
            probes = [line.split() for line in cap.stdout.read().splitlines()]
            self.assertEqual(cap.wait(timeout=30), 0)
        finally:
            if cap.poll() is None:
                cap.kill()
                cap.wait()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        hops = []
        for n, line in enumerate(r.stdout.splitlines(), 1):
            self.assertRegex(line, "^%2d ( \\S+(  %s)+)+$" % (n, TIME), r.stdout)
            hops.append([self.owner.get(a, a) for a in re.findall(r" ([0-9a-f:]*:[0-9a-f:]*)(?=  )", line)])
        return r.stdout, hops, probes

    def assert_one_path(self, name, options, both_paths):
        taken, sources = set(), set()
        runs = 0
        while runs < MIN_RUNS or len(sources) < MIN_RUNS or (both_paths and len(taken) < 2):
            self.assertLess(runs, MAX_RUNS, f"{runs} runs: paths {sorted(taken)}, {len(sources)} sources")
            runs += 1
            out, hops, probes = self.trace(options)
            # Each hop line names one router, and hop for hop they are the
            # routers of one path.
            for line in hops:
                self.assertEqual(len(set(line)), 1, f"{name}, run {runs}: a hop line with several routers\n{out}")
            route = [line[0] for line in hops]
            path = [p for p, routers in self.paths.items() if routers == route]
            self.assertTrue(path, f"{name}, run {runs}: the trace follows no single path\n{out}")
            taken.add(path[0])
            # Every probe of the run alike: protocol, ports or identifier,
            # flow label.
            self.assertGreaterEqual(len(probes), PROBES * len(hops), f"{name}, run {runs}: {probes}")
            keys = {tuple(p[:4]) for p in probes}
            self.assertEqual(len(keys), 1, f"{name}, run {runs}: probes that differ to a hash: {sorted(keys)}")
            sources.add(keys.pop()[1])

    def test_one_path_under_multipath(self):
        # A method whose options this build does not offer is no row of the
        # table at all: it is neither run nor reported as skipped.
        methods = [m for m in METHODS if all(supports(o) for o in m[1])]
        for name, options, _ in set(METHODS) - set(methods):
            print(f"{PROGRAM} offers no {' '.join(options)}: no {name} rows", file=sys.stderr)
        for policy_name, policy in POLICIES:
            self.set_policy(policy)
            split = False
            with self.subTest(policy_name, check="the paths split"):
                self.assert_split()
                split = True
            if not split:
                continue   # the traces would prove nothing
            for name, options, both_paths in methods:
                for n in IN_FLIGHT:
                    with self.subTest(policy_name, method=name, in_flight=n):
                        self.assert_one_path(f"{name} -N {n}", list(options) + ["-N", n], both_paths)


if __name__ == "__main__":
    unittest.main()
