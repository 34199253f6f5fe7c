"""The daemon with a real name server on a bad day: slow, silent, asked by
retrying clients and by many at once, with many entries. dnsmasq behind a
delaying and dropping proxy of ours (namelab), in a world of its own."""
import bootlab

bootlab.enter()

import random  # noqa: E402
import select  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402

import namelab  # noqa: E402
import rpcwire  # noqa: E402
from rpcwire import call, getfile_arg, text, whoami_arg  # noqa: E402

WHOAMI, GETFILE = 1, 2
A, PTR = 1, 12
SERVER1 = "198.18.0.20"
STRANGER = "198.18.0.99"  # known to the name server, in no entry of the file
LOCAL = "198.18.0.77"     # in /etc/hosts only


def address(i):
    return f"198.18.{1 + i // 250}.{i % 250 + 1}"


def dns_hosts(n):
    return ([f"{address(i)} ws{i}.test.example" for i in range(n)] +
            [f"{SERVER1} server1.test.example", f"{STRANGER} stranger.test.example",
             "198.18.0.98 stranger2.test.example"])


def params(n, official=()):
    """n entries; the first token is the short name (a query to match it),
    or the official name for the indexes in official."""
    return "".join(f"{f'ws{i}.test.example' if i in official else f'ws{i}'} "
                   f"root=server1:/export/root/ws{i}\n" for i in range(n))


def whoami_reply(name):
    return text(name) + text("test.example") + rpcwire.address("198.18.200.1")


def getfile_reply(i):
    return text("server1") + rpcwire.address(SERVER1) + text(f"/export/root/ws{i}")


def wait_answer(caller, timeout):
    """The first reply to caller within timeout seconds, and when it came."""
    caller.sock.settimeout(timeout)
    raw = caller.sock.recv(65536)
    return rpcwire.Reply(raw), time.monotonic()


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def warmed(names, n, started):
    """Waits until every entry's name has been asked once; the warm-up's
    length, from the registration to its last query."""
    expected = {f"ws{i}.test.example" for i in range(n)}
    bootlab.wait_for(lambda: expected <= set(names.names_asked()), timeout=120,
                     what="the warm-up")
    time.sleep(0.3)
    return names.last_query_time() - started


