"""Responders' names looked up aside, through the namespace chain and a
name server of our own in the source's namespace: with a server that takes
3 s for every answer, a trace takes one lookup's time more than with -n,
not one per responder, with -M too, and with another trace looping to the
same host no answer that the capture shows arriving is printed as a star;
with a quick server, each responder is looked up once per hop, on the text
lines and with -j alike, and with -M, whose links show the names again."""
import ipaddress
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

import hosts
from tracelab import PROGRAM, TIME, ChainTest, hop_line, private_names

hosts.require_root("the hopscan6 names test")

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "slow_names.py")
DELAY = 3.0
# What the time bound allows beyond the -n trace and one lookup: starting
# the program in its namespaces and a loaded machine, well short of a
# second lookup.
ALLOWANCE = 1.0

# Every answer to a UDP probe that reaches the source's link, as the
# process id and probe number its quote carries, printed as JSON once
# stdin closes.
CAPTURE = r"""
import json, select, socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x86dd))
s.setsockopt(socket.SOL_SOCKET, 33, 1 << 24)  # SO_RCVBUFFORCE: the other trace is busy
s.bind((sys.argv[1], 0))
print("ready", flush=True)
answered = {}
done = False
while True:
    if not done and sys.stdin in select.select([s, sys.stdin], [], [])[0]:
        done = True
        s.setblocking(False)
    try:
        frame, where = s.recvfrom(2048)
    except BlockingIOError:
        break
    ip = frame[14:]
    if where[2] == socket.PACKET_OUTGOING or len(ip) < 104 or ip[6] != 58 or ip[40] not in (1, 3):
        continue
    if ip[40 + 8 + 6] != 17:
        continue
    pid, seq = int.from_bytes(ip[96:100], "big"), int.from_bytes(ip[100:104], "big")
    answered.setdefault(pid, []).append(seq)
print(json.dumps(answered), flush=True)
"""

RESULT = re.compile(r" \*|  " + TIME)


