"""A made-up path behind a TUN device, answering hopscan6's probes as its
script says: routers fd00:97::<hop>, the destination fd00:98::9 at the hop
the script names. Run inside the tracer's namespace:

    hostile_peer.py TUN_NAME SCRIPT_JSON

It makes the device, gives the tracer's side fd00:99::1 and a route to
fd00:98::/64 through it, prints "ready", and then one line per probe that
it reads: "probe HOP_LIMIT PORT SEQUENCE". The script:

    {"dest_hop": 3,                      # hop limits from here on reach the destination
     "hops": {"1": {"kind": "frag_later", "delay": 0.5}},
     "noise_every": 0.005,               # an echo reply to the tracer this often
     "silent_probes": [6]}               # probe numbers left unanswered

Kinds of answer for a router's hop: "te" (Time Exceeded quoting the probe),
"silent", "frag_first" and "frag_later" (the quote behind a Fragment header
whose offset is 0, or is not, and that holds the probe's own bytes either
way), "short" (the quote cut one byte before the end of the probe header),
"addr_unreach" (Destination Unreachable, code 3, quoting the probe),
"te_ahead" (Time Exceeded quoting the probe with the next probe number,
one not yet sent, in place of its own), "alternate" (Time Exceeded from
fd00:97::<hop> for odd probe numbers and from fd00:96::<hop> for even
ones, as two routers sharing the load of one hop), "unspecified" (Time
Exceeded quoting the probe, from the address ::).
"""
import fcntl
import heapq
import json
import os
import select
import struct
import subprocess
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000

SOURCE = "fd00:99::1"
DESTINATION = "fd00:98::9"


def addr(text):
    import ipaddress
    return ipaddress.IPv6Address(text).packed


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def icmp6_packet(src, dst, icmp_type, code, body):
    """An IPv6 packet carrying one ICMPv6 message with a correct checksum."""
    msg = struct.pack("!BBHI", icmp_type, code, 0, 0) + body
    pseudo = src + dst + struct.pack("!I3xB", len(msg), 58)
    msg = msg[:2] + struct.pack("!H", checksum(pseudo + msg)) + msg[4:]
    return struct.pack("!IHBB", 0x60000000, len(msg), 58, 64) + src + dst + msg


def fragment_quote(probe, offset_units):
    """The probe as a router would quote it had it been cut into fragments:
    its header with Next Header 44, a Fragment header, then the probe's own
    UDP header and payload."""
    header = bytearray(probe[:40])
    struct.pack_into("!H", header, 4, len(probe) - 40 + 8)
    header[6] = 44
    frag = struct.pack("!BBHI", 17, 0, offset_units << 3, 0x1234)
    return bytes(header) + frag + probe[40:]


def answer_for(script, probe):
    hop_limit = probe[7]
    if hop_limit >= script["dest_hop"]:
        return icmp6_packet(addr(DESTINATION), addr(SOURCE), 1, 4, probe)
    how = script.get("hops", {}).get(str(hop_limit), {})
    kind = how.get("kind", "te")
    router = addr(f"fd00:97::{hop_limit}")
    if kind == "silent":
        return None
    if kind == "te":
        return icmp6_packet(router, addr(SOURCE), 3, 0, probe)
    if kind == "alternate":
        seq = struct.unpack("!I", probe[52:56])[0]
        other = addr(f"fd00:96::{hop_limit}")
        return icmp6_packet(router if seq % 2 else other, addr(SOURCE), 3, 0, probe)
    if kind == "unspecified":
        return icmp6_packet(addr("::"), addr(SOURCE), 3, 0, probe)
    if kind == "frag_first":
        return icmp6_packet(router, addr(SOURCE), 3, 0, fragment_quote(probe, 0))
    if kind == "frag_later":
        return icmp6_packet(router, addr(SOURCE), 3, 0, fragment_quote(probe, 185))
    if kind == "addr_unreach":
        return icmp6_packet(router, addr(SOURCE), 1, 3, probe)
    if kind == "te_ahead":
        seq = struct.unpack("!I", probe[52:56])[0]
        return icmp6_packet(router, addr(SOURCE), 3, 0, probe[:52] + struct.pack("!I", seq + 1) + probe[56:])
    if kind == "short":
        # 8 + 40 + 8 + 15 bytes: the probe header lacks its last byte.
        return icmp6_packet(router, addr(SOURCE), 3, 0, probe[:40 + 8 + 15])
    raise ValueError(kind)


def main():
    name, script = sys.argv[1], json.loads(sys.argv[2])
    tun = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(tun, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    for cmd in (["ip", "link", "set", name, "up"],
                ["ip", "-6", "addr", "add", SOURCE + "/128", "dev", name, "nodad"],
                ["ip", "-6", "route", "add", "fd00:98::/64", "dev", name]):
        subprocess.run(cmd, check=True)
    print("ready", flush=True)

    due = []  # (time, order, packet)
    order = 0
    noise_every = script.get("noise_every")
    next_noise = time.monotonic()
    noise = icmp6_packet(addr("fd00:97::99"), addr(SOURCE), 129, 0, b"\0" * 8)
    while True:
        now = time.monotonic()
        while due and due[0][0] <= now:
            os.write(tun, heapq.heappop(due)[2])
        if noise_every and next_noise <= now:
            os.write(tun, noise)
            next_noise = now + noise_every
        wake = [t for t in ([due[0][0]] if due else []) + ([next_noise] if noise_every else [])]
        timeout = max(0.0, min(wake) - now) if wake else None
        if not select.select([tun], [], [], timeout)[0]:
            continue
        packet = os.read(tun, 65536)
        if len(packet) < 40 + 8 + 16 or packet[0] >> 4 != 6 or packet[6] != 17:
            continue  # neighbour and listener reports of our own side
        port, seq = struct.unpack("!H", packet[42:44])[0], struct.unpack("!I", packet[52:56])[0]
        print("probe", packet[7], port, seq, flush=True)
        reply = None if seq in script.get("silent_probes", []) else answer_for(script, packet)
        if reply is not None:
            delay = script.get("hops", {}).get(str(packet[7]), {}).get("delay", 0)
            order += 1
            heapq.heappush(due, (time.monotonic() + delay, order, reply))


if __name__ == "__main__":
    main()
