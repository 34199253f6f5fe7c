"""-j: one JSON document on standard output, read with Python's json
module and compared field by field (responders, names, marks, stars) with
the text trace of the same path: through the namespace chain with names,
one of them needing escapes; through a made-up path with marks and a lost
probe on one hop; with sends that fail."""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

import hosts
from tracelab import PROGRAM, TIME, ChainTest, hop_line, private_names

hosts.require_root("the hopscan6 JSON test")

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile_peer.py")
# Quote, backslash, control characters from both ends of the range below
# 0x20 (an escape sequence that sets a window's title among them), DEL, a
# letter beyond ASCII, a C1 control and a byte that is no UTF-8: as the
# resolver gave it, as -j has it and as the hop line shows it.
AWKWARD_NAME = b'r1"q\\b\x01\x1f\x1b]0;t\x07\x7f\xc3\xbc\xc2\x9b\xff.test'
AWKWARD_TEXT = 'r1"q\\b\x01\x1f\x1b]0;t\x07\x7f\u00fc\u009b\ufffd.test'
AWKWARD_SHOWN = 'r1"q\\b\\001\\037\\033]0;t\\007\\177\u00fc\\302\\233\\377.test'
# The destination's official name, which also stands in the banner: a
# screen cleared and a backspace.
FAR_NAME = b"far\x1b[2J\x08.test"
FAR_TEXT = "far\x1b[2J\x08.test"
FAR_SHOWN = "far\\033[2J\\010.test"

ITEM = re.compile(r" (?P<name>\S+) \((?P<paren>[^()]+)\)| (?P<addr>[0-9a-f:]+)(?= )|  (?P<rtt>\S+) ms"
                  r"| !(?P<mark>[NSH])| (?P<star>\*)")


def text_hops(stdout, numeric):
    """The hop lines as [(hop, [probe, ...])]; a probe is the responder's
    address and name (carried on from the last one shown) and its mark, or
    None for a star."""
    hops = []
    for line in stdout.decode("utf-8", errors="replace").splitlines():
        hop, rest = int(line[:2]), line[3:]
        probes, address, name, pos = [], None, None, 0
        while pos < len(rest):
            m = ITEM.match(rest, pos)
            assert m, f"cannot read {rest[pos:]!r} of {line!r}"
            pos = m.end()
            if m["star"]:
                probes.append(None)
            elif m["rtt"]:
                probes.append({"address": address, "name": name, "mark": None})
            elif m["mark"]:
                probes[-1]["mark"] = m["mark"]
            elif m["addr"]:
                address, name = m["addr"], None
            else:
                address, name = m["paren"], m["name"]
        hops.append((hop, probes))
    return hops


def without_names(hops):
    return [(hop, [p and (p["address"], p["mark"]) for p in probes]) for hop, probes in hops]


def json_hops(doc, numeric):
    hops = []
    for hop in doc["hops"]:
        probes = []
        for p in hop["probes"]:
            if p["rtt_ms"] is None:
                assert "address" not in p and "mark" not in p, p
                probes.append(None)
                continue
            assert isinstance(p["rtt_ms"], (int, float)) and p["rtt_ms"] >= 0, p
            assert ("name" in p) != numeric, p
            probes.append({"address": p["address"], "name": p.get("name"), "mark": p.get("mark")})
        hops.append((hop["hop"], probes))
    return hops


