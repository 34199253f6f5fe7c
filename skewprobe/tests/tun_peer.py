"""A peer whose clock is off by a known amount, behind a TUN device.

    tun_peer.py IFNAME LOCAL PEER OFFSET_MS [MODE]

Run inside a network namespace: makes the TUN device IFNAME, gives it
LOCAL with PEER as the other end, prints "ready" and answers, as PEER,

- ICMP Timestamp requests, with receive and transmit stamps from a clock
  OFFSET_MS ahead of ours (MODE "nonstandard": with the top bit set);
- ICMP Echo requests, echoing the IPv4 options: in an Internet Timestamp
  option with prespecified addresses every slot at the pointer that names
  PEER gets a stamp from the offset clock (MODE "one-stamp": one slot only).

MODE "silent" answers nothing. Everything else is dropped. The local kernel
stamps the slots naming LOCAL.
"""
import fcntl
import os
import socket
import struct
import subprocess
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
DAY_MS = 86400000


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def peer_clock(offset_ms):
    return (int(time.time() * 1000) % DAY_MS + offset_ms) % DAY_MS


def stamp_option(options, peer, offset_ms, most):
    """Stamps the timestamp option in options (a bytearray) where it names peer."""
    i = 0
    while i < len(options):
        kind = options[i]
        if kind == 0:
            break
        if kind == 1:
            i += 1
            continue
        length = options[i + 1] if i + 1 < len(options) else 0
        if length < 2:
            break
        opt = memoryview(options)[i:i + length]
        if kind == 68 and length >= 4 and opt[3] & 0x0F == 3:
            stamped = 0
            while stamped < most and opt[2] + 7 <= length and bytes(opt[opt[2] - 1:opt[2] + 3]) == peer:
                struct.pack_into("!I", opt, opt[2] + 3, peer_clock(offset_ms))
                opt[2] += 8
                stamped += 1
        i += length


def answer(packet, local, peer, offset_ms, mode):
    if mode == "silent" or len(packet) < 20 or packet[0] >> 4 != 4 or packet[9] != 1 or packet[16:20] != peer:
        return None
    hl = (packet[0] & 0x0F) * 4
    options = bytearray(packet[20:hl])
    icmp = bytearray(packet[hl:])
    if len(icmp) < 8:
        return None
    if icmp[0] == 13 and len(icmp) >= 20:
        stamp = peer_clock(offset_ms) | (0x80000000 if mode == "nonstandard" else 0)
        icmp[0] = 14
        struct.pack_into("!II", icmp, 12, stamp, stamp)
        options = bytearray()
    elif icmp[0] == 8:
        icmp[0] = 0
        stamp_option(options, peer, offset_ms, 1 if mode == "one-stamp" else 2)
    else:
        return None
    icmp[2:4] = b"\0\0"
    struct.pack_into("!H", icmp, 2, checksum(bytes(icmp)))
    header = bytearray(struct.pack("!BBHHHBBH4s4s", 0x40 | (20 + len(options)) // 4, 0,
                                   20 + len(options) + len(icmp), 0, 0, 64, 1, 0, peer, local))
    header += options
    struct.pack_into("!H", header, 10, checksum(bytes(header)))
    return bytes(header + icmp)


def main():
    ifname, local_text, peer_text, offset = sys.argv[1:5]
    mode = sys.argv[5] if len(sys.argv) > 5 else "normal"
    local, peer = socket.inet_aton(local_text), socket.inet_aton(peer_text)
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", ifname.encode(), IFF_TUN | IFF_NO_PI))
    subprocess.run(["ip", "addr", "add", local_text, "peer", peer_text, "dev", ifname], check=True)
    subprocess.run(["ip", "link", "set", ifname, "up"], check=True)
    print("ready", flush=True)
    while True:
        reply = answer(os.read(fd, 65535), local, peer, int(offset), mode)
        if reply:
            os.write(fd, reply)


if __name__ == "__main__":
    main()
