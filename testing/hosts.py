"""Test hosts: network namespaces joined by veth links.

Every name made here carries the prefix "nt<pid>x" so that tests running in
parallel never collide, and so that namespaces left behind by a test that was
killed outright (SIGKILL leaves no chance to clean up) are swept by the next
Lab: their owning process no longer exists.

    with Lab() as lab:
        a, r, b = lab.chain(3)          # a <-> r <-> b, r forwards
        b.popen(["python3", "-c", ...])
        a.run(["python3", "client.py", b.v4])

Everything is removed when the Lab closes, also on an exception, on SIGINT
or SIGTERM, and at interpreter exit.
"""
import atexit
import ipaddress
import os
import re
import signal
import subprocess
import sys

SKIP = 77


def require_root(what="this test", why="raw sockets / network namespaces"):
    """Skip (exit 77) unless running as root; under CI=true fail instead."""
    if os.geteuid() == 0:
        return
    reason = f"{what}: needs root ({why}); running as uid {os.geteuid()}"
    if os.environ.get("CI") == "true":
        print(f"FAILED: {reason}; CI=true does not allow skipping", file=sys.stderr, flush=True)
        sys.exit(1)
    print(f"SKIPPED: {reason}", file=sys.stderr, flush=True)
    sys.exit(SKIP)


def _sh(args, check=True, **kw):
    return subprocess.run(args, check=check, capture_output=True, text=True, **kw)


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def sweep_stale():
    """Remove namespaces whose owning test process is gone."""
    out = _sh(["ip", "netns", "list"], check=False).stdout
    for line in out.splitlines():
        m = re.match(r"(nt(\d+)x\S+)", line)
        if m and not _pid_alive(int(m.group(2))):
            _sh(["ip", "netns", "del", m.group(1)], check=False)


class Host:
    """One network namespace."""

    def __init__(self, lab, name, ns):
        self.lab = lab
        self.name = name
        self.ns = ns
        self.ifaces = []       # interface names in this namespace, in link order
        self.v4 = None         # first IPv4 address given to it
        self.v6 = None         # first IPv6 address given to it
        self.addrs4 = []
        self.addrs6 = []

    def cmd(self, args):
        """The argument vector that runs args inside this namespace."""
        return ["ip", "netns", "exec", self.ns] + list(args)

    def run(self, args, check=True, **kw):
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        return subprocess.run(self.cmd(args), check=check, **kw)

    def sh(self, script, check=True, **kw):
        return self.run(["sh", "-c", script], check=check, **kw)

    def popen(self, args, **kw):
        """Start a process inside the namespace; it is killed when the Lab closes."""
        p = subprocess.Popen(self.cmd(args), **kw)
        self.lab._procs.append(p)
        return p

    def ip(self, *args):
        return self.run(["ip"] + [str(a) for a in args])

    def sysctl(self, key, value):
        self.run(["sysctl", "-qw", f"{key}={value}"])

    def make_router(self):
        self.sysctl("net.ipv4.ip_forward", 1)
        self.sysctl("net.ipv6.conf.all.forwarding", 1)
        self.sysctl("net.ipv6.icmp.ratelimit", 0)
        self.sysctl("net.ipv4.icmp_ratelimit", 0)

    def add_addr(self, iface, cidr):
        addr = str(ipaddress.ip_address(cidr.split("/")[0]))   # canonical text
        if ":" in cidr:
            self.ip("-6", "addr", "add", cidr, "dev", iface, "nodad")
            self.addrs6.append(addr)
            self.v6 = self.v6 or addr
        else:
            self.ip("addr", "add", cidr, "dev", iface)
            self.addrs4.append(addr)
            self.v4 = self.v4 or addr

    def __repr__(self):
        return f"Host({self.name}, {self.ns})"