class Resolver(unittest.TestCase):
    def world(self, n, official=(), etc_hosts=()):
        w = bootlab.World(params=params(n, official))
        w.__enter__()
        self.addCleanup(w.__exit__, None, None, None)
        names = namelab.Names(w, hosts=dns_hosts(n), etc_hosts=etc_hosts)
        names.__enter__()
        self.addCleanup(names.__exit__, None, None, None)
        return w, names

    def daemon(self, w, args=()):
        d = w.daemon(["-d", "-r", "198.18.200.1"] + list(args), stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: d.poll() is None and d.kill())
        return d

    def test_a_known_client_is_answered_while_an_unknown_one_waits(self):
        w, names = self.world(100, official={0})
        names.delay = 0.2
        self.daemon(w)
        stranger, known = rpcwire.Caller(w.port()), rpcwire.Caller(w.port())
        # The stranger's address is known, its name in no entry: 99 lines
        # whose names the resolver has not given yet, each 0.2 s away.
        stranger.send(call(1, WHOAMI, whoami_arg(STRANGER)))
        time.sleep(0.05)
        sent = time.monotonic()
        known.send(call(2, WHOAMI, whoami_arg(address(0))))
        reply, came = wait_answer(known, bootlab.SLOW)
        self.assertEqual((reply.xid, reply.accept_stat, reply.body),
                         (2, rpcwire.SUCCESS, whoami_reply("ws0.test.example")))
        print(f"known client answered in {came - sent:.3f} s, name server 0.2 s away")
        self.assertLess(came - sent, 0.5)

    def test_a_silent_name_server_holds_only_the_unknown(self):
        local = "local1.test.example"
        w, names = self.world(20, etc_hosts=[f"{LOCAL} {local} local1"])
        w.write_params(params(20) + f"{local} root=server1:/export/root/local\n")
        started = time.monotonic()
        self.daemon(w)
        warmed(names, 20, started)
        cached = rpcwire.Caller(w.port())
        cached.send(call(1, WHOAMI, whoami_arg(address(7))))
        self.assertEqual(wait_answer(cached, bootlab.SLOW)[0].body, whoami_reply("ws7"))

        names.drop = True
        strangers = [rpcwire.Caller(w.port()) for _ in range(3)]
        strangers[0].send(call(2, WHOAMI, whoami_arg(STRANGER)))
        strangers[1].send(call(3, WHOAMI, whoami_arg("198.18.0.98")))
        strangers[2].send(call(4, GETFILE, getfile_arg("nobody.test.example", "root")))
        time.sleep(0.1)
        for caller, who, expected in ((cached, address(7), "ws7"), (rpcwire.Caller(w.port()),
                                                                    LOCAL, local)):
            with self.subTest(client=who):
                sent = time.monotonic()
                caller.send(call(5, WHOAMI, whoami_arg(who)))
                reply, came = wait_answer(caller, bootlab.SLOW)
                self.assertEqual((reply.xid, reply.body), (5, whoami_reply(expected)))
                self.assertLess(came - sent, 0.5)
        for s in strangers:
            self.assertEqual(select.select([s.sock], [], [], 0)[0], [])

    def test_a_retransmitted_call_costs_one_lookup_and_gets_the_same_bytes(self):
        w, names = self.world(10)
        started = time.monotonic()
        self.daemon(w)
        warmed(names, 10, started)
        names.delay = 2.5  # the first copies come while it is being served
        client = rpcwire.Caller(w.port())
        datagram = call(0x5151, WHOAMI, whoami_arg(address(3)))
        copies = 12
        sent, replies = [], []
        for k in range(copies):
            sent.append(time.monotonic())
            client.send(datagram)
            deadline = sent[-1] + 1.0
            while (left := deadline - time.monotonic()) > 0:
                if select.select([client.sock], [], [], left)[0]:
                    replies.append((time.monotonic(), client.sock.recv(65536)))
        time.sleep(0.5)
        while select.select([client.sock], [], [], 0)[0]:
            replies.append((time.monotonic(), client.sock.recv(65536)))
        first = replies[0][0]
        after_first = sum(1 for t in sent if t > first)
        print(f"{copies} copies, one a second: {len(replies)} replies, "
              f"{names.count(namelab.reverse_name(address(3)), PTR)} reverse query")
        self.assertEqual(names.count(namelab.reverse_name(address(3)), PTR), 1)
        self.assertEqual(rpcwire.Reply(replies[0][1]).body, whoami_reply("ws3"))
        self.assertEqual({raw for _, raw in replies}, {replies[0][1]})
        # The copies that came while it was served got nothing; each later
        # one exactly one reply.
        self.assertEqual(len(replies), 1 + after_first)

    def test_many_entries_and_many_clients_at_once(self):
        n, clients = 10000, 200
        w, names = self.world(n)
        names.delay = 0.001
        started = time.monotonic()
        self.daemon(w)
        warm_up = warmed(names, n, started)
        print(f"warm-up of {n} names, name server 1 ms away: {warm_up:.1f} s")
        rng = random.Random()
        chosen = rng.sample(range(n), clients)
        callers = []
        for k, i in enumerate(chosen):
            c = rpcwire.Caller(w.port())
            if k % 2:
                c.send(call(10000 + k, WHOAMI, whoami_arg(address(i))))
                expected = whoami_reply(f"ws{i}")
            else:
                c.send(call(10000 + k, GETFILE, getfile_arg(f"ws{i}", "root")))
                expected = getfile_reply(i)
            callers.append((c, 10000 + k, expected, time.monotonic()))
        sent = callers[0][3]
        got = {}
        by_socket = {c.sock: (xid, exp, when) for c, xid, exp, when in callers}
        while len(got) < clients and time.monotonic() - sent < bootlab.SLOW:
            for s in select.select(list(by_socket), [], [], 0.5)[0]:
                got.setdefault(s, []).append((time.monotonic(), rpcwire.Reply(s.recv(65536))))
        time.sleep(1)  # any second reply would be here by now
        for s in select.select(list(by_socket), [], [], 0)[0]:
            got.setdefault(s, []).append((time.monotonic(), rpcwire.Reply(s.recv(65536))))
        latest = max(got[s][0][0] - by_socket[s][2] for s in got) if got else None
        last = max(got[s][0][0] for s in got) - sent if got else None
        print(f"{clients} clients at once, {n} entries: each answered within {latest:.3f} s "
              f"of its call, the last {last:.3f} s after the first call")
        self.assertEqual(len(got), clients)
        for s, (xid, expected, when) in by_socket.items():
            [(came, reply)] = got[s]  # one reply, to its own client
            self.assertEqual((reply.xid, reply.accept_stat, reply.body),
                             (xid, rpcwire.SUCCESS, expected))
            self.assertLess(came - when, 2.0)

    def test_the_resident_size_stays_bounded(self):
        n = 10000
        w, names = self.world(n)
        started = time.monotonic()
        d = self.daemon(w)
        warmed(names, n, started)
        rng = random.Random()
        callers = [rpcwire.Caller(w.port()) for _ in range(4)]

        def requests(count):
            sent = 0
            while sent < count:
                for c in callers:
                    for _ in range(25):
                        kind = rng.randrange(10)
                        i = rng.randrange(50)
                        if kind < 5:
                            c.send(call(rng.getrandbits(32), 0))
                        elif kind < 7:
                            c.send(call(rng.getrandbits(32), WHOAMI, whoami_arg(address(i))))
                        elif kind < 9:
                            c.send(call(rng.getrandbits(32), GETFILE, getfile_arg(f"ws{i}", "root")))
                        else:  # a name nobody knows: kept as unknown
                            c.send(call(rng.getrandbits(32), GETFILE,
                                        getfile_arg(f"x{rng.getrandbits(20)}", "root")))
                        sent += 1
                for c in callers:
                    c.replies_until_barrier()  # paced: nothing dropped for want of room
            return sent

        requests(5000)  # the buffers, arenas and caches settle
        before = resident_kib(d.pid)
        took = time.monotonic()
        total = requests(100000)
        took = time.monotonic() - took
        after = resident_kib(d.pid)
        print(f"{total} requests, {n} entries: resident {before} -> {after} KiB in {took:.0f} s")
        self.assertIsNone(d.poll())
        self.assertLessEqual(after - before, 4096)

    def test_queries_with_and_without_the_cache(self):
        lines = [f"ws{i}.test.example" for i in range(5)]
        for keep in ("0", "60"):
            with self.subTest(cache=keep):
                w, names = self.world(5, official=range(5))
                started = time.monotonic()
                d = self.daemon(w, ["-c", keep])
                if keep != "0":
                    warmed(names, 5, started)
                names.clear()
                for _ in range(2):
                    answer = w.client("getfile", lines[4], "root")
                    self.assertEqual(answer["server_path"], "/export/root/ws4")
                # Each line before the entry is one query a request with -c 0,
                # none once kept; the client's and the server's names likewise.
                per_request = 2 if keep == "0" else 0
                self.assertEqual([names.count(x, A) for x in lines[:4]], [per_request] * 4)
                self.assertEqual(names.count(lines[4], A), per_request)
                self.assertEqual(names.count("server1.test.example", A), per_request or 1)
                if keep != "0":
                    # A hang-up empties the cache: the lines cost a query again.
                    d.send_signal(signal.SIGHUP)
                    time.sleep(0.2)
                    self.assertEqual(w.client("getfile", lines[4], "root")["server_path"],
                                     "/export/root/ws4")
                    self.assertEqual([names.count(x, A) for x in lines[:4]], [1] * 4)
                self.doCleanups()


if __name__ == "__main__":
    unittest.main()
