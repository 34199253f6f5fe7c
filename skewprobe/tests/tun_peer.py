"""A peer whose clock is off by a known amount, behind a TUN device.

    tun_peer.py IFNAME LOCAL PEER OFFSET_MS [MODE [CAPTURE]]

Run inside a network namespace: makes the TUN device IFNAME, gives it
LOCAL with PEER as the other end, prints "ready" and answers, as PEER,

- ICMP Timestamp requests, with receive and transmit stamps from a clock
  OFFSET_MS ahead of ours (MODE "nonstandard": with the top bit set);
- ICMP Echo requests, echoing the IPv4 options: in an Internet Timestamp
  option with prespecified addresses every slot at the pointer that names
  PEER gets a stamp from the offset clock (MODE "one-stamp": one slot only).

MODE "silent" answers nothing. Everything else is dropped. The local kernel
stamps the slots naming LOCAL. With CAPTURE, every datagram that arrives is
appended to that file as a line of hex.

The hostile modes answer as a faulty or forging peer would:

- "noise": answers nothing, but sends LOCAL an Echo request every 0.1 s;
- "forge-originate": the first Timestamp Reply carries an originate stamp
  15 678 569 ms earlier than the probe's, the rest are true;
- "forge-last-slot": the first Echo Reply comes back with the last slot of
  the option filled 15 678 569 ms after the first, the rest are true;
- "future": every Timestamp Reply carries an originate stamp 5 s later than
  the probe's, so that its round trip comes out negative, and is sent again
  every 0.2 s, 10 times: for longer than a wait;
- "bad-checksum", "short16", "short19", "day-stamp": every true Timestamp
  Reply is preceded by a false one (stamps 999 999 ms off) with a wrong ICMP
  checksum, cut to 16 or 19 bytes of ICMP, or with a peer stamp of one day;
- "flood": every reply goes 5 ms late and is sent again every 20 ms, 500
  times;
- "split": replies to odd probes go 30 ms late, stamped at receipt; replies
  to even probes 4 ms late (so that none has a round trip of 0), stamped
  10 ms ahead. The least way out is an
  odd sample's, the least way back and the least round trip an even one's.

Every Timestamp Reply carries a transmit stamp 500 ms after its receive
stamp: only the receive stamp is the peer's clock.
"""
import fcntl
import os
import select
import socket
import struct
import subprocess
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
DAY_MS = 86400000
FORGED_MS = 15678569
FALSE_OFFSET_MS = 999999
TRANSMIT_LATER_MS = 500
SPLIT_HELD_S = (0.004, 0.03)   # even, odd
SPLIT_AHEAD_MS = 10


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


def finish(icmp, options, local, peer, good_checksum=True):
    """The IPv4 datagram from peer to local around icmp."""
    icmp = bytearray(icmp)
    icmp[2:4] = b"\0\0"
    struct.pack_into("!H", icmp, 2, checksum(bytes(icmp)) ^ (0 if good_checksum else 0x0101))
    header = bytearray(struct.pack("!BBHHHBBH4s4s", 0x40 | (20 + len(options)) // 4, 0,
                                   20 + len(options) + len(icmp), 0, 0, 64, 1, 0, peer, local))
    header += options
    struct.pack_into("!H", header, 10, checksum(bytes(header)))
    return bytes(header + icmp)


def timestamp_reply(icmp, offset_ms, mode, originate_shift=0, stamp=None):
    icmp = bytearray(icmp[:20])
    top = 0x80000000 if mode == "nonstandard" else 0
    if stamp is None:
        stamp = peer_clock(offset_ms)
    # The transmit stamp is not read; a distinct one shows if it were.
    transmit = (stamp + TRANSMIT_LATER_MS) % DAY_MS | top
    icmp[0] = 14
    originate = (struct.unpack_from("!I", icmp, 8)[0] + originate_shift) % DAY_MS
    struct.pack_into("!III", icmp, 8, originate, stamp | top, transmit)
    return icmp


