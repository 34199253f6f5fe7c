"""Privilege: an ordinary user learns of the raw socket only after the
command line was accepted; installed setuid root or with file capabilities,
the program keeps no capability and no other user id once its raw socket
is open, and an ordinary user's Echo Requests are held to ten a hop and a
hundred a second, which root's are not."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import hosts
import nsswrap
from tracelab import NOBODY, PROGRAM, TIME, ChainTest, InstalledCopy, as_user, hop_line, proc_status, wait_for_exec

hosts.require_root("the hopscan6 privilege test")

FAR_LINK = "fd00:77:3::/64"
# The probes from argv[2] that come in on interface argv[1], Echo Requests
# or UDP datagrams as argv[3] says, by the kernel's arrival stamp: their
# stamps in seconds, as JSON, once stdin closes.
PROBE_STAMPS = r"""
import ipaddress, json, select, socket, struct, sys
src = ipaddress.IPv6Address(sys.argv[2]).packed
echo = sys.argv[3] == "echo"
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x86dd))
s.setsockopt(socket.SOL_SOCKET, 35, 1)  # SO_TIMESTAMPNS
s.setsockopt(socket.SOL_SOCKET, 33, 1 << 24)  # SO_RCVBUFFORCE
s.bind((sys.argv[1], 0))
print("ready", flush=True)
stamps, done = [], False
while True:
    if not done and sys.stdin in select.select([s, sys.stdin], [], [])[0]:
        done = True
        s.setblocking(False)
    try:
        frame, control, _, where = s.recvmsg(128, 64)
    except BlockingIOError:
        break
    ip = frame[14:]
    if where[2] == socket.PACKET_OUTGOING or len(ip) < 41 or ip[8:24] != src:
        continue
    if not (ip[6] == 58 and ip[40] == 128 if echo else ip[6] == 17):
        continue
    for level, kind, data in control:
        if level == socket.SOL_SOCKET and kind == 35:
            sec, nsec = struct.unpack("qq", data[:16])
            stamps.append(sec + nsec / 1e9)
print(json.dumps(stamps), flush=True)
"""
# Arrival on the link may bunch two requests a little: one more than the
# pace allows is tolerated in a second, no more.
JITTER = 1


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

    def probe_stamps(self, argv, kind="echo"):
        """Runs argv in the source and gives its status and the arrival
        stamps of its probes of `kind` ("echo" or "udp") at the first router."""
        counter = self.hosts[1].popen([sys.executable, "-c", PROBE_STAMPS, self.hosts[1].ifaces[0], self.src.v6, kind],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.assertEqual(counter.stdout.readline(), "ready\n")
        r = self.src.run(argv, check=False, timeout=120)
        counter.stdin.close()
        stamps = sorted(json.loads(counter.stdout.readline()))
        counter.wait(timeout=10)
        return r, stamps

    def multipath_echo_stamps(self, argv):
        """probe_stamps for a -M -j run, which must end well: the probes
        its document says it sent (at least 10 a hop), and the stamps."""
        r, stamps = self.probe_stamps(argv)
        self.assertEqual(r.returncode, 0, r.stderr)
        doc = json.loads(r.stdout)
        self.assertEqual(len(doc["hops"]), 25)
        for hop in doc["hops"]:
            self.assertGreaterEqual(len(hop["probes"]), 10)
            self.assertTrue(all(p["rtt_ms"] is not None for p in hop["probes"]), hop)
        return doc["probes_sent"], stamps

    def busiest_second(self, stamps):
        j, most = 0, 0
        for i, t in enumerate(stamps):
            while stamps[j] <= t - 1.0:
                j += 1
            most = max(most, i - j + 1)
        return most

    def test_ordinary_users_echo_probes_are_held_back(self):
        # The two routers send the far link to each other: every probe is
        # answered at once, by one or the other, up to the last hop.
        r2 = self.hosts[2]
        r2.ip("-6", "route", "replace", FAR_LINK, "via", self.hosts[1].addrs6[1])
        self.addCleanup(r2.ip, "-6", "route", "replace", FAR_LINK, "via", self.hosts[3].addrs6[0])
        probes = ["-n", "-q", "10", "-N", "64", "-m", "40", "-w", "2", self.dst.v6]
        multipath = ["-n", "-q", "10", "-N", "64", "-m", "25", "-w", "2", self.dst.v6]
        kinds = ["setuid"] + (["capabilities"] if shutil.which("setcap") else [])
        for kind in kinds:
            with self.subTest(kind=kind):
                program = self.installed(kind)
                r = self.src.run(as_user([program, "-I", "-q", "11", self.dst.v6]), check=False, timeout=30)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (1, "", "hopscan: nprobes must be <=10 with -I unless run by root.\n"))
                # UDP probes are what anyone may send: not held back.
                r = self.src.run(as_user([program, "-n", "-q", "11", "-m", "2", self.dst.v6]), check=False,
                                 timeout=30)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual([len(line.split()) for line in r.stdout.splitlines()], [1 + 1 + 22] * 2)
                r, stamps = self.probe_stamps(as_user([program] + probes), "udp")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(len(stamps), 400)
                self.assertGreater(self.busiest_second(stamps), 200)
                r, stamps = self.probe_stamps(as_user([program, "-I"] + probes))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(len(r.stdout.splitlines()), 40, r.stdout)
                self.assertNotIn("*", r.stdout)
                self.assertEqual(len(stamps), 400)
                self.assertGreaterEqual(stamps[-1] - stamps[0], 3.9)
                self.assertLessEqual(self.busiest_second(stamps), 100 + JITTER)
                # -M sends from a loop of its own: held back alike.
                r = self.src.run(as_user([program, "-M", "-I", "-q", "11", self.dst.v6]), check=False, timeout=30)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (1, "", "hopscan: nprobes must be <=10 with -I unless run by root.\n"))
                sent, stamps = self.multipath_echo_stamps(as_user([program, "-M", "-j", "-I"] + multipath))
                self.assertEqual(len(stamps), sent)
                self.assertGreaterEqual(stamps[-1] - stamps[0], (sent - 1) / 100 - 0.1)
                self.assertLessEqual(self.busiest_second(stamps), 100 + JITTER)
        # Root is not held back: the same trace in a fraction of the time.
        r, stamps = self.probe_stamps([PROGRAM, "-I"] + probes)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(stamps), 400)
        self.assertGreater(self.busiest_second(stamps), 200)
        sent, stamps = self.multipath_echo_stamps([PROGRAM, "-M", "-j", "-I"] + multipath)
        self.assertEqual(len(stamps), sent)
        self.assertGreater(self.busiest_second(stamps), 200)
        r = self.src.run([PROGRAM, "-I", "-q", "11", "-n", "-m", "2", self.dst.v6], check=False, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main()
