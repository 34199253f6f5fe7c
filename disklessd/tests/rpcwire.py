"""RPC calls and replies as bytes, for tests that send what no library
client would: cut, mutated or hand-made datagrams, from sockets of their own.

    c = Caller()
    c.send(call(7, 1, whoami_arg("198.18.0.10")))
    replies = c.replies_until_barrier()     # every reply that came first
"""
import random
import socket
import struct

PROG, VERS = 100026, 1
AUTH_NONE, AUTH_SYS, AUTH_SHORT = 0, 1, 2
# accept_stat
SUCCESS, PROG_UNAVAIL, PROG_MISMATCH, PROC_UNAVAIL, GARBAGE_ARGS, SYSTEM_ERR = range(6)


def u32(v):
    return struct.pack(">I", v & 0xffffffff)


def text(s):
    b = s.encode() if isinstance(s, str) else s
    return u32(len(b)) + b + b"\0" * (-len(b) % 4)


def address(dotted):
    # Each byte as the int of a signed char.
    return u32(1) + b"".join(u32(struct.unpack("b", bytes([int(x)]))[0]) for x in dotted.split("."))


def whoami_arg(dotted):
    return address(dotted)


def getfile_arg(client, file_id):
    return text(client) + text(file_id)


def sys_cred(machine="tester", uid=0, gid=0, gids=()):
    return u32(12345) + text(machine) + u32(uid) + u32(gid) + u32(len(gids)) + \
        b"".join(u32(g) for g in gids)


def call(xid, proc, args=b"", prog=PROG, vers=VERS, rpcvers=2,
         cred=(AUTH_NONE, b""), verf=(AUTH_NONE, b"")):
    return (u32(xid) + u32(0) + u32(rpcvers) + u32(prog) + u32(vers) + u32(proc) +
            u32(cred[0]) + text(cred[1]) + u32(verf[0]) + text(verf[1]) + args)


def header_length(datagram_call):
    """Where the arguments of a well-formed call begin."""
    cred_len = struct.unpack(">I", datagram_call[28:32])[0]
    at = 32 + cred_len + (-cred_len % 4)
    verf_len = struct.unpack(">I", datagram_call[at + 4:at + 8])[0]
    return at + 8 + verf_len + (-verf_len % 4)


class Reply:
    """A reply datagram taken apart as far as its status; body is the rest."""

    def __init__(self, raw):
        self.raw = raw
        words = [struct.unpack(">I", raw[i:i + 4])[0] for i in range(0, len(raw) - len(raw) % 4, 4)]
        self.xid, direction, self.reply_stat = words[0], words[1], words[2]
        if direction != 1:
            raise AssertionError(f"not a reply: {raw.hex()}")
        if self.reply_stat == 0:  # accepted: verifier, accept_stat, results
            self.verf_flavor, verf_len = words[3], words[4]
            at = 20 + verf_len + (-verf_len % 4)
            self.verf_body = raw[20:20 + verf_len]
            self.accept_stat = struct.unpack(">I", raw[at:at + 4])[0]
            self.body = raw[at + 4:]
            self.denied = None
        else:  # denied: reject_stat and its detail
            self.verf_flavor, self.verf_body, self.accept_stat = None, b"", None
            self.denied = tuple(words[3:])
            self.body = raw[12:]

    def __repr__(self):
        return f"Reply(xid={self.xid:#x}, {self.raw.hex()})"


class Caller:
    """A UDP socket of its own towards the daemon's port."""

    def __init__(self, port, host="127.0.0.1"):
        self.to = (host, port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.barrier_xid = random.Random().getrandbits(32)

    def close(self):
        self.sock.close()

    def send(self, datagram):
        self.sock.sendto(datagram, self.to)

    def replies_until_barrier(self, timeout=30.0):
        """Sends a NULL call and returns the replies that arrive before its
        own: the daemon serves one call at a time, in order, so whatever
        the datagrams sent before drew has come by then."""
        self.barrier_xid = (self.barrier_xid + 1) & 0xffffffff
        self.send(call(self.barrier_xid, 0))
        self.sock.settimeout(timeout)
        got = []
        while True:
            raw, _ = self.sock.recvfrom(65536)
            reply = Reply(raw)
            if reply.xid == self.barrier_xid and reply.reply_stat == 0 and reply.body == b"":
                return got
            got.append(reply)

    def ask(self, datagram):
        """One call and the replies it drew."""
        self.send(datagram)
        return self.replies_until_barrier()
