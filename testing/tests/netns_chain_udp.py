"""Three namespaces in a line; a UDP datagram crosses the router both ways
(IPv4 and IPv6), and the namespaces are gone afterwards."""
import subprocess
import sys
import unittest

import hosts

hosts.require_root("the namespace chain test")

RECEIVER = r"""
import socket, sys
fam = socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET
s = socket.socket(fam, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 5555))
print('ready', flush=True)
s.settimeout(10)
# The hop limit the datagram arrived with shows that it crossed the router.
if fam == socket.AF_INET6:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVHOPLIMIT, 1)
else:
    s.setsockopt(socket.IPPROTO_IP, getattr(socket, "IP_RECVTTL", 12), 1)
data, anc, _, peer = s.recvmsg(100, 64)
hops = [int.from_bytes(d[:4], sys.byteorder) for _, _, d in anc]
print(data.decode(), peer[0], *hops, flush=True)
"""

SENDER = r"""
import socket, sys
fam = socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET
s = socket.socket(fam, socket.SOCK_DGRAM)
if fam == socket.AF_INET6:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_UNICAST_HOPS, 64)
else:
    s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, 64)
s.sendto(b'across-the-chain', (sys.argv[1], 5555))
"""


class ChainTest(unittest.TestCase):
    def test_udp_end_to_end(self):
        with hosts.Lab() as lab:
            a, r, b = lab.chain(3)
            names = [h.ns for h in (a, r, b)]
            self.assertEqual(r.run(["sysctl", "-n", "net.ipv6.conf.all.forwarding"]).stdout.strip(), "1")
            self.assertEqual(r.run(["sysctl", "-n", "net.ipv6.icmp.ratelimit"]).stdout.strip(), "0")
            for dst, src in ((b.v4, a.v4), (b.v6, a.v6)):
                rx = b.popen([sys.executable, "-c", RECEIVER, dst], stdout=subprocess.PIPE, text=True)
                self.assertEqual(rx.stdout.readline().strip(), "ready")
                a.run([sys.executable, "-c", SENDER, dst])
                line = rx.stdout.readline().split()
                rx.wait(timeout=10)
                # Sent with the default limit of 64; the router took one off.
                self.assertEqual(line, ["across-the-chain", src, "63"])
        listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        for ns in names:
            self.assertNotIn(ns, listed)


if __name__ == "__main__":
    unittest.main()
