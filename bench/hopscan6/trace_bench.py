"""Wall time of whole traces through a five-host namespace chain against the
sum of the round trips that they printed. The difference is the program's
own cost (start, set-up, output); a wait that is not for a reply would show
up here as whole milliseconds per probe."""
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
import hosts  # noqa: E402

RUNS = 40


def main():
    build = sys.argv[1]
    program = os.path.join(build, "hopscan6", "hopscan6")
    if os.geteuid() != 0:
        print("hopscan6 bench: trace timing skipped: needs root (raw socket, namespaces)")
        return 0
    with hosts.Lab() as lab:
        chain = lab.chain(5)
        src, dst = chain[0], chain[4]
        for h in chain:  # the namespace-wide budget for ICMP errors, not only the per-peer one
            h.sysctl("net.ipv4.icmp_msgs_per_sec", 1000000)
            h.sysctl("net.ipv4.icmp_msgs_burst", 1000000)
        bare_argv = src.cmd([program, "-V"])  # the same process start and exit, no probe
        for probes in (3, 30):
            walls, sums, bare = [], [], []
            argv = src.cmd([program, "-n", "-q", str(probes), dst.v6])
            subprocess.run(argv, capture_output=True, check=True)  # warm the neighbour caches
            for _ in range(RUNS):
                t0 = time.perf_counter()
                r = subprocess.run(argv, capture_output=True, text=True, check=True)
                walls.append((time.perf_counter() - t0) * 1000.0)
                times = [float(t) for t in re.findall(r"  (\S+) ms", r.stdout)]
                sums.append(sum(times))
                n = len(times)
                t0 = time.perf_counter()
                subprocess.run(bare_argv, capture_output=True, check=True)
                bare.append((time.perf_counter() - t0) * 1000.0)
            # The quickest run of each kind: process start-up noise only ever adds time.
            best = min(range(RUNS), key=lambda i: walls[i])
            wall, rtt, start = walls[best], sums[best], min(bare)
            print(f"hopscan6 trace, 4 hops x {probes} probes ({n} answered), quickest of {RUNS} runs:")
            print(f"  wall {wall:.3f} ms, sum of printed round trips {rtt:.3f} ms, ratio {wall / rtt:.2f}")
            print(f"  less process start and exit ({start:.3f} ms): {wall - start:.3f} ms, "
                  f"ratio {(wall - start) / rtt:.2f}, {(wall - start - rtt) / n * 1000:.1f} us a probe beyond its round trip")
            # Every pair of runs, the trace less the bare start next to it.
            beyond = sorted((w - b - s) / n * 1000 for w, b, s in zip(walls, bare, sums))
            q = statistics.quantiles(beyond, n=4)
            print(f"  over all {RUNS} pairs: {statistics.median(beyond):.1f} us a probe beyond its round trip "
                  f"(median; IQR {q[0]:.1f}-{q[2]:.1f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
