"""Wall time of a 30-hop trace with probes in flight: -N 1, -N 16 and -N 64,
on a chain of 31 hosts whose every link delays each frame DELAY_MS in each
direction (vde_switch with a TAP device at one end of a link, wirefilter to
a TAP device at the other), once with every router answering and once with
silent routers (an nftables rule drops their Time Exceeded on the way out).
-q 3 -w 2.

Two bounds for each run from its own printed trace, taking each probe's time as printed, or
-w for a lost one: all at once (the slowest probe settles last), and the
bound for the window of N: a probe goes out when the one N places before it
is printed, and a probe is printed once it and every probe before it have
settled. -N 1 takes over a minute a trace: it runs once, in the first
round; -N 16 and -N 64 run in every round, the order turning."""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
import hosts  # noqa: E402

WAIT = 2
PROBES = 3
DELAY_MS = 20
HOPS = 30
SILENT = (8, 16, 24)   # hop numbers of the routers that send no Time Exceeded
WINDOWS = (1, 16, 64)
ROUNDS = 3


def wait_for_link(host, name):
    deadline = time.monotonic() + 10
    while host.run(["ip", "link", "show", name], check=False).returncode != 0:
        if time.monotonic() > deadline:
            raise RuntimeError(f"no {name} in {host.name}")
        time.sleep(0.01)


def mac_of(host, name):
    return re.search(r"link/ether (\S+)", host.run(["ip", "link", "show", name]).stdout).group(1)


