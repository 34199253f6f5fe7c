"""A private world for one rpc.disklessd integration test.

    import bootlab
    bootlab.enter()                 # re-runs this script inside new namespaces
    with bootlab.World() as w:
        d = w.daemon(["-d"])
        print(w.client("whoami", "198.18.0.10"))

enter() re-runs the calling script under `unshare --mount --net --uts --pid
--fork --propagation private`: a network with only its own loopback, a
private tmpfs on /run (libtirpc reaches the portmapper through
/run/rpcbind.sock, so without it the host's one would be used), a domain
name of its own and a PID namespace whose end kills everything the test
started, detached daemons included. World() starts the world's own rpcbind
and writes the fake hosts (nss_wrapper) and the boot-parameter file.
"""
import os
import re
import signal
import socket
import subprocess
import sys
import time

import hosts
import nsswrap

INSIDE = "DISKLESSD_TEST_WORLD"
DOMAIN = "test.example"
HOSTS = [
    "127.0.0.1 localhost",
    "198.18.0.10 client1.test.example client1",
    "198.18.0.11 client2.test.example client2",
    "198.18.0.12 nofile.test.example nofile",
    "198.18.0.20 server1.test.example server1",
    "198.18.200.250 client3.test.example client3",
]
PARAMS = (
    "# diskless clients of the test world\n"
    "client1 root=server1:/export/root/client1 \\\n"
    "        swap=server1:/export/swap/client1\n"
    "client2.test.example root=server1:/export/root/client2\n"
    "client3 root=server1:/r3\n"
)


def build(*parts):
    return os.path.join(os.environ.get("NETTOOLS_BUILD", "build"), "disklessd", *parts)


DAEMON = build("rpc.disklessd")
CLIENT = build("tests", "bp_client")


def enter(what="the rpc.disklessd integration test"):
    """Run the calling script again inside fresh namespaces, once."""
    hosts.require_root(what)
    if os.environ.get(INSIDE) == "1":
        return
    env = dict(os.environ)
    env[INSIDE] = "1"
    argv = ["unshare", "--mount", "--net", "--uts", "--pid", "--fork", "--kill-child",
            "--mount-proc", "--propagation", "private",
            sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:]
    sys.stdout.flush()
    sys.exit(subprocess.run(argv, env=env).returncode)


# How long a client waits: for an answer, long enough that a loaded machine
# (CI, tests in parallel) never turns a late answer into a failure; for a
# call that must get none, only as long as such a test is willing to wait.
ANSWER_MS = 20000
NO_REPLY_MS = 700

# Waits that end as soon as their condition holds are generous for the
# same reason; only a failing test ever waits them out.
SLOW = 30.0


