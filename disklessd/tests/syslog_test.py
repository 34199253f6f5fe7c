"""The trace in the system log (-s), captured on this world's own /dev/log."""
import bootlab

bootlab.enter()

import unittest  # noqa: E402

NOTICE_DAEMON = 3 * 8 + 5
ERR_DAEMON = 3 * 8 + 3


class Syslog(unittest.TestCase):
    def test_detached_trace_goes_to_the_system_log(self):
        with bootlab.World() as w:
            log = w.capture_syslog()
            parent = w.run_daemon(["-s", "-r", "198.18.0.1", "-f", w.params_file])
            self.assertEqual(parent.returncode, 0)
            bootlab.wait_for(w.registered, what="registration")
            w.client("whoami", "198.18.0.10")
            w.client("getfile", "%n%s%n", "%s%s", timeout_ms=bootlab.NO_REPLY_MS)
            w.client("getfile", "client2\nreturning server:evil path:/x", "root",
                     timeout_ms=bootlab.NO_REPLY_MS)
            w.client("getfile", "client1", "root")
            got = bootlab.read_syslog(log, 9)
            bootlab.no_more_syslog(log)
            self.assertEqual(got, [(NOTICE_DAEMON, "rpc.disklessd", text) for text in [
                "whoami got question for 198.18.0.10\n",
                "This is host client1.test.example\n",
                "Returning client1   test.example    198.18.0.1\n",
                'getfile got question for "%n%s%n" and file "%s%s"\n',
                "getfile failed for %n%s%n\n",
                # A line feed from the network makes no line of its own.
                'getfile got question for "client2\\012returning server:evil path:/x" and file "root"\n',
                "getfile failed for client2\\012returning server:evil path:/x\n",
                'getfile got question for "client1" and file "root"\n',
                "returning server:server1 path:/export/root/client1 address: 198.18.0.20\n",
            ]])

    def test_both_with_debug_and_syslog(self):
        with bootlab.World() as w:
            log = w.capture_syslog()
            d = w.daemon(["-ds", "-r", "198.18.0.1"])
            w.client("whoami", "198.18.0.99", timeout_ms=bootlab.NO_REPLY_MS)
            w.client("getfile", "client1", "dump")
            texts = [t for _, _, t in bootlab.read_syslog(log, 4)]
            bootlab.no_more_syslog(log)
            self.assertEqual(texts, [
                "whoami got question for 198.18.0.99\n",
                "whoami failed\n",
                'getfile got question for "client1" and file "dump"\n',
                "returning server: path: address: 0.0.0.0\n",
            ])
            self.assertEqual(w.stop(d),
                             "disklessd: whoami got question for 198.18.0.99\n"
                             "whoami failed\n"
                             'getfile got question for "client1" and file "dump"\n'
                             "returning server: path: address: 0.0.0.0\n")

    def test_a_failed_start_is_logged(self):
        with bootlab.World() as w:
            log = w.capture_syslog()
            w.rpcbind.kill()
            w.rpcbind.wait()
            refused = "unable to register (BOOTPARAMPROG, BOOTPARAMVERS, udp).\n"
            for args in (["-s"], ["-ds"]):
                with self.subTest(args=args):
                    r = w.run_daemon(args + ["-f", w.params_file])
                    self.assertEqual((r.returncode, r.stderr), (1, refused))
                    self.assertEqual(bootlab.read_syslog(log, 1),
                                     [(ERR_DAEMON, "rpc.disklessd", refused)])
                    bootlab.no_more_syslog(log)


if __name__ == "__main__":
    unittest.main()
