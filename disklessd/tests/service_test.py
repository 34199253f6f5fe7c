"""Registration with the world's own portmapper, detaching, and the end of
the daemon when its file is gone."""
import bootlab

bootlab.enter()

import os  # noqa: E402
import re  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402


class Service(unittest.TestCase):
    def test_registered_over_udp_and_answers_null(self):
        with bootlab.World() as w:
            d = w.daemon(["-d"])
            listing = w.rpcinfo("-p").stdout
            rows = re.findall(r"^\s*100026\s+(\d+)\s+(\w+)\s+\d+", listing, re.M)
            self.assertEqual(rows, [("1", "udp")], listing)
            null = w.rpcinfo("-u", "127.0.0.1", "100026", "1")
            self.assertEqual(null.returncode, 0, null.stderr)
            self.assertEqual(null.stdout, "program 100026 version 1 ready and waiting\n")
            # Other versions are the RPC library's to refuse.
            self.assertNotEqual(w.rpcinfo("-u", "127.0.0.1", "100026", "2").returncode, 0)
            # With -d the daemon is the process we started: no fork.
            self.assertEqual(w.daemon_pids(), [d.pid])
            self.assertIsNone(d.poll())
            w.stop(d)

    def test_start_replaces_a_stale_registration(self):
        with bootlab.World() as w:
            old = w.daemon(["-d"])
            old.kill()  # no chance to unregister: its registration stays behind
            old.wait()
            self.assertTrue(w.registered())
            new = w.daemon(["-d"], wait=False)

            def settled():
                # Ended (registration refused), or the registered port answers.
                return new.poll() is not None or \
                    w.rpcinfo("-u", "127.0.0.1", "100026", "1").returncode == 0
            bootlab.wait_for(settled, what="the new daemon's registration")
            self.assertIsNone(new.poll(), new.stderr.read() if new.poll() is not None else "")
            self.assertEqual(w.client("whoami", "198.18.0.10")["client_name"], "client1")
            w.stop(new)

    def test_detaches_and_ends_when_the_file_is_gone(self):
        with bootlab.World() as w:
            started = time.monotonic()
            parent = w.run_daemon(["-f", w.params_file])
            self.assertLess(time.monotonic() - started, 3)
            self.assertEqual((parent.returncode, parent.stdout, parent.stderr), (0, "", ""))
            bootlab.wait_for(w.registered, what="the detached daemon's registration")
            [pid] = w.daemon_pids()
            for fd in (0, 1, 2):
                self.assertEqual(os.readlink(f"/proc/{pid}/fd/{fd}"), "/")
            self.assertEqual(w.client("whoami", "198.18.0.10")["client_name"], "client1")

            os.unlink(w.params_file)
            self.assertEqual(w.client("getfile", "client1", "root", timeout_ms=bootlab.NO_REPLY_MS),
                             {"status": "RPC_TIMEDOUT"})
            # Its parent has gone, so it is ours (the namespace's first process) to reap.
            _, status = os.waitpid(pid, 0)
            self.assertTrue(os.WIFEXITED(status))
            self.assertEqual(os.WEXITSTATUS(status), 1)

    def test_null_calls_do_not_read_the_file(self):
        with bootlab.World() as w:
            d = w.daemon(["-d"])
            os.unlink(w.params_file)
            self.assertEqual(w.client("null"), {"null": "ok"})
            self.assertEqual(w.client("whoami", "198.18.0.10", timeout_ms=bootlab.NO_REPLY_MS),
                             {"status": "RPC_TIMEDOUT"})
            self.assertEqual(d.wait(timeout=bootlab.SLOW), 1)
            self.assertEqual(d.stderr.read(),
                             "disklessd: whoami got question for 198.18.0.10\n"
                             "This is host client1.test.example\n"
                             f"No {w.params_file}\n")


if __name__ == "__main__":
    unittest.main()
