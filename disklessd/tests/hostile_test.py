"""Datagrams no honest client sends: cut short after another client's call,
cut at every length, and a flood of mutated ones. Every call is answered
from its own bytes or not at all, and the daemon goes on serving with its
memory flat."""
import bootlab

bootlab.enter()

import os  # noqa: E402
import random  # noqa: E402
import struct  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402

import rpcwire  # noqa: E402
from rpcwire import GARBAGE_ARGS, SUCCESS, call, getfile_arg, text, whoami_arg  # noqa: E402

WHOAMI, GETFILE = 1, 2
CLIENT1_ROOT = text("server1") + rpcwire.address("198.18.0.20") + text("/export/root/client1")
CLIENT1_WHOAMI = text("client1") + text(bootlab.DOMAIN) + rpcwire.address("198.18.0.1")


class Hostile(unittest.TestCase):
    def setUp(self):
        self.world = bootlab.World()
        self.w = self.world.__enter__()
        # In the foreground for its process id; the trace is not read here.
        self.daemon = self.w.daemon(["-d", "-r", "198.18.0.1"], stderr=subprocess.DEVNULL)
        self.a = rpcwire.Caller(self.w.port())
        self.b = rpcwire.Caller(self.w.port())

    def tearDown(self):
        self.a.close()
        self.b.close()
        self.world.__exit__(None, None, None)

    def assert_refused_or_silent(self, replies, xid, what):
        """Nothing, or GARBAGE_ARGS for this call with an empty verifier."""
        for r in replies:
            self.assertEqual((r.xid, r.reply_stat, r.accept_stat, r.verf_flavor, r.verf_body, r.body),
                             (xid, 0, GARBAGE_ARGS, 0, b"", b""), f"{what}: {r}")

    def one_after_the_other(self, first, second):
        """A sends first, then B sends second: the daemon takes them in that
        order, with nothing between them. The replies each drew."""
        self.a.send(first)
        got_b = self.b.ask(second)
        return self.a.replies_until_barrier(), got_b

    def test_a_short_call_is_never_completed_from_another_clients_bytes(self):
        # A asks for a host nobody knows, named as long as client1 (no reply);
        # B's GETFILE stops right
        # after the name: it must not get client1's root from A's file id.
        got_a, got_b = self.one_after_the_other(
            call(0xa1, GETFILE, getfile_arg("unknown", "root")),
            call(0xb1, GETFILE, getfile_arg("client1", "root"))[:52])
        self.assertEqual(got_a, [])
        self.assert_refused_or_silent(got_b, 0xb1, "GETFILE cut after the name")
        self.assertEqual(len(got_b), 1)

        # A's WHOAMI is answered; B's is cut inside the address.
        got_a, got_b = self.one_after_the_other(
            call(0xa2, WHOAMI, whoami_arg("198.18.0.10")),
            call(0xb2, WHOAMI, whoami_arg("198.18.0.11"))[:52])
        self.assertEqual([r.body for r in got_a], [CLIENT1_WHOAMI])
        self.assert_refused_or_silent(got_b, 0xb2, "WHOAMI cut inside the address")
        self.assertEqual(len(got_b), 1)

        # A's call carries a verifier of its own; B's NULL call stops right
        # after the verifier's flavour: not a call, and nothing of A's may
        # come back to B.
        got_a, got_b = self.one_after_the_other(
            call(0xa3, GETFILE, getfile_arg("secret-host-of-A", "root"),
                 verf=(0, b"secret-host-of-A")),
            call(0xb3, 0)[:36])
        self.assertEqual((got_a, got_b), ([], []))

    def test_truncation_at_every_length(self):
        cases = [
            ("WHOAMI", call(0xc0de, WHOAMI, whoami_arg("198.18.0.10")), CLIENT1_WHOAMI),
            ("GETFILE", call(0xc0de, GETFILE, getfile_arg("client1", "root")), CLIENT1_ROOT),
        ]
        for what, whole, answer in cases:
            header = rpcwire.header_length(whole)
            for length in range(len(whole) + 1):
                with self.subTest(call=what, length=length):
                    # A's whole call just before, so that its bytes and its
                    # reply are what the daemon's buffers last held.
                    got_a, got_b = self.one_after_the_other(whole, whole[:length])
                    self.assertEqual([r.body for r in got_a], [answer])
                    if length == len(whole):
                        self.assertEqual([(r.accept_stat, r.body) for r in got_b],
                                         [(SUCCESS, answer)])
                    elif length < header:
                        self.assertEqual(got_b, [])  # not a call: no reply at all
                    else:
                        self.assertEqual(len(got_b), 1)
                        self.assert_refused_or_silent(got_b, 0xc0de, what)

    def test_a_datagram_longer_than_the_buffer_is_answered_from_its_first_bytes(self):
        room = 8800  # the receive buffer, as large as the RPC library's own
        for size in (room, room + 1, 60000):
            with self.subTest(size=size):
                datagram = call(0xd0, GETFILE, getfile_arg("client1", "root"))
                got = self.b.ask(datagram + b"\0" * (size - len(datagram)))
                self.assertEqual([(r.xid, r.accept_stat, r.body) for r in got],
                                 [(0xd0, SUCCESS, CLIENT1_ROOT)])

    def test_flood_of_mutated_datagrams(self):
        seed = int.from_bytes(os.urandom(4), "big")
        rng = random.Random(seed)
        bases = [
            call(1, 0),
            call(2, WHOAMI, whoami_arg("198.18.0.10")),
            call(3, GETFILE, getfile_arg("client1", "root")),
            call(4, GETFILE, getfile_arg("client1", "swap"),
                 cred=(rpcwire.AUTH_SYS, rpcwire.sys_cred("m", 1, 2, range(16)))),
            call(5, WHOAMI, whoami_arg("198.18.0.10"), cred=(rpcwire.AUTH_SHORT, b"abcd")),
            call(6, 9, b"x" * 40, prog=100027, vers=3),
        ]
        huge = (0xffffffff, 0x7fffffff, 0x80000000, 401, 256, 33, 1 << 20)

        def mutate(d):
            d = bytearray(d)
            kind = rng.randrange(6)
            if kind == 0:  # truncated
                return bytes(d[:rng.randrange(len(d))])
            if kind == 1:  # bit flips
                for _ in range(rng.randint(1, 8)):
                    i = rng.randrange(len(d) * 8)
                    d[i // 8] ^= 1 << (i % 8)
            elif kind == 2:  # a huge or off-by-one word anywhere (lengths, counts, types)
                i = rng.randrange(len(d) // 4) * 4
                d[i:i + 4] = struct.pack(">I", rng.choice(huge))
            elif kind == 3:  # odd credentials: any flavour, any length, any body
                body = os.urandom(rng.randrange(0, 420))
                d = d[:24] + struct.pack(">II", rng.randrange(8), rng.choice(
                    (len(body), len(body) + 4, 0xffffffff, 400, 401))) + body + d[40:]
            elif kind == 4:  # trailing garbage
                d += os.urandom(rng.randrange(1, 1200))
            else:  # noise of any length
                return os.urandom(rng.randrange(0, 1500))
            return bytes(d)

        pid = self.daemon.pid
        whoami = call(0x77, WHOAMI, whoami_arg("198.18.0.10"))
        getfile = call(0x78, GETFILE, getfile_arg("client1", "root"))
        [before_whoami] = self.a.ask(whoami)
        [before_getfile] = self.a.ask(getfile)

        def send(count, window=100):
            for start in range(0, count, window):
                for _ in range(min(window, count - start)):
                    self.b.send(mutate(rng.choice(bases)))
                self.b.replies_until_barrier()  # paced: nothing dropped for want of room

        send(2000)  # the daemon's buffers and the resolver's caches settle
        rss_before = resident_kib(pid)
        started = time.monotonic()
        send(100000)
        elapsed = time.monotonic() - started
        rss_after = resident_kib(pid)

        self.assertIsNone(self.daemon.poll(), f"seed {seed}")
        [after_whoami] = self.a.ask(whoami)
        [after_getfile] = self.a.ask(getfile)
        self.assertEqual((after_whoami.raw, after_getfile.raw),
                         (before_whoami.raw, before_getfile.raw), f"seed {seed}")
        self.assertEqual((after_whoami.body, after_getfile.body), (CLIENT1_WHOAMI, CLIENT1_ROOT))
        self.assertLessEqual(rss_after - rss_before, 256,
                             f"resident {rss_before} KiB -> {rss_after} KiB, seed {seed}")
        print(f"flood: 100000 datagrams in {elapsed:.1f} s, resident {rss_before} -> "
              f"{rss_after} KiB (seed {seed})")
        self.assertLess(elapsed, 90)


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


if __name__ == "__main__":
    unittest.main()
