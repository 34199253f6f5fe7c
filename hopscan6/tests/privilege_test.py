"""Privilege: an ordinary user learns of the raw socket only after the
command line was accepted; installed setuid root or with file capabilities,
the program keeps no capability and no other user id once its raw socket
is open."""
import os
import subprocess
import tempfile
import unittest

import hosts
import nsswrap
from tracelab import NOBODY, PROGRAM, TIME, ChainTest, InstalledCopy, as_user, hop_line, proc_status, wait_for_exec

hosts.require_root("the hopscan6 privilege test")


class PrivilegeTest(ChainTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tmp = tempfile.TemporaryDirectory()
        os.chmod(cls.tmp.name, 0o755)  # the host names are read as an ordinary user

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()
        super().tearDownClass()

    def installed(self, kind):
        copy = InstalledCopy(kind)
        self.addCleanup(copy.close)
        return copy.path

    def test_unprivileged_user_sees_command_line_errors_first(self):
        program = self.installed("plain")
        env = nsswrap.nss_env(self.tmp.name, hosts=[f"{self.dst.v6} far.test"])
        cases = [
            (["-q", "0", "::1"], "hopscan: nprobes must be >0.\n"),
            (["-t", "8", "::1"], "Usage: hopscan6 [-dIjMnrvV] [-a alpha] [-m max_ttl] [-N inflight] [-p port#] "
                                 "[-q nqueries]\n"
                                 "\t[-s src_addr] [-t tos] [-w wait] host [data size]\n"),
            (["nowhere.test"], "hopscan: unknown host nowhere.test\n"),
            (["far.test", "65535"], "hopscan: packet size must be 16 <= s < 65535.\n"),
            (["far.test", "100"], "hopscan6: icmp socket: Operation not permitted\n"),
            (["-n", self.dst.v6], "hopscan6: icmp socket: Operation not permitted\n"),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                r = self.src.run(as_user([program] + args), check=False, env=env, timeout=30)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", err))

    def test_installed_program_keeps_no_privilege(self):
        r2 = self.hosts[2]
        r2.ip("-6", "route", "replace", "blackhole", "fd00:77:3::/64")
        self.addCleanup(r2.ip, "-6", "route", "replace", "fd00:77:3::/64", "via", self.hosts[3].addrs6[0])
        for kind in ("setuid", "capabilities"):
            with self.subTest(kind=kind):
                program = self.installed(kind)
                trace = self.src.popen(as_user([program, "-n", "-q", "1", "-w", "3", "-m", "2", self.dst.v6]),
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                wait_for_exec(trace.pid)
                banner = trace.stderr.readline()  # written once the set-up is done
                status = proc_status(trace.pid)
                out, err = trace.communicate(timeout=30)
                err = banner + err
                for field in ("CapEff", "CapPrm", "CapInh", "CapAmb"):
                    self.assertEqual(int(status[field], 16), 0, f"{field} {status[field]}")
                self.assertEqual(status["Uid"].split(), [str(NOBODY)] * 4)
                self.assertEqual(trace.returncode, 0, err)
                self.assertTrue(err.startswith(f"hopscan to {self.dst.v6} "), err)
                self.assertRegex(out, "^" + hop_line(1, self.routers[0], TIME) + r"\n" + hop_line(2, "*") + r"\n$")


if __name__ == "__main__":
    unittest.main()
