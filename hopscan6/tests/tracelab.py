"""What the hopscan6 integration tests share: the program under test, the
five-host chain and the shape of a hop line."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import hosts

# The program under test comes first on the command line (CTest passes it).
PROGRAM = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else hosts.build_path("hopscan6", "hopscan6")

TIME = r"\d+(?:\.\d+)?(?:e[-+]\d+)? ms"
NOBODY = 65534


def chain(lab):
    """Source h0, routers h1 to h3, destination h4. Returns the hosts and
    the address by which each router answers the source (its left side)."""
    hs = lab.chain(5)
    lift_icmp_budget(hs)
    return hs, [h.addrs6[0] for h in hs[1:]]


class ChainTest(unittest.TestCase):
    """A test case on the chain, made once for the class: self.hosts (the
    source first, the destination last), self.routers, self.src, self.dst."""

    @classmethod
    def setUpClass(cls):
        cls.lab = hosts.Lab().__enter__()
        cls.hosts, cls.routers = chain(cls.lab)
        cls.src, cls.dst = cls.hosts[0], cls.hosts[4]

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()


def private_names(tmpdir, argv, hosts=None, nameserver=None):
    """The argument vector that runs argv with names of the test's own: in
    a mount namespace of its own, /etc/hosts holds the lines of `hosts`
    (bytes or text) and the C library asks only that file, or with
    `nameserver` only that name server (one try, a long time-out). Unlike
    nss_wrapper, whose first use races in a threaded program, this is the
    C library's own lookup, as hopscan6's lookup threads make it."""
    files = {
        "hosts": b"".join((line if isinstance(line, bytes) else line.encode()) + b"\n"
                          for line in hosts or []),
        "nsswitch.conf": b"hosts: dns\n" if nameserver else b"hosts: files\n",
        "resolv.conf": b"nameserver %s\noptions timeout:10 attempts:1\n" % (nameserver or "::1").encode(),
    }
    paths = []
    for name, data in files.items():
        path = os.path.join(tmpdir, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
        paths.append(path)
    script = ('mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/nsswitch.conf && '
              'mount --bind "$3" /etc/resolv.conf && shift 3 && exec "$@"')
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh"] + paths + list(argv)


def lift_icmp_budget(hs):
    """Besides the per-peer limit that the chain already lifts, each
    namespace has a budget for all ICMP errors it sends (50 at once, 1000 a
    second); back-to-back traces would run it dry and lose probes."""
    for h in hs:
        h.sysctl("net.ipv4.icmp_msgs_per_sec", 1000000)
        h.sysctl("net.ipv4.icmp_msgs_burst", 1000000)


def hop_line(n, *items):
    """A regular expression for hop n's line; each item is an address shown
    (text), TIME, a mark or '*'."""
    parts = []
    for item in items:
        if item == "*":
            parts.append(r" \*")
        elif item == TIME:
            parts.append("  " + TIME)
        elif item.startswith(" !"):
            parts.append(re.escape(item))
        else:
            parts.append(" " + re.escape(item))
    return "%2d " % n + "".join(parts)


def as_user(args, uid=NOBODY):
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--"] + list(args)


class InstalledCopy:
    """A copy of the program in a private folder that ordinary users can
    enter, installed either setuid root or with file capabilities."""

    def __init__(self, kind):
        self.dir = tempfile.mkdtemp(prefix="hopscan6-")
        os.chmod(self.dir, 0o755)
        self.path = os.path.join(self.dir, "hopscan6")
        shutil.copy(PROGRAM, self.path)
        os.chown(self.path, 0, 0)
        if kind == "setuid":
            os.chmod(self.path, 0o4755)
        elif kind == "capabilities":
            os.chmod(self.path, 0o755)
            subprocess.run(["setcap", "cap_net_raw+ep", self.path], check=True)
        else:
            os.chmod(self.path, 0o755)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def wait_for_exec(pid, name="hopscan6", timeout=10):
    """Waits until process pid runs the program (the namespace and user
    wrappers exec it in place)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == name:
                    return
        except FileNotFoundError:
            break
        time.sleep(0.01)
    raise AssertionError(f"process {pid} never ran {name}")