class Lab:
    """A set of namespaces and links that is removed as a whole."""

    _open = []

    def __init__(self):
        self.prefix = f"nt{os.getpid()}x{len(Lab._open)}"
        self.hosts = []
        self._procs = []
        self._links = 0
        self._closed = False

    def __enter__(self):
        sweep_stale()
        Lab._open.append(self)
        _install_handlers()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def host(self, name, router=False):
        ns = f"{self.prefix}{name}"
        _sh(["ip", "netns", "add", ns])
        h = Host(self, name, ns)
        self.hosts.append(h)
        h.ip("link", "set", "lo", "up")
        # Every host answers at full speed: tests count the kernel's ICMP replies.
        h.sysctl("net.ipv6.icmp.ratelimit", 0)
        h.sysctl("net.ipv4.icmp_ratelimit", 0)
        # ...and the namespace's budget for all ICMP errors (both families)
        # would still drop bursts of them.
        h.sysctl("net.ipv4.icmp_msgs_per_sec", 1000000)
        h.sysctl("net.ipv4.icmp_msgs_burst", 1000000)
        if router:
            h.make_router()
        return h

    def link(self, a, b, a_addrs=(), b_addrs=()):
        """A veth pair between hosts a and b, up, with the given addresses."""
        n = self._links
        self._links += 1
        ia, ib = f"v{n}{a.name}"[:15], f"v{n}{b.name}"[:15]
        tmp_a, tmp_b = f"{self.prefix}a{n}"[:15], f"{self.prefix}b{n}"[:15]
        _sh(["ip", "link", "add", tmp_a, "type", "veth", "peer", "name", tmp_b])
        _sh(["ip", "link", "set", tmp_a, "netns", a.ns, "name", ia])
        _sh(["ip", "link", "set", tmp_b, "netns", b.ns, "name", ib])
        for h, i, addrs in ((a, ia, a_addrs), (b, ib, b_addrs)):
            h.ifaces.append(i)
            h.sysctl(f"net.ipv6.conf.{i}.accept_dad", 0)
            for cidr in addrs:
                h.add_addr(i, cidr)
            h.ip("link", "set", i, "up")
        return ia, ib

    def chain(self, n, names=None):
        """Hosts h0 .. h(n-1) in a line; the inner ones are routers.

        Link i joins host i (198.18.i.1, fd00:77:i::1) and host i+1
        (198.18.i.2, fd00:77:i::2). Every host has a route to every link.
        Each host's .v4/.v6 is its address on its first link, so for the
        last host it is the address facing its left neighbour.
        """
        names = names or [f"h{i}" for i in range(n)]
        hosts = [self.host(names[i], router=0 < i < n - 1) for i in range(n)]
        for i in range(n - 1):
            self.link(hosts[i], hosts[i + 1],
                      [f"198.18.{i}.1/24", f"fd00:77:{i}::1/64"],
                      [f"198.18.{i}.2/24", f"fd00:77:{i}::2/64"])
        for j, h in enumerate(hosts):
            for k in range(n - 1):
                if k < j - 1:      # networks to the left, via the left neighbour
                    h.ip("route", "add", f"198.18.{k}.0/24", "via", f"198.18.{j-1}.1")
                    h.ip("-6", "route", "add", f"fd00:77:{k}::/64", "via", f"fd00:77:{j-1}::1")
                elif k > j:        # networks to the right, via the right neighbour
                    h.ip("route", "add", f"198.18.{k}.0/24", "via", f"198.18.{j}.2")
                    h.ip("-6", "route", "add", f"fd00:77:{k}::/64", "via", f"fd00:77:{j}::2")
        for h in hosts[1:]:
            # The address a left-hand host reaches it by.
            h.v4 = h.addrs4[0]
            h.v6 = h.addrs6[0]
        return hosts

    def close(self):
        if self._closed:
            return
        self._closed = True
        for p in self._procs:
            if p.poll() is None:
                p.kill()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    pass
        for h in self.hosts:
            # Kill whatever else still runs inside (daemons that detached).
            pids = _sh(["ip", "netns", "pids", h.ns], check=False).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            _sh(["ip", "netns", "del", h.ns], check=False)
        if self in Lab._open:
            Lab._open.remove(self)


def _close_all():
    for lab in list(Lab._open):
        lab.close()


_handlers_installed = False


def _install_handlers():
    global _handlers_installed
    if _handlers_installed:
        return
    _handlers_installed = True
    atexit.register(_close_all)

    def on_signal(signum, _frame):
        _close_all()
        signal.signal(signum, signal.SIG_DFL)
        os.kill(os.getpid(), signum)

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)


def build_path(*parts):
    """A path in the build tree (NETTOOLS_BUILD, set by CTest)."""
    return os.path.join(os.environ.get("NETTOOLS_BUILD", "build"), *parts)
