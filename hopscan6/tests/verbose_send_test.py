"""-v dumps messages that answer no probe inside the hop line; a probe too
large for one datagram is reported and then lost."""
import re
import subprocess
import sys
import unittest

import hosts
from tracelab import PROGRAM, TIME, ChainTest, hop_line

# One ICMPv6 echo request with 56 bytes of data (the kernel fills in the
# checksum on ICMPv6 raw sockets); its reply is 64 bytes long.
ECHO_REQUEST = r"""
import socket, sys
s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
s.sendto(bytes([128, 0, 0, 0, 0x12, 0x34, 0, 1]) + bytes(range(56)), (sys.argv[1], 0))
"""

hosts.require_root("the hopscan6 verbose and send test")


class VerboseAndSendTest(ChainTest):
    def test_echo_reply_is_dumped_inside_the_hop_line(self):
        r2 = self.hosts[2]
        r2.ip("-6", "route", "replace", "blackhole", "fd00:77:3::/64")
        self.addCleanup(r2.ip, "-6", "route", "replace", "fd00:77:3::/64", "via", self.hosts[3].addrs6[0])
        trace = self.src.popen([PROGRAM, "-n", "-v", "-q", "1", "-w", "3", "-m", "2", self.dst.v6],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # Once hop 1's line is out, hop 2's probe is being waited for.
        out = ""
        while not out.endswith(" ms\n"):
            line = trace.stdout.readline()
            self.assertNotEqual(line, "", "the trace ended early")
            out += line
        # An echo exchange of our own: its reply comes to the traced source address.
        self.src.run([sys.executable, "-c", ECHO_REQUEST, self.routers[0]])
        rest, err = trace.communicate(timeout=30)
        out += rest
        self.assertEqual(trace.returncode, 0, err)
        # Neighbour discovery may bring other messages for the source
        # address at any time; each dump stands on lines of its own.
        dump = r"\n\d+ bytes from \S+ to \S+: icmp type \d+ \([^)]*\) code \d+\n(?:\d+: x[0-9a-f]{8}\n)*"
        echo = (r"\n64 bytes from \S+ to \S+: icmp type 129 \(Echo Reply\) code 0\n" +
                "".join(r"%2d: x[0-9a-f]{8}\n" % label for label in range(40, 64, 4)))
        self.assertRegex(out, r"\n 2 (?:%s)*%s(?:%s)* \*\n$" % (dump, echo, dump))
        self.assertRegex(re.sub(dump, "", out),
                         "^" + hop_line(1, self.routers[0], TIME) + r"\n" + hop_line(2, "*") + r"\n$")

    def test_without_v_nothing_is_dumped(self):
        r = self.src.run([PROGRAM, "-n", "-q", "1", self.dst.v6], check=False, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("bytes from", r.stdout)
        self.assertEqual(len(r.stdout.splitlines()), 4, r.stdout)

    def test_refused_send_prints_error_and_short_send_line(self):
        r = self.src.run([PROGRAM, "-n", "-q", "1", "-w", "2", "-m", "2", self.dst.v6, "65534"],
                         check=False, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, f"hopscan to {self.dst.v6} ({self.dst.v6}) from {self.src.v6}, "
                                   "2 hops max, 65534 byte packets\n"
                                   "sendto: Message too long\nsendto: Message too long\n")
        short = f"hopscan: wrote {self.dst.v6} 65534 chars, ret=-1\n"
        self.assertEqual(r.stdout, f" 1 {short} *\n 2 {short} *\n")


if __name__ == "__main__":
    unittest.main()
