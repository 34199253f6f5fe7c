"""A client of our own asks the running daemon; the answers, the calls that
get no reply, the refused arguments and the trace on standard error (-d)."""
import bootlab

bootlab.enter()

import collections  # noqa: E402
import os  # noqa: E402
import struct  # noqa: E402
import subprocess  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402

import rpcwire  # noqa: E402

TIMEOUT = {"status": "RPC_TIMEDOUT"}
GARBAGE = {"status": "RPC_CANTDECODEARGS"}
# GETFILE answers checked while the file is rewritten in place.
ANSWERS_CHECKED = 2000
# GETFILE answers checked while the file is written in pieces.
PIECES_CHECKED = 600


def hexint(v):
    return (v & 0xffffffff).to_bytes(4, "big").hex()


def hexstr(s):
    b = s.encode()
    return hexint(len(b)) + (b + b"\0" * (-len(b) % 4)).hex()


class Answers(unittest.TestCase):
    def test_answers_no_replies_refusals_and_trace(self):
        with bootlab.World() as w:
            d = w.daemon(["-d", "-r", "198.18.200.1"])
            # (call, expected fields, expected trace lines)
            calls = [
                (("null",), {"null": "ok"}, []),
                (("whoami", "198.18.0.10"),
                 {"client_name": "client1", "domain_name": "test.example", "router_type": "1",
                  "router_address": "198.18.200.1", "router_ints": "-58 18 -56 1"},
                 ["disklessd: whoami got question for 198.18.0.10",
                  "This is host client1.test.example",
                  "Returning client1   test.example    198.18.200.1"]),
                (("whoami", "198.18.200.250"),
                 {"client_name": "client3", "domain_name": "test.example", "router_type": "1",
                  "router_address": "198.18.200.1", "router_ints": "-58 18 -56 1"},
                 ["disklessd: whoami got question for 198.18.200.250",
                  "This is host client3.test.example",
                  "Returning client3   test.example    198.18.200.1"]),
                (("whoami", "198.18.0.12"), TIMEOUT,
                 ["disklessd: whoami got question for 198.18.0.12",
                  "This is host nofile.test.example", "whoami failed"]),
                (("whoami", "198.18.0.99"), TIMEOUT,
                 ["disklessd: whoami got question for 198.18.0.99", "whoami failed"]),
                (("getfile", "client1", "root"),
                 {"server_name": "server1", "server_type": "1", "server_address": "198.18.0.20",
                  "server_path": "/export/root/client1"},
                 ['getfile got question for "client1" and file "root"',
                  "returning server:server1 path:/export/root/client1 address: 198.18.0.20"]),
                (("getfile", "client2", "root"),
                 {"server_name": "server1", "server_type": "1", "server_address": "198.18.0.20",
                  "server_path": "/export/root/client2"},
                 ['getfile got question for "client2" and file "root"',
                  "returning server:server1 path:/export/root/client2 address: 198.18.0.20"]),
                (("getfile", "client1", "dump"),
                 {"server_name": "", "server_type": "1", "server_address": "0.0.0.0",
                  "server_path": ""},
                 ['getfile got question for "client1" and file "dump"',
                  "returning server: path: address: 0.0.0.0"]),
                (("getfile", "client3", "swap"), TIMEOUT,
                 ['getfile got question for "client3" and file "swap"',
                  "getfile failed for client3"]),
                (("getfile", "%n%s%s%s", "root"), TIMEOUT,
                 ['getfile got question for "%n%s%s%s" and file "root"',
                  "getfile failed for %n%s%s%s"]),
                # The bounds: 255 and 32 decode (and find no client), one more does not.
                (("getfile", "c" * 255, "root"), TIMEOUT,
                 [f'getfile got question for "{"c" * 255}" and file "root"',
                  f"getfile failed for {'c' * 255}"]),
                (("getfile", "client1", "f" * 32), TIMEOUT,
                 [f'getfile got question for "client1" and file "{"f" * 32}"',
                  "getfile failed for client1"]),
                (("getfile", "c" * 256, "root"), GARBAGE, []),
                (("getfile", "client1", "f" * 33), GARBAGE, []),
                (("raw", "1", hexint(2) + hexint(198) + hexint(18) + hexint(0) + hexint(10)),
                 GARBAGE, []),
                (("raw", "3", ""), {"status": "RPC_PROCUNAVAIL"}, []),
                (("raw", "1000", hexstr("x")), {"status": "RPC_PROCUNAVAIL"}, []),
            ]
            expected_trace = []
            for args, expected, trace in calls:
                with self.subTest(call=args[:2]):
                    wait = bootlab.NO_REPLY_MS if expected == TIMEOUT else bootlab.ANSWER_MS
                    self.assertEqual(w.client(*args, timeout_ms=wait), expected)
                expected_trace += trace
            # Still serving after all of that.
            self.assertEqual(w.client("getfile", "client1", "swap")["server_path"],
                             "/export/swap/client1")
            expected_trace += ['getfile got question for "client1" and file "swap"',
                               "returning server:server1 path:/export/swap/client1 "
                               "address: 198.18.0.20"]
            self.assertEqual(w.stop(d).splitlines(), expected_trace)

    def test_file_edits_take_effect_at_the_next_request(self):
        with bootlab.World() as w:
            d = w.daemon(["-d"])
            self.assertEqual(w.client("getfile", "client3", "swap", timeout_ms=bootlab.NO_REPLY_MS),
                             TIMEOUT)
            w.write_params("client3 swap=server1:/swap3\n")
            self.assertEqual(w.client("getfile", "client3", "swap")["server_path"], "/swap3")
            w.stop(d)


    def test_long_names_crlf_lines_and_forged_trace_lines_beside_a_neighbour(self):
        long_name = "l" * 250 + ".test"          # 255 characters: does not fit
        prefix = long_name[:254]                 # its first 254: another host
        with bootlab.World(
                params=(f"{long_name} root=server1:/export/root/long\n"
                        f"{prefix} root=server1:/export/root/prefix\n"
                        "client1 root=server1:/export/root/client1\r\n"
                        "client2 root=server1:/export/root/client2 \\\r\n"
                        "  swap=server1:/export/swap/client2\r\n"),
                extra_hosts=[f"198.18.0.40 {long_name}", f"198.18.0.41 {prefix}"]) as w:
            d = w.daemon(["-d", "-r", "198.18.0.1"])
            forged = "client1\nreturning server:evil path:/export/evil address: 6.6.6.6"
            calls = [
                (("whoami", "198.18.0.40"), TIMEOUT),
                (("whoami", "198.18.0.41"), {"client_name": prefix}),
                (("getfile", long_name, "root"), TIMEOUT),
                (("getfile", prefix, "root"), {"server_path": "/export/root/prefix"}),
                (("getfile", "client1", "root"), {"server_path": "/export/root/client1"}),
                (("getfile", "client2", "swap"), {"server_path": "/export/swap/client2"}),
                (("getfile", forged, "root"), TIMEOUT),
            ]
            for args, expected in calls:
                with self.subTest(call=args[:2]):
                    wait = bootlab.NO_REPLY_MS if expected == TIMEOUT else bootlab.ANSWER_MS
                    got = w.client(*args, timeout_ms=wait)
                    self.assertEqual({k: got.get(k) for k in expected}, expected)
            shown = forged.replace("\n", "\\012")
            self.assertEqual(w.stop(d).splitlines(), [
                "disklessd: whoami got question for 198.18.0.40",
                f"This is host {long_name}",
                "whoami failed",
                "disklessd: whoami got question for 198.18.0.41",
                f"This is host {prefix}",
                f"Returning {prefix}   test.example    198.18.0.1",
                f'getfile got question for "{long_name}" and file "root"',
                f"getfile failed for {long_name}",
                f'getfile got question for "{prefix}" and file "root"',
                "returning server:server1 path:/export/root/prefix address: 198.18.0.20",
                'getfile got question for "client1" and file "root"',
                "returning server:server1 path:/export/root/client1 address: 198.18.0.20",
                'getfile got question for "client2" and file "swap"',
                "returning server:server1 path:/export/swap/client2 address: 198.18.0.20",
                f'getfile got question for "{shown}" and file "root"',
                f"getfile failed for {shown}",
            ])

    def test_only_a_regular_file_is_read(self):
        with bootlab.World() as w:
            path = os.path.join(w.dir, "kinds")
            os.symlink(w.params_file, path)
            d = w.daemon(["-d", "-f", path])
            caller = rpcwire.Caller(w.port())
            getfile = rpcwire.call(0x4b, 2, rpcwire.getfile_arg("client1", "root"))
            kinds = [("/dev/zero", lambda: os.symlink("/dev/zero", path)),
                     ("a FIFO", lambda: os.mkfifo(path)),
                     ("a directory", lambda: os.mkdir(path))]
            for what, make in kinds:
                with self.subTest(file=what):
                    remove(path)
                    make()
                    started = time.monotonic()
                    # No answer, and the NULL call of the barrier right after it is
                    # answered: the request ended at once.
                    self.assertEqual(caller.ask(getfile), [])
                    self.assertLess(time.monotonic() - started, 5)
            remove(path)
            os.symlink(w.params_file, path)
            self.assertEqual(w.client("getfile", "client1", "root")["server_path"],
                             "/export/root/client1")
            caller.close()
            self.assertEqual(w.stop(d).splitlines(),
                             ['getfile got question for "client1" and file "root"',
                              f"{path} is not a regular file",
                              "getfile failed for client1"] * 3 +
                             ['getfile got question for "client1" and file "root"',
                              "returning server:server1 path:/export/root/client1 "
                              "address: 198.18.0.20"])

    def test_a_file_rewritten_in_place_gives_one_version_or_silence(self):
        # Two versions with their lines at the same places, the asked line
        # across the end of the first block that a buffered reading takes,
        # and a resolver query for every line before it: a reading that
        # took its blocks from both versions would join the two paths, and
        # one that met the truncated file would cut the path.
        block = 4096  # a stdio buffer on the world's /run (tmpfs)
        line = 64  # as version() writes them
        asked_at = (block - line) // line
        head = block - 48 - line * asked_at  # the asked line's 48th byte ends the block
        names = [f"ws{i:03d}" for i in range(asked_at + 20)]

        def version(letter):
            return ("#" * (head - 1) + "\n" +
                    "".join(f"{n} root=server1:/export/{n}/{letter * 30}\n" for n in names))

        versions = [version("a"), version("b")]
        asked = names[asked_at]
        answers = {f"/export/{asked}/{letter * 30}" for letter in "ab"}
        extra = [f"198.18.1.{i} {n}.test.example {n}" for i, n in enumerate(names)]
        with bootlab.World(params=versions[0], extra_hosts=extra) as w:
            d = w.daemon(["-d"], stderr=subprocess.DEVNULL)
            caller = rpcwire.Caller(w.port())
            stop = threading.Event()

            def rewrite():
                # What the shell's > does: truncate in place, then one write.
                n = 0
                while not stop.is_set():
                    fd = os.open(w.params_file, os.O_WRONLY | os.O_TRUNC)
                    os.write(fd, versions[n % 2].encode())
                    os.close(fd)
                    n += 1
                    time.sleep(0.005)

            writer = threading.Thread(target=rewrite)
            writer.start()
            got = collections.Counter()
            try:
                for xid in range(ANSWERS_CHECKED):
                    replies = caller.ask(rpcwire.call(xid, 2, rpcwire.getfile_arg(asked, "root")))
                    for r in replies:
                        self.assertEqual(r.accept_stat, rpcwire.SUCCESS)
                        path = getfile_path(r.body)
                        got[path] += 1
                    if not replies:
                        got["(silence)"] += 1
            finally:
                stop.set()
                writer.join()
                caller.close()
            print(f"rewrite race: {dict(got)}")
            self.assertLessEqual(set(got), answers | {"(silence)"}, dict(got))
            # Both versions were seen: the race was run.
            self.assertLessEqual(answers, set(got), dict(got))
            w.stop(d)

    def test_a_file_written_in_pieces_is_not_read_cut_in_a_line(self):
        # The first piece ends inside the asked path.
        names = [f"ws{i:03d}" for i in range(8)]
        text = "".join(f"{n} root=server1:/export/{n}/{'p' * 30}\n" for n in names)
        whole = f"/export/{names[5]}/{'p' * 30}"
        self.written_in_pieces(names, text, text.index(whole) + len(whole) - 12, "root", whole)

    def test_a_file_written_in_pieces_is_not_read_cut_after_a_joining_backslash(self):
        # The first piece ends with the backslash and line feed that join
        # the asked key's line to its entry: read alone, the entry has no
        # dump key, and "no dump area" would be answered.
        names = [f"ws{i:03d}" for i in range(8)]
        text = "".join(f"{n} root=server1:/export/{n} \\\n dump=server1:/export/dump/{n}\n"
                       for n in names)
        whole = f"/export/dump/{names[5]}"
        self.written_in_pieces(names, text, text.index(whole) - len(" dump=server1:"), "dump",
                               whole)

    def written_in_pieces(self, names, text, cut_at, file_id, whole):
        # A writer that truncates the file and writes it in two pieces with
        # a short pause between: a reading in that pause finds the file
        # unchanged around it, and only the first piece in it. Every answer
        # for names[5] and file_id must be `whole`, or none.
        asked = names[5]
        pieces = (text[:cut_at].encode(), text[cut_at:].encode())
        # The daemon looks again 20 ms after it met a file that does not end
        # with a whole line; a pause as long as that (a loaded machine may
        # stretch one) excuses a cut answer from a call that overlapped it.
        long_pause = 0.015
        extra = [f"198.18.1.{i} {n}.test.example {n}" for i, n in enumerate(names)]
        with bootlab.World(params=text, extra_hosts=extra) as w:
            d = w.daemon(["-d"], stderr=subprocess.DEVNULL)
            caller = rpcwire.Caller(w.port())
            stop = threading.Event()
            long_pauses = []

            def rewrite():
                while not stop.is_set():
                    fd = os.open(w.params_file, os.O_WRONLY | os.O_TRUNC)
                    os.write(fd, pieces[0])
                    began = time.monotonic()
                    time.sleep(0.003)
                    ended = time.monotonic()
                    os.write(fd, pieces[1])
                    os.close(fd)
                    if ended - began >= long_pause:
                        long_pauses.append((began, ended))
                    time.sleep(0.005)

            writer = threading.Thread(target=rewrite)
            writer.start()
            got = collections.Counter()
            cut = []
            try:
                for xid in range(PIECES_CHECKED):
                    asked_at = time.monotonic()
                    replies = caller.ask(rpcwire.call(xid, 2, rpcwire.getfile_arg(asked, file_id)))
                    answered_at = time.monotonic()
                    for r in replies:
                        path = getfile_path(r.body)
                        got[path] += 1
                        if path != whole:
                            cut.append((asked_at, answered_at, path))
                    if not replies:
                        got["(silence)"] += 1
            finally:
                stop.set()
                writer.join()
                caller.close()
            print(f"written in pieces: {dict(got)}, {len(long_pauses)} long pauses")
            unexcused = [c for c in cut
                         if not any(b < c[1] and c[0] < e for b, e in long_pauses)]
            self.assertEqual(len(unexcused), 0, f"cut answers, first {unexcused[:1]}; {dict(got)}")
            self.assertIn(whole, got, dict(got))
            w.stop(d)

def getfile_path(body):
    """server_path of a GETFILE answer: after the name and the address."""
    at = 4 + (struct.unpack(">I", body[:4])[0] + 3) // 4 * 4 + 20
    length = struct.unpack(">I", body[at:at + 4])[0]
    return body[at + 4:at + 4 + length].decode(errors="replace")


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        os.rmdir(path)
    elif os.path.lexists(path):
        os.unlink(path)


if __name__ == "__main__":
    unittest.main()
