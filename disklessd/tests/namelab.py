"""A real name server for the daemon's resolver, inside a bootlab world.

    bootlab.enter()
    with bootlab.World(params=...) as w, namelab.Names(w, hosts=[...]) as n:
        n.delay = 0.2            # seconds before a query reaches the server
        n.drop = True            # or: no query reaches it
        d = w.daemon(["-d"])
        n.count("ws1.test.example")

dnsmasq (Debian's) answers the forward and reverse zones of the given
"address name" lines on 127.0.0.2 and refuses nothing else: names under
test.example and addresses under 198.18/16 it does not know are NXDOMAIN.
The daemon's resolver asks 127.0.0.1, where a proxy of ours (a thread of
the test) holds each query for `delay`, or drops it, and counts it. The
world's /etc/resolv.conf, /etc/nsswitch.conf ("hosts: files dns") and
/etc/hosts are files of its own, bind-mounted in its private mount
namespace; the daemon is started without nss_wrapper.
"""
import heapq
import os
import select
import shutil
import socket
import struct
import subprocess
import threading
import time

import bootlab

SERVER = ("127.0.0.2", 53)
PROXY = ("127.0.0.1", 53)
DOMAIN = "test.example"


def question(packet):
    """(name, type) of a DNS query, or None."""
    if len(packet) < 12:
        return None
    at, labels = 12, []
    while at < len(packet):
        n = packet[at]
        if n == 0 or n & 0xc0:
            break
        labels.append(packet[at + 1:at + 1 + n].decode("ascii", "replace"))
        at += 1 + n
    if at + 5 > len(packet):
        return None
    return ".".join(labels).lower(), struct.unpack(">H", packet[at + 1:at + 3])[0]


def reverse_name(dotted):
    return ".".join(reversed(dotted.split("."))) + ".in-addr.arpa"


class Names:
    def __init__(self, world, hosts=(), etc_hosts=()):
        self.world = world
        self.hosts = list(hosts)          # "address name [alias...]" served by DNS
        self.etc_hosts = list(etc_hosts)  # lines of the world's /etc/hosts
        self.delay = 0.0
        self.drop = False
        self.queries = []                 # (time, name, type) as they reached the proxy
        self.lock = threading.Lock()
        self.stopping = False

    def __enter__(self):
        if shutil.which("dnsmasq") is None:
            raise RuntimeError("dnsmasq is not installed (package dnsmasq-base)")
        d = self.world.dir
        files = {
            "resolv.conf": f"nameserver {PROXY[0]}\nsearch {DOMAIN}\n",
            "nsswitch.conf": "passwd: files\ngroup: files\nhosts: files dns\n"
                             "services: files\nprotocols: files\nrpc: files\n",
            "hosts": "127.0.0.1 localhost\n" + "".join(h + "\n" for h in self.etc_hosts),
        }
        for name, text in files.items():
            path = os.path.join(d, "etc-" + name)
            with open(path, "w") as f:
                f.write(text)
            subprocess.run(["mount", "--bind", path, "/etc/" + name], check=True)
        zone = os.path.join(d, "dns-hosts")
        with open(zone, "w") as f:
            f.write("".join(h + "\n" for h in self.hosts))
        subprocess.run(["ip", "addr", "add", SERVER[0] + "/8", "dev", "lo"], check=False,
                       capture_output=True)
        self.dnsmasq = subprocess.Popen(
            ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
             "--no-hosts", "--no-poll", "--pid-file=", "--user=root", "--group=root",
             f"--listen-address={SERVER[0]}", "--bind-interfaces", f"--port={SERVER[1]}",
             f"--addn-hosts={zone}", f"--local=/{DOMAIN}/", "--local=/18.198.in-addr.arpa/",
             "--cache-size=0"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.world.procs.append(self.dnsmasq)
        self.outside = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.outside.bind(PROXY)
        self.inside = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.inside.connect(SERVER)
        self.thread = threading.Thread(target=self.relay, daemon=True)
        self.thread.start()
        # Plain lookups: the daemon of this world asks the name server. A
        # sanitizer build's options pass.
        self.world.env = {k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")}
        self.world.env["PATH"] = os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
        bootlab.wait_for(self.answering, what="dnsmasq")
        with self.lock:
            self.queries.clear()
        return self

    def __exit__(self, *exc):
        self.stopping = True
        self.thread.join(timeout=5)
        self.outside.close()
        self.inside.close()
        return False

    def answering(self):
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.settimeout(0.2)
        try:
            probe.sendto(b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                         b"\x09localhost\x00\x00\x01\x00\x01", SERVER)
            return probe.recv(512)[:2] == b"\x12\x34"
        except OSError:
            return False
        finally:
            probe.close()

    def relay(self):
        """Client queries to the server after `delay` (or never), answers back
        to whoever asked with that id and question."""
        waiting = []  # (due, seq, packet)
        asked = {}    # (id, question bytes) -> [client addresses]
        seq = 0
        while not self.stopping:
            timeout = 0.05
            if waiting:
                timeout = max(0.0, min(timeout, waiting[0][0] - time.monotonic()))
            readable, _, _ = select.select([self.outside, self.inside], [], [], timeout)
            now = time.monotonic()
            if self.outside in readable:
                packet, sender = self.outside.recvfrom(4096)
                q = question(packet)
                with self.lock:
                    self.queries.append((now, q[0] if q else None, q[1] if q else None))
                    delay, drop = self.delay, self.drop
                if not drop and q is not None:
                    asked.setdefault((packet[:2], self.question_bytes(packet)), []).append(sender)
                    seq += 1
                    heapq.heappush(waiting, (now + delay, seq, packet))
            if self.inside in readable:
                packet = self.inside.recv(4096)
                key = (packet[:2], self.question_bytes(packet))
                for sender in asked.pop(key, []):
                    self.outside.sendto(packet, sender)
            while waiting and waiting[0][0] <= time.monotonic():
                _, _, packet = heapq.heappop(waiting)
                self.inside.send(packet)

    @staticmethod
    def question_bytes(packet):
        at = 12
        while at < len(packet) and packet[at] != 0:
            at += 1 + packet[at]
        return packet[12:at + 5]

    def count(self, name, qtype=None):
        """How many queries for name (any type, or qtype: 1 A, 12 PTR) came."""
        with self.lock:
            return sum(1 for _, n, t in self.queries
                       if n == name.lower() and (qtype is None or t == qtype))

    def names_asked(self):
        with self.lock:
            return [n for _, n, _ in self.queries]

    def last_query_time(self):
        with self.lock:
            return self.queries[-1][0] if self.queries else None

    def clear(self):
        with self.lock:
            self.queries.clear()
