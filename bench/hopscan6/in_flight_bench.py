"""Wall time of a trace with silent hops, one probe at a time (-N 1) and
sixteen in flight (-N 16), in the same run: source, a router that answers,
three routers that send no Time Exceeded (an nftables rule drops it on the
way out), the destination. -q 3 -w 2, so one at a time the nine lost probes
wait one after another.

On plain veth links, and on links that each delay every frame by DELAY_MS
in each direction (vde_switch on a TAP device at each end, a wirefilter
between the two), there also with every router answering. The lower bound is the trace with every probe
sent at once: it cannot end before the slowest printed probe is settled,
that is -w seconds for a lost one and its round trip for an answered one."""
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
import hosts  # noqa: E402

WAIT = 2
PROBES = 3
DELAY_MS = 20
SILENT = (2, 3, 4)      # routers with no Time Exceeded
N_HOSTS = 6
RUNS_IN_FLIGHT = 3      # -N 16 is quick: its best of three


def silence(router):
    router.run(["nft", "add", "table", "ip6", "quiet"])
    router.run(["nft", "add", "chain", "ip6", "quiet", "out", "{ type filter hook output priority 0; }"])
    router.run(["nft", "add", "rule", "ip6", "quiet", "out", "icmpv6", "type", "time-exceeded", "drop"])


def routes(hs):
    """Every host reaches every link, as the test chain does."""
    n = len(hs)
    for j, h in enumerate(hs):
        for k in range(n - 1):
            if k < j - 1:
                h.ip("-6", "route", "add", f"fd00:77:{k}::/64", "via", f"fd00:77:{j-1}::1")
            elif k > j:
                h.ip("-6", "route", "add", f"fd00:77:{k}::/64", "via", f"fd00:77:{j}::2")


def delayed_chain(lab, tmp, procs):
    """The chain on vde links with DELAY_MS each way."""
    hs = [lab.host(f"d{i}", router=0 < i < N_HOSTS - 1) for i in range(N_HOSTS)]
    for i in range(N_HOSTS - 1):
        ends = []
        for side, h in (("a", hs[i]), ("b", hs[i + 1])):
            sock, tap = os.path.join(tmp, f"sw{i}{side}"), f"vd{i}{side}"
            # The switch lives in the host's namespace, where it makes the TAP device.
            h.run(["vde_switch", "-s", sock, "-t", tap, "-d", "-p", sock + ".pid"])
            deadline = time.monotonic() + 10
            while h.run(["ip", "link", "show", tap], check=False).returncode != 0:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"vde_switch made no {tap}")
                time.sleep(0.01)
            h.sysctl(f"net.ipv6.conf.{tap}.accept_dad", 0)
            h.add_addr(tap, f"fd00:77:{i}::{1 if side == 'a' else 2}/64")
            h.ip("link", "set", tap, "up")
            ends.append(sock)
        procs.append(hs[i].popen(["wirefilter", "-v", f"{ends[0]}:{ends[1]}", "-d", str(DELAY_MS)],
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    routes(hs)
    for h in hs[1:]:
        h.v6 = h.addrs6[0]
    return hs


def lift_icmp_budget(hs):
    for h in hs:
        h.sysctl("net.ipv4.icmp_msgs_per_sec", 1000000)
        h.sysctl("net.ipv4.icmp_msgs_burst", 1000000)


def trace(program, src, dst, n):
    argv = src.cmd([program, "-n", "-q", str(PROBES), "-w", str(WAIT), "-N", str(n), dst.v6])
    t0 = time.perf_counter()
    r = subprocess.run(argv, capture_output=True, text=True, check=True)
    return time.perf_counter() - t0, r.stdout


def lower_bound(stdout):
    """Every printed probe sent at once: the slowest one settles last."""
    settle = [float(t) / 1000.0 for t in re.findall(r"  (\S+) ms", stdout)]
    if " *" in stdout:
        settle.append(float(WAIT))
    return max(settle)


def masked(stdout):
    return re.sub(r"  \S+ ms", "  T ms", stdout)


def measure(what, program, src, dst, silent=True):
    # Warm the neighbour caches, so that no probe waits for discovery.
    trace(program, src, dst, 16)
    one_wall, one_out = trace(program, src, dst, 1)
    many = [trace(program, src, dst, 16) for _ in range(RUNS_IN_FLIGHT)]
    many_wall, many_out = min(many)
    if masked(one_out) != masked(many_out):
        print(f"hopscan6 bench: the traces differ:\n{one_out}\n{many_out}")
        return 1
    bound = lower_bound(many_out)
    print(f"hopscan6 -q {PROBES} -w {WAIT}, {'three silent hops' if silent else 'every hop answering'}, {what}:")
    print("  " + many_out.rstrip().replace("\n", "\n  "))
    print(f"  -N 1:  wall {one_wall:.3f} s")
    print(f"  -N 16: wall {many_wall:.3f} s (best of {RUNS_IN_FLIGHT}: "
          + ", ".join(f"{w:.3f}" for w, _ in many) + ")")
    print(f"  -N 1 / -N 16 = {one_wall / many_wall:.2f}; lower bound (all probes at once) {bound:.3f} s; "
          f"-N 16 / bound = {many_wall / bound:.3f}, -N 1 / bound = {one_wall / bound:.2f}")
    return 0


def main():
    program = os.path.join(sys.argv[1], "hopscan6", "hopscan6")
    if os.geteuid() != 0:
        print("hopscan6 bench: probes in flight skipped: needs root (raw socket, namespaces)")
        return 0
    status = 0
    with hosts.Lab() as lab:
        hs = lab.chain(N_HOSTS)
        lift_icmp_budget(hs)
        for i in SILENT:
            silence(hs[i])
        status |= measure("veth links", program, hs[0], hs[-1])
    missing = [p for p in ("vde_switch", "wirefilter") if not any(
        os.access(os.path.join(d, p), os.X_OK) for d in os.environ.get("PATH", "/usr/bin").split(":"))]
    if missing:
        print(f"hopscan6 bench: delayed links skipped: {', '.join(missing)} not installed")
        return status
    procs = []
    with hosts.Lab() as lab, tempfile.TemporaryDirectory(prefix="hopscan6-vde-") as tmp:
        hs = delayed_chain(lab, tmp, procs)
        lift_icmp_budget(hs)
        for i in SILENT:
            silence(hs[i])
        status |= measure(f"links delaying {DELAY_MS} ms each way", program, hs[0], hs[-1])
        # The same links with every router answering: the round trips decide.
        for i in SILENT:
            hs[i].run(["nft", "delete", "table", "ip6", "quiet"])
        status |= measure(f"links delaying {DELAY_MS} ms each way", program, hs[0], hs[-1], silent=False)
    return status


if __name__ == "__main__":
    sys.exit(main())