def answers(packet, local, peer, offset_ms, mode, state):
    """The datagrams that answer packet, in the order they are sent."""
    if mode in ("silent", "noise") or len(packet) < 20 or packet[0] >> 4 != 4 or packet[9] != 1 \
            or packet[16:20] != peer:
        return []
    hl = (packet[0] & 0x0F) * 4
    options = bytearray(packet[20:hl])
    icmp = bytearray(packet[hl:])
    if len(icmp) < 8:
        return []
    first = not state.get("answered")
    state["answered"] = True
    if icmp[0] == 13 and len(icmp) >= 20:
        out = []
        false_stamp = (peer_clock(offset_ms) + FALSE_OFFSET_MS) % DAY_MS
        if mode == "bad-checksum":
            out.append(finish(timestamp_reply(icmp, offset_ms, mode, stamp=false_stamp), b"", local, peer, False))
        elif mode in ("short16", "short19"):
            cut = timestamp_reply(icmp, offset_ms, mode, stamp=false_stamp)[:int(mode[5:])]
            out.append(finish(cut, b"", local, peer))
        elif mode == "day-stamp":
            out.append(finish(timestamp_reply(icmp, offset_ms, mode, stamp=DAY_MS), b"", local, peer))
        if mode == "split":
            seq = struct.unpack_from("=H", icmp, 6)[0]   # in the prober's own order
            return [finish(timestamp_reply(icmp, offset_ms + (0 if seq % 2 else SPLIT_AHEAD_MS), mode),
                           b"", local, peer)]
        shift = 0
        if mode == "forge-originate" and first:
            shift = -FORGED_MS
        elif mode == "future":
            shift = 5000
        out.append(finish(timestamp_reply(icmp, offset_ms, mode, originate_shift=shift), b"", local, peer))
        return out
    if icmp[0] == 8:
        icmp[0] = 0
        stamp_option(options, peer, offset_ms, 1 if mode == "one-stamp" else 2)
        if mode == "forge-last-slot" and first and len(options) >= 36 and options[0] == 68:
            first_stamp = struct.unpack_from("!I", options, 8)[0]
            struct.pack_into("!I", options, 32, (first_stamp + FORGED_MS) % DAY_MS)
            options[2] = 37
        return [finish(icmp, bytes(options), local, peer)]
    return []


def echo_request(local, peer, seq):
    icmp = struct.pack("!BBHHH", 8, 0, 0, 0x7e57, seq) + b"noise"
    return finish(icmp, b"", local, peer)


def main():
    ifname, local_text, peer_text, offset = sys.argv[1:5]
    mode = sys.argv[5] if len(sys.argv) > 5 else "normal"
    capture = open(sys.argv[6], "a") if len(sys.argv) > 6 else None
    local, peer = socket.inet_aton(local_text), socket.inet_aton(peer_text)
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", ifname.encode(), IFF_TUN | IFF_NO_PI))
    subprocess.run(["ip", "addr", "add", local_text, "peer", peer_text, "dev", ifname], check=True)
    subprocess.run(["ip", "link", "set", ifname, "up"], check=True)
    print("ready", flush=True)
    state = {}
    scheduled = []        # [when, datagram, times left, interval]: "noise", "future", "flood"
    if mode == "noise":
        scheduled.append([time.monotonic(), None, -1, 0.1])
    noise_seq = 0
    while True:
        wait = max(0.0, min(s[0] for s in scheduled) - time.monotonic()) if scheduled else None
        readable, _, _ = select.select([fd], [], [], wait)
        if readable:
            packet = os.read(fd, 65535)
            if capture:
                capture.write(packet.hex() + "\n")
                capture.flush()
            for reply in answers(packet, local, peer, int(offset), mode, state):
                if mode == "flood":
                    # A few ms late, so that no round trip comes out as 0.
                    scheduled.append([time.monotonic() + 0.005, reply, 500, 0.02])
                elif mode == "future":
                    scheduled.append([time.monotonic(), reply, 11, 0.2])
                elif mode == "split":
                    odd = struct.unpack_from("=H", reply, len(reply) - 14)[0] % 2
                    scheduled.append([time.monotonic() + SPLIT_HELD_S[odd], reply, 1, 0])
                else:
                    os.write(fd, reply)
        now = time.monotonic()
        for item in scheduled:
            if item[0] > now:
                continue
            if item[1] is None:
                noise_seq += 1
                os.write(fd, echo_request(local, peer, noise_seq & 0xFFFF))
            else:
                os.write(fd, item[1])
                item[2] -= 1
            item[0] += item[3]
        scheduled = [item for item in scheduled if item[2] != 0]


if __name__ == "__main__":
    main()
