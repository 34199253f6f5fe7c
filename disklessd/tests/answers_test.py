"""A client of our own asks the running daemon; the answers, the calls that
get no reply, the refused arguments and the trace on standard error (-d)."""
import bootlab

bootlab.enter()

import unittest  # noqa: E402

TIMEOUT = {"status": "RPC_TIMEDOUT"}
GARBAGE = {"status": "RPC_CANTDECODEARGS"}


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


if __name__ == "__main__":
    unittest.main()
