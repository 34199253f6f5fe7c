"""Sends ICMP Echo Replies to one address as fast as it can, until killed:
a stream that no probe asked for and that the receiving kernel drops.

    icmp_flood.py DESTINATION
"""
import socket
import struct
import sys


def checksum(data):
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def main():
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    s.connect((sys.argv[1], 0))
    message = struct.pack("!BBHHH", 0, 0, 0, 0x7e57, 1)
    message = message[:2] + struct.pack("!H", checksum(message)) + message[4:]
    print("ready", flush=True)
    send = s.send
    while True:
        try:
            send(message)
        except OSError:
            pass   # a full queue on the way: go on


if __name__ == "__main__":
    main()