class NamesTest(ChainTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tmp = tempfile.TemporaryDirectory()
        os.chmod(cls.tmp.name, 0o755)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()
        super().tearDownClass()

    def name_server(self, delay):
        """Names for the three routers and the destination behind a server
        on the source's loopback; returns the server and the names."""
        names = {a: f"hop{i + 1}.lab.test" for i, a in enumerate(self.routers[:3] + [self.dst.v6])}
        server = self.src.popen([sys.executable, SERVER, "::1", str(delay)] + [f"{a}={n}" for a, n in names.items()],
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(server.kill)
        self.assertEqual(server.stdout.readline(), "ready\n")
        return server, names

    def queries(self, server):
        """The queries the server has read since the last call, once it has
        been quiet for a moment."""
        seen = []
        os.set_blocking(server.stdout.fileno(), False)
        quiet_since = time.monotonic()
        while time.monotonic() - quiet_since < 0.3:
            line = server.stdout.readline()
            if line:
                seen.append(line.split()[1])
                quiet_since = time.monotonic()
            else:
                time.sleep(0.02)
        return seen

    def named(self, *args):
        return self.src.cmd(private_names(self.tmp.name, [PROGRAM] + list(args), nameserver="::1"))

    def timed(self, argv):
        t0 = time.monotonic()
        r = subprocess.run(argv, capture_output=True, text=True, timeout=120)
        return r, time.monotonic() - t0

    def expected_lines(self, names, q):
        hops = self.routers[:3] + [self.dst.v6]
        return [hop_line(i + 1, f"{names[a]} ({a})", *[TIME] * q) for i, a in enumerate(hops)]

    def expected_multipath_lines(self, names):
        """-M's hop lines, each responder once with its times, and its links."""
        hops = self.routers[:3] + [self.dst.v6]
        shown = [f"{names[a]} ({a})" for a in hops]
        lines = [hop_line(i + 1, s, TIME) + f"(?:  {TIME})*" for i, s in enumerate(shown)]
        return lines + [re.escape(f"{i + 1:2d}-{i + 2}  {a} -> {b}") for i, (a, b) in enumerate(zip(shown, shown[1:]))]

    def assert_lines(self, stdout, patterns):
        lines = stdout.splitlines()
        self.assertEqual(len(lines), len(patterns), stdout)
        for line, pattern in zip(lines, patterns):
            self.assertRegex(line, "^" + pattern + "$")

    def test_a_slow_name_server_costs_one_lookup(self):
        server, names = self.name_server(DELAY)
        pointers = sorted(ipaddress.IPv6Address(a).reverse_pointer for a in names)
        numeric, numeric_took = self.timed(self.src.cmd([PROGRAM, "-n", self.dst.v6]))
        self.assertEqual(numeric.returncode, 0, numeric.stderr)
        multipath_numeric, multipath_took = self.timed(self.src.cmd([PROGRAM, "-n", "-M", self.dst.v6]))
        self.assertEqual(multipath_numeric.returncode, 0, multipath_numeric.stderr)
        for args in (["-N", "1"], ["-N", "16"], ["-M"], ["-M", "-N", "16"]):
            with self.subTest(args=args):
                r, took = self.timed(self.named(*args, self.dst.v6))
                self.assertEqual(r.returncode, 0, r.stderr)
                if "-M" in args:
                    self.assert_lines(r.stdout, self.expected_multipath_lines(names))
                else:
                    self.assert_lines(r.stdout, self.expected_lines(names, 3))
                self.assertGreaterEqual(took, DELAY)
                self.assertLessEqual(took, (multipath_took if "-M" in args else numeric_took) + DELAY + ALLOWANCE)
                self.assertEqual(sorted(self.queries(server)), pointers)

    def test_each_responder_looked_up_once_per_hop(self):
        server, names = self.name_server(0)
        pointers = sorted(ipaddress.IPv6Address(a).reverse_pointer for a in names)
        for args in ([], ["-j"], ["-N", "16"], ["-j", "-N", "16"], ["-M"], ["-M", "-j"], ["-M", "-N", "16"]):
            with self.subTest(args=args):
                r = subprocess.run(self.named(*args, self.dst.v6), capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                if "-M" in args and "-j" in args:
                    got = [[n["name"] for n in hop["nodes"]] for hop in json.loads(r.stdout)["hops"]]
                    self.assertEqual(got, [[names[a]] for a in self.routers[:3] + [self.dst.v6]])
                elif "-M" in args:
                    self.assert_lines(r.stdout, self.expected_multipath_lines(names))
                elif "-j" in args:
                    got = [[p["name"] for p in hop["probes"]] for hop in json.loads(r.stdout)["hops"]]
                    self.assertEqual(got, [[names[a]] * 3 for a in self.routers[:3] + [self.dst.v6]])
                else:
                    self.assert_lines(r.stdout, self.expected_lines(names, 3))
                self.assertEqual(sorted(self.queries(server)), pointers)

    def test_no_answer_lost_to_a_lookup(self):
        server, names = self.name_server(DELAY)
        # Another trace to the same host, over and over: its answers come
        # to the same address, into the same receive queue.
        other = self.src.popen(["sh", "-c", f'while :; do "{PROGRAM}" -n -N 16 {self.dst.v6}; done'],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(other.kill)
        capture = self.src.popen([sys.executable, "-c", CAPTURE, self.src.ifaces[0]],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.assertEqual(capture.stdout.readline(), "ready\n")
        runs = []
        for q in ("1", "3"):
            for _ in range(3):
                trace = subprocess.Popen(self.named("-q", q, self.dst.v6), stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True)
                out, err = trace.communicate(timeout=120)
                self.assertEqual(trace.returncode, 0, err)
                runs.append((trace.pid, int(q), out))
        other.kill()
        capture.stdin.close()
        answered = {int(pid): set(seqs) for pid, seqs in json.loads(capture.stdout.readline()).items()}
        capture.wait(timeout=30)
        # The other trace ran all along.
        self.assertGreater(len(answered), len(runs) + 10)
        for pid, q, out in runs:
            with self.subTest(pid=pid, q=q):
                results = {}
                for line in out.splitlines():
                    hop = int(line[:2])
                    for k, item in enumerate(RESULT.findall(line[3:])):
                        results[(hop - 1) * q + k + 1] = item
                lost = sorted(seq for seq in answered.get(pid, ()) if results.get(seq) == " *")
                self.assertEqual(lost, [], out)
                self.assertEqual(sorted(answered.get(pid, ())), sorted(results), out)
                self.assertEqual(len(out.splitlines()), 4, out)


if __name__ == "__main__":
    unittest.main()
