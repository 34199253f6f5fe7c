"""hopscan6 against a made-up path behind a TUN device (hostile_peer.py):
quotes that only look like answers, answers out of order, a stream of other
messages, and what the command line makes of the port and of options after
the host. Each row runs the program once and checks its status, what it
printed, the probes the peer saw and, where waits decide it, how long the
run took."""
import json
import os
import subprocess
import sys
import time
import unittest

import hosts
from tracelab import PROGRAM

hosts.require_root("the hopscan6 hostile peer test")

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile_peer.py")
DEST = "fd00:98::9"
T = "T ms"  # every time, once masked
WAIT = 2    # -w of the rows that wait


def dump(size):
    """The -v dump of a Time Exceeded of `size` bytes quoting one of our probes."""
    return (r"\n%d bytes from fd00:99::1 to fd00:98::9: icmp type 3 \(Time Exceeded in Transit\) code 0\n"
            r"(?:\d\d: x[0-9a-f]{8}\n){%d}" % (size, (size - 40) // 4))


DUMP = dump(80)


def mask(text):
    import re
    return re.sub(r"\d+(?:\.\d+)?(?:e[-+]\d+)? ms", "T ms", text)


# name, arguments, peer script, status, stdout once masked (a regular
# expression where it holds a dump), stderr (None: the banner alone),
# (hop limit, port) of each probe the peer saw, least and most seconds.
ROWS = [
    ("first fragment quote answers", ["-q", "1", "-w", "2"],
     {"dest_hop": 2, "hops": {"1": {"kind": "frag_first"}}},
     0, f" 1  fd00:97::1  {T}\n 2  {DEST}  {T}\n", None, [(1, 33434), (2, 33434)], None),
    ("later fragment quote is never an answer", ["-q", "1", "-w", str(WAIT)],
     {"dest_hop": 2, "hops": {"1": {"kind": "frag_later"}}},
     0, f" 1  *\n 2  {DEST}  {T}\n", None, [(1, 33434), (2, 33434)], (WAIT, 2 * WAIT)),
    ("later fragment quote is dumped with -v", ["-v", "-q", "1", "-w", str(WAIT), "-m", "2"],
     {"dest_hop": 3, "hops": {"1": {"kind": "frag_later"}, "2": {"kind": "frag_first"}}},
     0, r"^ 1 " + DUMP + r" \*\n 2  fd00:97::2  T ms\n$", None, [(1, 33434), (2, 33434)], None),
    # A router that answers two probes of three, as a rate limit does:
    # two marks of three end the trace, the lost probe printed too.
    ("a partly marked hop ends the trace", ["-w", str(WAIT)],
     {"dest_hop": 3, "hops": {"2": {"kind": "addr_unreach"}}, "silent_probes": [6]},
     0, f" 1  fd00:97::1  {T}  {T}  {T}\n 2  fd00:97::2  {T} !H  {T} !H *\n", None,
     [(1, 33434)] * 3 + [(2, 33434)] * 3, (WAIT, 2 * WAIT)),
    # Our id and port, a number not yet sent: shown, and no answer to it.
    ("a quote of a probe not yet sent is dumped, not taken", ["-v", "-q", "1", "-w", str(WAIT), "-m", "2"],
     {"dest_hop": 3, "hops": {"1": {"kind": "te_ahead"}}},
     0, r"^ 1 " + dump(72) + r" \*\n 2  fd00:97::2  T ms\n$", None, [(1, 33434), (2, 33434)], (WAIT, 2 * WAIT)),
    ("quote one byte short is no answer", ["-q", "1", "-w", str(WAIT)],
     {"dest_hop": 2, "hops": {"1": {"kind": "short"}}},
     0, f" 1  *\n 2  {DEST}  {T}\n", None, [(1, 33434), (2, 33434)], (WAIT, 2 * WAIT)),
    # The line starts with no responder shown, not with ::.
    ("an answer from :: shows ::", ["-q", "2"],
     {"dest_hop": 2, "hops": {"1": {"kind": "unspecified"}}},
     0, f" 1  ::  {T}  {T}\n 2  {DEST}  {T}  {T}\n", None, [(1, 33434)] * 2 + [(2, 33434)] * 2, None),
    ("-p takes the low 16 bits of the number as written", ["-q", "1", "-p", "4294967297"],
     {"dest_hop": 1}, 0, f" 1  {DEST}  {T}\n", None, [(1, 1)], None),
    ("-p beyond 64 bits", ["-q", "1", "-p", "18446744073709617153"],
     {"dest_hop": 1}, 0, f" 1  {DEST}  {T}\n", None, [(1, 1)], None),
    ("-p whose low 16 bits are 0", ["-p", "4294967296"],
     {"dest_hop": 1}, 1, "", "hopscan: port must be >0.\n", [], None),
    ("an option after the host is the size operand", [DEST, "-5"],
     {"dest_hop": 1}, 1, "", "hopscan: packet size must be 16 <= s < 65535.\n", [], None),
    ("answers in reverse order land on their own lines", ["-q", "2", "-N", "8"],
     {"dest_hop": 4, "hops": {"1": {"delay": 0.6}, "2": {"delay": 0.4}, "3": {"delay": 0.2}}},
     0, f" 1  fd00:97::1  {T}  {T}\n 2  fd00:97::2  {T}  {T}\n 3  fd00:97::3  {T}  {T}\n"
        f" 4  {DEST}  {T}  {T}\n",
     None, [(1, 33434)] * 2 + [(2, 33434)] * 2 + [(3, 33434)] * 2 + [(4, 33434)] * 2, (0.6, WAIT)),
    ("each probe waits from its own sending", ["-q", "1", "-N", "4", "-w", str(WAIT)],
     {"dest_hop": 3, "hops": {"1": {"kind": "silent"}, "2": {"kind": "silent"}}},
     0, f" 1  *\n 2  *\n 3  {DEST}  {T}\n", None, [(1, 33434), (2, 33434), (3, 33434), (4, 33434)],
     (WAIT, 2 * WAIT)),
    ("a stream of other messages holds no probe past its wait", ["-q", "1", "-N", "2", "-w", str(WAIT)],
     {"dest_hop": 2, "hops": {"1": {"kind": "silent"}}, "noise_every": 0.002},
     0, f" 1  *\n 2  {DEST}  {T}\n", None, [(1, 33434), (2, 33434)], (WAIT, 2 * WAIT)),
]


class HostilePeerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = hosts.Lab().__enter__()
        cls.src = cls.lab.host("src")

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def start_peer(self, script):
        peer = self.src.popen([sys.executable, PEER, "hs6tun0", json.dumps(script)],
                              stdout=subprocess.PIPE, text=True)
        self.assertEqual(peer.stdout.readline(), "ready\n")
        return peer

    def stop_peer(self, peer):
        peer.kill()
        seen = [tuple(int(f) for f in line.split()[1:3]) for line in peer.communicate(timeout=10)[0].splitlines()]
        # The device goes with the peer; the next row makes its own.
        deadline = time.monotonic() + 10
        while self.src.run(["ip", "link", "show", "hs6tun0"], check=False).returncode == 0:
            self.assertLess(time.monotonic(), deadline, "the TUN device stayed")
            time.sleep(0.01)
        return seen

    def test_rows(self):
        for name, args, script, status, out, err, probes, took in ROWS:
            with self.subTest(name):
                peer = self.start_peer(script)
                argv = [PROGRAM, "-n"] + args + ([] if DEST in args else [DEST])
                t0 = time.monotonic()
                r = self.src.run(argv, check=False, timeout=60)
                elapsed = time.monotonic() - t0
                seen = self.stop_peer(peer)
                self.assertEqual(r.returncode, status, r.stderr)
                if out.startswith("^"):
                    self.assertRegex(mask(r.stdout), out)
                else:
                    self.assertEqual(mask(r.stdout), out)
                if err is None:
                    self.assertRegex(r.stderr, rf"^hopscan to {DEST} \({DEST}\) from fd00:99::1, \d+ hops max, "
                                               r"16 byte packets\n$")
                else:
                    self.assertEqual(r.stderr, err)
                # Probes past the end may still be on their way to the peer
                # when the tracer ends: the ones it printed come first.
                self.assertEqual(seen[:len(probes)], probes)
                if took:
                    self.assertGreaterEqual(elapsed, took[0])
                    self.assertLess(elapsed, took[1])

    def test_multipath_answer_from_unspecified(self):
        # -M shows a responder at :: as the plain trace does: on its hop
        # line, on its link and in -j.
        script = {"dest_hop": 2, "hops": {"1": {"kind": "unspecified"}}}
        for args in (["-M"], ["-M", "-j"]):
            with self.subTest(args=args):
                peer = self.start_peer(script)
                r = self.src.run([PROGRAM, "-n", "-q", "2"] + args + [DEST], check=False, timeout=60)
                self.stop_peer(peer)
                self.assertEqual(r.returncode, 0, r.stderr)
                if "-j" in args:
                    doc = json.loads(r.stdout)
                    self.assertEqual([[n["address"] for n in hop["nodes"]] for hop in doc["hops"]], [["::"], [DEST]])
                    self.assertEqual([(lk["from"], lk["to"]) for lk in doc["hops"][1]["links"]], [("::", DEST)])
                else:
                    self.assertRegex(mask(r.stdout), rf"^ 1  ::(  {T})+\n 2  {DEST}(  {T})+\n 1-2  :: -> {DEST}\n$")

    def test_answered_probes_behind_a_silent_hop_still_count(self):
        # Hop 1 is silent and the destination answers from hop 2 on: while
        # the first probe waits, the ones answered after it are not printed
        # yet and still fill the window, so exactly -N probes go out. Once
        # the wait ends, the first two probes settle together and end the
        # trace, so no other probe can follow them.
        script = {"dest_hop": 2, "hops": {"1": {"kind": "silent"}}}
        for in_flight in (2, 4, 16):
            with self.subTest(in_flight=in_flight):
                peer = self.start_peer(script)
                r = self.src.run([PROGRAM, "-n", "-q", "1", "-N", str(in_flight), "-w", str(WAIT), DEST],
                                 check=False, timeout=60)
                seen = self.stop_peer(peer)
                self.assertEqual((r.returncode, mask(r.stdout)), (0, f" 1  *\n 2  {DEST}  {T}\n"), r.stderr)
                self.assertEqual(seen, [(hop, 33434) for hop in range(1, in_flight + 1)])


if __name__ == "__main__":
    unittest.main()