def wait_for(predicate, timeout=SLOW, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


class World:
    def __init__(self, params=PARAMS, extra_hosts=(), rpcbind_args=()):
        if os.environ.get(INSIDE) != "1":
            raise RuntimeError("bootlab.enter() first")
        self.params = params
        self.extra_hosts = list(extra_hosts)
        self.rpcbind_args = list(rpcbind_args)
        self.procs = []

    def __enter__(self):
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        with open("/proc/sys/kernel/domainname", "w") as f:
            f.write(DOMAIN)
        self.dir = "/run/disklessd-test"
        os.makedirs(self.dir)
        self.params_file = os.path.join(self.dir, "bootparams")
        self.write_params(self.params)
        self.env = nsswrap.nss_env(self.dir, passwd=["root:x:0:0:root:/root:/bin/sh"],
                                   hosts=HOSTS + self.extra_hosts)
        # nss_wrapper holds 100 host entries unless told otherwise.
        self.env["NSS_WRAPPER_MAX_HOSTENTS"] = str(max(100, 4 * len(HOSTS + self.extra_hosts)))
        self.rpcbind = subprocess.Popen(["rpcbind", "-f"] + self.rpcbind_args)
        self.procs.append(self.rpcbind)
        wait_for(lambda: os.path.exists("/run/rpcbind.sock") and self.rpcinfo().returncode == 0,
                 what="rpcbind")
        return self

    def __exit__(self, *exc):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
                p.wait()
        return False

    def write_params(self, text):
        with open(self.params_file, "w") as f:
            f.write(text)

    def rpcinfo(self, *args):
        return subprocess.run(["rpcinfo"] + list(args or ["-p"]), capture_output=True, text=True)

    def registered(self):
        return self.port() is not None

    def port(self):
        """The daemon's registered UDP port, or None."""
        out = self.rpcinfo("-p").stdout
        m = re.search(r"^\s*100026\s+1\s+udp\s+(\d+)", out, re.M)
        return int(m.group(1)) if m else None

    def daemon(self, args, argv0=DAEMON, wait=True, **kw):
        """Start the daemon (with the world's file unless args name one)."""
        if "-f" not in args:
            args = list(args) + ["-f", self.params_file]
        kw.setdefault("stderr", subprocess.PIPE)
        kw.setdefault("text", True)
        kw.setdefault("errors", "surrogateescape")
        p = subprocess.Popen([argv0] + list(args), executable=DAEMON, env=self.env, **kw)
        self.procs.append(p)
        if wait:
            wait_for(self.registered, what="the daemon's registration")
        return p

    def run_daemon(self, args, argv0=DAEMON, **kw):
        """Run the daemon to its end (start-up failures, detaching parents)."""
        return subprocess.run([argv0] + list(args), executable=DAEMON, env=self.env,
                              capture_output=True, text=True, timeout=SLOW, **kw)

    def stop(self, p, sig=signal.SIGTERM):
        """End a foreground daemon as a service manager would and return what
        it wrote on stderr. It must end with status 0 and, by then, have
        removed its registration."""
        p.send_signal(sig)
        return self.stopped(p)

    def stopped(self, p):
        """Wait for a foreground daemon that has been asked to stop; as stop()."""
        _, err = p.communicate(timeout=SLOW)
        if p.returncode != 0:
            raise AssertionError(f"the daemon ended with {p.returncode}: {err}")
        if self.registered():
            raise AssertionError("the stopped daemon is still registered:\n" +
                                 self.rpcinfo("-p").stdout)
        return err

    def client(self, *args, timeout_ms=ANSWER_MS):
        """One call; the answer's fields as a dict, or {"status": ...}.
        Pass timeout_ms=NO_REPLY_MS for a call that must get no reply."""
        # The test's own client leaves its memory to the process end: under
        # the sanitizers, only the daemon's leaks count.
        env = dict(os.environ, LSAN_OPTIONS="detect_leaks=0")
        r = subprocess.run([CLIENT, "-t", str(timeout_ms), "127.0.0.1"] + list(args),
                           capture_output=True, text=True, timeout=timeout_ms / 1000 + SLOW,
                           env=env)
        fields = {}
        for line in r.stdout.splitlines():
            key, _, value = line.partition("=")
            fields[key] = value
        if r.returncode not in (0, 1):
            raise AssertionError(f"client failed: {r.stderr}")
        return fields

    def daemon_pids(self):
        """Processes of this PID namespace running the daemon."""
        pids = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open(f"/proc/{name}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            state = stat[stat.rindex(")") + 2]
            if comm == "rpc.disklessd" and state != "Z":
                pids.append(int(name))
        return pids

    def capture_syslog(self):
        """A /dev of this world's own whose /dev/log is a socket we read."""
        hostdev = os.path.join(self.dir, "hostdev")
        os.makedirs(hostdev)
        subprocess.run(["mount", "--rbind", "/dev", hostdev], check=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/dev"], check=True)
        for node in ("null", "zero", "full", "random", "urandom", "tty"):
            if os.path.exists(os.path.join(hostdev, node)):
                open(os.path.join("/dev", node), "w").close()
                subprocess.run(["mount", "--bind", os.path.join(hostdev, node),
                                os.path.join("/dev", node)], check=True)
        for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                             ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
            os.symlink(target, os.path.join("/dev", name))
        log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        log.bind("/dev/log")
        os.chmod("/dev/log", 0o666)
        return log


def read_syslog(log, count, timeout=SLOW):
    """count datagrams from the captured /dev/log, as (priority, ident, text)."""
    out = []
    log.settimeout(timeout)
    for _ in range(count):
        raw = log.recv(4096).decode()
        m = re.match(r"<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d ([^:\[]+): (.*)\Z", raw, re.S)
        if not m:
            raise AssertionError(f"unexpected syslog datagram {raw!r}")
        out.append((int(m.group(1)), m.group(2), m.group(3)))
    return out


def no_more_syslog(log, wait=0.3):
    log.settimeout(wait)
    try:
        raw = log.recv(4096)
    except socket.timeout:
        return True
    raise AssertionError(f"unexpected extra syslog datagram {raw!r}")
