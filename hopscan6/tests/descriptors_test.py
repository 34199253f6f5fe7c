"""hopscan6 started the way scripts start it: with many descriptors
inherited, with standard descriptors closed, with its output going to a
full device or to a pipe whose reader has left. Run by plain root: the C
library reopens closed standard descriptors only for programs that gain
privilege (setuid, file capabilities), so here the program must do it."""
import os
import re
import resource
import shlex
import subprocess
import sys
import time
import unittest

import hosts
from tracelab import PROGRAM, TIME, ChainTest, hop_line

hosts.require_root("the hopscan6 descriptors test")

WAIT = 2
FAR_LINK = "fd00:77:3::/64"

# Counts the frames on every interface of the namespace that carry text the
# program writes (its banner, a hop line), until stdin closes.
SNIFFER = r"""
import socket, select, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
print("ready", flush=True)
seen = 0
done = False
while True:
    if not done and sys.stdin in select.select([s, sys.stdin], [], [])[0]:
        # The run is over: take what is still queued, then stop.
        done = True
        s.setblocking(False)
    try:
        frame = s.recv(70000)
    except BlockingIOError:
        break
    if b"hopscan" in frame or b" ms" in frame:
        seen += 1
print(seen, flush=True)
"""


class DescriptorsTest(ChainTest):
    def blackhole_far_link(self):
        r2 = self.hosts[2]
        r2.ip("-6", "route", "replace", "blackhole", FAR_LINK)
        self.addCleanup(r2.ip, "-6", "route", "replace", FAR_LINK, "via", self.hosts[3].addrs6[0])

    def banner(self, hops):
        return (f"hopscan to {self.dst.v6} ({self.dst.v6}) from {self.src.v6}, "
                f"{hops} hops max, 16 byte packets\n")

    def test_many_inherited_descriptors(self):
        # The sockets land above 1024, beyond what an fd_set holds.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 4096), max(hard, 4096)))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        fds = [os.open("/dev/null", os.O_RDONLY) for _ in range(1500)]
        for fd in fds:
            os.set_inheritable(fd, True)
        self.addCleanup(lambda: [os.close(fd) for fd in fds])
        self.assertGreater(max(fds), 1024)
        self.blackhole_far_link()
        t0 = time.monotonic()
        r = self.src.run([PROGRAM, "-n", "-q", "1", "-w", str(WAIT), "-m", "3", self.dst.v6],
                         check=False, timeout=60, close_fds=False)
        took = time.monotonic() - t0
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, self.banner(3))
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 3, r.stdout)
        self.assertRegex(lines[0], "^" + hop_line(1, self.routers[0], TIME) + "$")
        self.assertEqual(lines[1:], [" 2  *", " 3  *"])
        # Two lost probes: two waits, no more.
        self.assertGreaterEqual(took, 2 * WAIT)
        self.assertLess(took, 3 * WAIT)

    def run_shell(self, redirect, look):
        """The trace (through the silent far link: hop 2 waits) with a shell
        redirection; what it printed, what it sent as text, and, if it is
        to be looked at, the targets of its descriptors 0 to 2 while hop 2
        waits."""
        sniffer = self.src.popen([sys.executable, "-c", SNIFFER], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        self.assertEqual(sniffer.stdout.readline(), "ready\n")
        argv = [PROGRAM, "-n", "-q", "1", "-w", str(WAIT), "-m", "2", self.dst.v6]
        script = f"exec {shlex.join(argv)} {redirect}"
        p = self.src.popen(["sh", "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first, targets = "", []
        if look:
            first = p.stdout.readline()  # hop 1's line: the set-up is done
            targets = [os.readlink(f"/proc/{p.pid}/fd/{fd}") for fd in range(3)]
        out, err = p.communicate(timeout=60)
        out = first + out
        sniffer.stdin.close()
        sent = int(sniffer.stdout.readline())
        sniffer.wait(timeout=10)
        return p.returncode, out, err, sent, targets

    def test_failed_writes_and_closed_descriptors(self):
        self.blackhole_far_link()
        r1 = self.routers[0]
        full = "hopscan6: standard output: No space left on device\n"
        # name, redirection, status, stderr (a regular expression), stdout
        # (a regular expression), whether the descriptors were looked at
        rows = [
            ("full device", ">/dev/full", 1, re.escape(self.banner(2) + full), "", False),
            ("closed stdout", ">&-", 1,
             re.escape(self.banner(2) + "hopscan6: standard output: Bad file descriptor\n"), "", False),
            ("closed stderr", "2>&-", 0, "", hop_line(1, r1, TIME) + r"\n 2  \*\n", True),
            ("closed stdin", "<&-", 0, re.escape(self.banner(2)), hop_line(1, r1, TIME) + r"\n 2  \*\n", True),
        ]
        for name, redirect, status, err, out, looked in rows:
            with self.subTest(name):
                code, stdout, stderr, sent, targets = self.run_shell(redirect, looked)
                self.assertEqual(code, status, stderr)
                self.assertRegex(stderr, "^" + err + "$")
                self.assertRegex(stdout, "^" + out + "$")
                self.assertEqual(sent, 0, "output went out on the network")
                if looked:
                    self.assertEqual(len(targets), 3)
                    for target in targets:
                        self.assertFalse(target.startswith("socket:"), targets)
        # -V has nothing but its line to write.
        r = self.src.run(["sh", "-c", f"exec {shlex.quote(PROGRAM)} -V >/dev/full"], check=False)
        self.assertEqual((r.returncode, r.stderr), (1, full))

    def test_reader_gone(self):
        # Hop 1's line is read, then the reader leaves while hop 2 waits.
        # The run ends with the first write that fails, at the end of hop
        # 2's wait, not after the silent hops behind it.
        hops = 12
        for ignored in (True, False):
            with self.subTest(sigpipe_ignored=ignored):
                prelude = "trap '' PIPE;" if ignored else ""
                argv = [PROGRAM, "-n", "-q", "1", "-w", str(WAIT), "-m", str(hops), self.dst.v6]
                self.blackhole_far_link()
                p = self.src.popen(["sh", "-c", f"{prelude} exec {shlex.join(argv)}"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.assertRegex(p.stdout.readline(), "^" + hop_line(1, self.routers[0], TIME) + "\n$")
                p.stdout.close()
                t0 = time.monotonic()
                err = p.stderr.read()
                p.wait(timeout=60)
                took = time.monotonic() - t0
                if ignored:
                    self.assertEqual((p.returncode, err),
                                     (1, self.banner(hops) + "hopscan6: standard output: Broken pipe\n"))
                else:
                    self.assertEqual((p.returncode, err), (-13, self.banner(hops)))
                self.assertLess(took, 5 * WAIT)
                self.doCleanups()


if __name__ == "__main__":
    unittest.main()