def delayed_chain(lab, tmp):
    """h0 .. h30 in a line, link i (fd00:77:i::/64) delaying DELAY_MS each way."""
    hs = [lab.host(f"d{i}", router=0 < i < HOPS) for i in range(HOPS + 1)]
    with open(os.path.join(tmp, "vde.log"), "w") as log:
        for i in range(HOPS):
            a, b = hs[i], hs[i + 1]
            sock, ta, tb = os.path.join(tmp, f"sw{i}"), f"vd{i}a", f"vd{i}b"
            a.run(["vde_switch", "--daemon", "--hub", "--tap", ta, "--sock", sock],
                  capture_output=False, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            # wirefilter reads commands on its standard input: a pipe that stays open.
            b.run(["setsid", "-f", "sh", "-c",
                   f"sleep infinity | exec wirefilter -v {sock}:tap://{tb} -d {DELAY_MS}"],
                  capture_output=False, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            for h, tap, me in ((a, ta, 1), (b, tb, 2)):
                wait_for_link(h, tap)
                h.sysctl(f"net.ipv6.conf.{tap}.accept_dad", 0)
                h.add_addr(tap, f"fd00:77:{i}::{me}/64")
                h.ip("link", "set", tap, "up")
            # No neighbour discovery in the measured part, however long it lasts.
            a.ip("-6", "neigh", "replace", f"fd00:77:{i}::2", "lladdr", mac_of(b, tb), "dev", ta,
                 "nud", "permanent")
            b.ip("-6", "neigh", "replace", f"fd00:77:{i}::1", "lladdr", mac_of(a, ta), "dev", tb,
                 "nud", "permanent")
    for j, h in enumerate(hs):  # every host reaches every link, as the test chain does
        for k in range(HOPS):
            if k < j - 1:
                h.ip("-6", "route", "add", f"fd00:77:{k}::/64", "via", f"fd00:77:{j-1}::1")
            elif k > j:
                h.ip("-6", "route", "add", f"fd00:77:{k}::/64", "via", f"fd00:77:{j}::2")
    return hs


def silence(router, on):
    if on:
        router.run(["nft", "add", "table", "ip6", "quiet"])
        router.run(["nft", "add", "chain", "ip6", "quiet", "out", "{ type filter hook output priority 0; }"])
        router.run(["nft", "add", "rule", "ip6", "quiet", "out", "icmpv6", "type", "time-exceeded", "drop"])
    else:
        router.run(["nft", "delete", "table", "ip6", "quiet"])


def trace(program, src, dst, n):
    argv = src.cmd([program, "-n", "-q", str(PROBES), "-w", str(WAIT), "-N", str(n), dst.addrs6[0]])
    t0 = time.perf_counter()
    r = subprocess.run(argv, capture_output=True, text=True, check=True, timeout=600)
    return time.perf_counter() - t0, r.stdout


def settle_times(stdout):
    """Each printed probe's time in seconds, in sending order."""
    times = []
    for line in stdout.splitlines():
        for ms, lost in re.findall(r"  ([\d.]+) ms| (\*)", line):
            times.append(float(WAIT) if lost else float(ms) / 1000.0)
    return times


def window_bound(times, n):
    """The end of the trace with at most n probes out, every step free."""
    sent, printed = [], []
    for i, d in enumerate(times):
        sent.append(printed[i - n] if i >= n else 0.0)
        printed.append(max(sent[i] + d, printed[i - 1] if i else 0.0))
    return printed[-1]


def masked(stdout):
    return re.sub(r"  \S+ ms", "  T ms", stdout)


def measure(what, program, src, dst):
    trace(program, src, dst, 64)  # the first trace after set-up is not timed
    runs = {n: [] for n in WINDOWS}  # (wall, its window bound, its all-at-once bound)
    outs = {}
    for r in range(ROUNDS):
        order = [n for n in WINDOWS if r == 0 or n != 1]
        shift = r % len(order)
        for n in order[shift:] + order[:shift]:
            wall, out = trace(program, src, dst, n)
            # Each run against the bounds from its own printed times.
            times = settle_times(out)
            runs[n].append((wall, window_bound(times, n), window_bound(times, len(times))))
            outs.setdefault(n, out)
    shapes = {masked(o) for o in outs.values()}
    if len(shapes) != 1:
        print("hopscan6 bench: the traces differ:\n" + "\n".join(outs.values()))
        return 1
    print(f"hopscan6 -q {PROBES} -w {WAIT}, {HOPS} hops on links delaying {DELAY_MS} ms each way, {what}:")
    print("  " + outs[1].rstrip().replace("\n", "\n  "))
    for n in WINDOWS:
        got = runs[n]
        wall = statistics.median(g[0] for g in got)
        to_window = [g[0] / g[1] for g in got]
        to_once = [g[0] / g[2] for g in got]
        spread = (f"median of {len(got)} interleaved runs, wall {min(g[0] for g in got):.3f}-"
                  f"{max(g[0] for g in got):.3f} s, to the window bound {min(to_window):.3f}-{max(to_window):.3f}"
                  if len(got) > 1 else "one run")
        print(f"  -N {n:<2} wall {wall:7.3f} s; window bound {statistics.median(g[1] for g in got):7.3f} s, "
              f"all at once {statistics.median(g[2] for g in got):.3f} s; wall / window bound "
              f"{statistics.median(to_window):.3f}, wall / all at once {statistics.median(to_once):.2f} ({spread})")
    return 0


def main():
    program = os.path.join(sys.argv[1], "hopscan6", "hopscan6")
    if os.geteuid() != 0:
        print("hopscan6 bench: probes in flight skipped: needs root (raw socket, namespaces)")
        return 0
    missing = [p for p in ("vde_switch", "wirefilter", "nft") if not shutil.which(p)]
    if missing:
        print(f"hopscan6 bench: probes in flight skipped: {', '.join(missing)} not installed")
        return 0
    status = 0
    with hosts.Lab() as lab, tempfile.TemporaryDirectory(prefix="hopscan6-vde-") as tmp:
        hs = delayed_chain(lab, tmp)
        print(f"probes in flight: load average {os.getloadavg()[0]:.1f} (busy CPUs lengthen the round trips)")
        status |= measure("every router answering", program, hs[0], hs[-1])
        for hop in SILENT:
            silence(hs[hop], True)
        status |= measure(f"no Time Exceeded from hops {', '.join(map(str, SILENT))}", program, hs[0], hs[-1])
    return status


if __name__ == "__main__":
    sys.exit(main())
