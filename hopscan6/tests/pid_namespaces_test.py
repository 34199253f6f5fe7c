"""Runs in separate PID namespaces over one network namespace, as containers
of one pod: each is process 1 and numbers its probes 1, 2, 3, so only the
source port of its own sending socket tells its answers from the other's.

With -I (Echo Requests) the identifier, that same port, does it.

Run A traces to an on-link address that never answers neighbour
discovery: its hop 4 waits for the last router's Address Unreachable. While
it waits, run B traces to the destination on that hop, whose port
unreachable answers carry A's process id and probe numbers too."""
import subprocess
import unittest

import hosts
from tracelab import PROGRAM, TIME, ChainTest, hop_line

hosts.require_root("the hopscan6 PID namespace test")

SILENT_NEIGHBOUR = "fd00:77:3::99"


def in_own_pid_namespace(args):
    return ["unshare", "--pid", "--fork", "--mount-proc"] + list(args)


class PidNamespacesTest(ChainTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        last_router = cls.hosts[3]
        last_router.sysctl(f"net.ipv6.neigh.{last_router.ifaces[1]}.retrans_time_ms", 300)

    def assert_lines(self, stdout, patterns):
        lines = stdout.splitlines()
        self.assertEqual(len(lines), len(patterns), stdout)
        for line, pattern in zip(lines, patterns):
            self.assertRegex(line, "^" + pattern + "$")

    def both_runs(self, *args):
        """Run A until its hop 4 waits, then run B beside it; their outputs."""
        a = self.src.popen(in_own_pid_namespace([PROGRAM, "-n"] + list(args) + [SILENT_NEIGHBOUR]),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first_lines = "".join(a.stdout.readline() for _ in range(3))
        b = self.src.run(in_own_pid_namespace([PROGRAM, "-n"] + list(args) + [self.dst.v6]),
                         check=False, timeout=60)
        rest, a_err = a.communicate(timeout=60)
        self.assertEqual(a.returncode, 0, a_err)
        self.assertEqual(b.returncode, 0, b.stderr)
        return first_lines + rest, b.stdout

    def test_each_run_takes_its_own_answers(self):
        r1, r2, r3 = self.routers[:3]
        for method, in_flight in (([], "1"), ([], "16"), (["-I"], "1"), (["-I"], "16")):
            with self.subTest(method=method, in_flight=in_flight):
                a_out, b_out = self.both_runs(*method, "-N", in_flight)
                self.assert_lines(a_out, [hop_line(1, r1, TIME, TIME, TIME), hop_line(2, r2, TIME, TIME, TIME),
                                          hop_line(3, r3, TIME, TIME, TIME),
                                          hop_line(4, r3, TIME, " !H", TIME, " !H", TIME, " !H")])
                self.assert_lines(b_out, [hop_line(i + 1, addr, TIME, TIME, TIME)
                                          for i, addr in enumerate((r1, r2, r3, self.dst.v6))])


if __name__ == "__main__":
    unittest.main()