class JsonTest(ChainTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tmp = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()
        super().tearDownClass()

    def both(self, host, args, names=None):
        """The text and the JSON of two runs of the same trace, with the
        host names `names` if given; the JSON parsed, the banners compared."""
        wrap = (lambda argv: private_names(self.tmp.name, argv, hosts=names)) if names else list
        text = host.run(wrap([PROGRAM] + args), check=False, timeout=60, text=False)
        js = host.run(wrap([PROGRAM, "-j"] + args), check=False, timeout=60, text=False)
        self.assertEqual(text.returncode, js.returncode, js.stderr)
        self.assertEqual(text.stderr, js.stderr)
        doc = json.loads(js.stdout.decode("utf-8"))
        return text.stdout, doc

    def test_names_and_escapes(self):
        names = [b"%s %s" % (self.routers[0].encode(), AWKWARD_NAME), b"%s r2.test" % self.routers[1].encode(),
                 b"%s %s far.test" % (self.dst.v6.encode(), FAR_NAME)]
        text = self.src.run(private_names(self.tmp.name, [PROGRAM, "far.test"], hosts=names), check=False,
                            timeout=60, text=False)
        js = self.src.run(private_names(self.tmp.name, [PROGRAM, "-j", "far.test"], hosts=names), check=False,
                          timeout=60, text=False)
        self.assertEqual((text.returncode, js.returncode), (0, 0), js.stderr)
        banner = f"hopscan to {FAR_SHOWN} ({self.dst.v6}) from {self.src.v6}, 30 hops max, 16 byte packets\n"
        self.assertEqual(text.stderr.decode(), banner)
        self.assertEqual(js.stderr.decode(), banner)
        # Every control character below 0x20 is escaped in the document, the
        # last of them too (a raw one would not parse).
        self.assertIn(b"\\u001f", js.stdout)
        doc = json.loads(js.stdout.decode("utf-8"))
        self.assertEqual(doc["destination"], {"given": "far.test", "name": FAR_TEXT, "address": self.dst.v6})
        self.assertEqual(doc["source"], self.src.v6)
        self.assertEqual(doc["options"], {"max_hops": 30, "probes_per_hop": 3, "wait_seconds": 5, "size": 16,
                                          "method": "udp", "port": 33434, "in_flight": 1, "numeric": False})
        self.assertTrue(doc["reached"])
        hops, shown = json_hops(doc, numeric=False), text_hops(text.stdout, numeric=False)
        # The same responders and marks; the names as each form writes them.
        self.assertEqual(without_names(hops), without_names(shown))
        names = [probes[0]["name"] for _, probes in hops]
        self.assertEqual(names, [AWKWARD_TEXT, "r2.test", self.routers[2], FAR_TEXT])
        names = [probes[0]["name"] for _, probes in shown]
        self.assertEqual(names, [AWKWARD_SHOWN, "r2.test", self.routers[2], FAR_SHOWN])
        # Nothing else of the raw name reached the terminal.
        self.assertFalse(set(text.stdout + text.stderr) & (set(range(0x20)) - {0x0a} | {0x7f, 0xff}))

    def test_multipath_names_and_escapes(self):
        # -M's hop lines and its links show each name escaped, its -j
        # nodes hold it as the plain trace's document does.
        names = [b"%s %s" % (self.routers[0].encode(), AWKWARD_NAME), b"%s r2.test" % self.routers[1].encode(),
                 b"%s %s far.test" % (self.dst.v6.encode(), FAR_NAME)]
        text, doc = self.both(self.src, ["-M", "far.test"], names=names)
        self.assertFalse(set(text) & (set(range(0x20)) - {0x0a} | {0x7f, 0xff}), text)
        self.assertEqual(text.count(b"\n"), 4 + 3, text)
        hops = self.routers[:3] + [self.dst.v6]
        shown = [f"{n} ({a})" for n, a in zip([AWKWARD_SHOWN, "r2.test", self.routers[2], FAR_SHOWN], hops)]
        lines = text.decode("utf-8").splitlines()
        for i, (line, responder) in enumerate(zip(lines, shown)):
            self.assertRegex(line, "^" + hop_line(i + 1, responder, TIME) + f"(  {TIME})*$")
        self.assertEqual(lines[4:], [f"{i + 1:2d}-{i + 2}  {a} -> {b}"
                                     for i, (a, b) in enumerate(zip(shown, shown[1:]))])
        self.assertEqual([[(n["address"], n["name"]) for n in hop["nodes"]] for hop in doc["hops"]],
                         [[(a, n)] for a, n in zip(hops, [AWKWARD_TEXT, "r2.test", self.routers[2], FAR_TEXT])])

    def test_marks_and_stars(self):
        lab = hosts.Lab().__enter__()
        self.addCleanup(lab.close)
        src = lab.host("src")
        script = {"dest_hop": 3, "hops": {"2": {"kind": "addr_unreach"}}, "silent_probes": [6]}
        peer = src.popen([sys.executable, PEER, "hs6tun0", json.dumps(script)], stdout=subprocess.PIPE, text=True)
        self.assertEqual(peer.stdout.readline(), "ready\n")
        text, doc = self.both(src, ["-n", "-w", "2", "fd00:98::9"])
        self.assertFalse(doc["reached"])
        hops = json_hops(doc, numeric=True)
        self.assertEqual(hops, text_hops(text, numeric=True))
        self.assertEqual([p and p["mark"] for p in hops[1][1]], ["H", "H", None])

    def test_two_responders_on_one_hop(self):
        # Each probe's name is its own responder's, also where the
        # responder changes within the hop.
        lab = hosts.Lab().__enter__()
        self.addCleanup(lab.close)
        src = lab.host("src")
        script = {"dest_hop": 2, "hops": {"1": {"kind": "alternate"}}}
        peer = src.popen([sys.executable, PEER, "hs6tun0", json.dumps(script)], stdout=subprocess.PIPE, text=True)
        self.assertEqual(peer.stdout.readline(), "ready\n")
        text, doc = self.both(src, ["-w", "2", "fd00:98::9"], names=["fd00:97::1 one.test", "fd00:96::1 other.test"])
        hops = json_hops(doc, numeric=False)
        self.assertEqual(hops, text_hops(text, numeric=False))
        self.assertEqual([p["name"] for p in hops[0][1]], ["one.test", "other.test", "one.test"])

    def test_echo_probes(self):
        text, doc = self.both(self.src, ["-I", "-n", "-q", "1", self.dst.v6])
        self.assertEqual(doc["options"], {"max_hops": 30, "probes_per_hop": 1, "wait_seconds": 5, "size": 16,
                                          "method": "icmp", "in_flight": 1, "numeric": True})
        self.assertTrue(doc["reached"])
        self.assertEqual(json_hops(doc, numeric=True), text_hops(text, numeric=True))

    def test_nothing_but_the_document_on_stdout(self):
        # The -v dump of a message that answers nothing, and a refused -s
        # address, go to standard error.
        lab = hosts.Lab().__enter__()
        self.addCleanup(lab.close)
        src = lab.host("src")
        script = {"dest_hop": 3, "hops": {"1": {"kind": "frag_later"}}}
        peer = src.popen([sys.executable, PEER, "hs6tun0", json.dumps(script)], stdout=subprocess.PIPE, text=True)
        self.assertEqual(peer.stdout.readline(), "ready\n")
        r = src.run([PROGRAM, "-j", "-v", "-n", "-q", "1", "-w", "2", "-m", "2", "fd00:98::9"], check=False,
                    timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        doc = json.loads(r.stdout)
        self.assertEqual(json_hops(doc, numeric=True),
                         [(1, [None]), (2, [{"address": "fd00:97::2", "name": None, "mark": None}])])
        self.assertIn(": icmp type 3 (Time Exceeded in Transit) code 0\n", r.stderr)
        r = src.run([PROGRAM, "-j", "-s", "no:such:address:x", "fd00:98::9"], check=False, timeout=60)
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertEqual(r.stderr, "hopscan: unknown addr no:such:address:x\n")

    def test_failed_sends(self):
        text, doc = self.both(self.src, ["-n", "-q", "1", "-w", "2", "-m", "2", self.dst.v6, "65534"])
        self.assertEqual(text.count(b"ret=-1"), 2)
        self.assertEqual(doc["hops"], [{"hop": h, "probes": [{"rtt_ms": None, "sent_bytes": -1,
                                                              "send_error": "Message too long"}]}
                                       for h in (1, 2)])


if __name__ == "__main__":
    unittest.main()
