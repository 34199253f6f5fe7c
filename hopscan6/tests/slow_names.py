"""A name server for reverse lookups that takes its time: answers PTR
queries for the addresses it is given, each after the same delay, every
query in a thread of its own so that queries that come together are
answered together; anything else gets NXDOMAIN. Run inside a namespace:

    slow_names.py LISTEN_ADDRESS DELAY_SECONDS ADDRESS=NAME ...

It prints "ready" once it listens, then "query NAME" for every query it
reads (NAME as asked, e.g. 2.0.0...ip6.arpa)."""
import ipaddress
import socket
import struct
import sys
import threading
import time

PTR, IN, NXDOMAIN = 12, 1, 3


def encode(name):
    return b"".join(bytes([len(label)]) + label for label in name.encode().split(b".") if label) + b"\0"


def question(query):
    """The question's name, type and the offset just past it."""
    labels, at = [], 12
    while query[at]:
        labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
        at += 1 + query[at]
    qtype, _ = struct.unpack("!HH", query[at + 1:at + 5])
    return ".".join(labels), qtype, at + 5


def answer(sock, query, peer, names, delay, lock):
    name, qtype, end = question(query)
    with lock:
        print("query", name, flush=True)
    time.sleep(delay)
    target = names.get(name.lower()) if qtype == PTR else None
    flags = 0x8180 | (0 if target else NXDOMAIN)
    reply = query[:2] + struct.pack("!HHHHH", flags, 1, 1 if target else 0, 0, 0) + query[12:end]
    if target:
        data = encode(target)
        reply += struct.pack("!HHHIH", 0xC00C, PTR, IN, 60, len(data)) + data
    sock.sendto(reply, peer)


def main():
    listen, delay = sys.argv[1], float(sys.argv[2])
    names = {}
    for pair in sys.argv[3:]:
        address, name = pair.split("=", 1)
        names[ipaddress.IPv6Address(address).reverse_pointer] = name
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.bind((listen, 53))
    lock = threading.Lock()
    print("ready", flush=True)
    while True:
        query, peer = s.recvfrom(4096)
        if len(query) < 17:
            continue
        threading.Thread(target=answer, args=(s, query, peer, names, delay, lock), daemon=True).start()


if __name__ == "__main__":
    main()
