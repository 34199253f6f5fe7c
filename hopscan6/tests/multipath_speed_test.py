"""hopscan6 -M -N 16 on a diamond of four branches whose every link delays
each frame 20 ms each way (vde_switch and wirefilter): the run takes at
most 1.5 times the bound for its window, computed from its own probes as
the probes-in-flight benchmark computes it for a plain trace: each probe's
time as printed (the wait for a lost one), in sending order; a probe goes
out when the one 16 places before it is settled, every step free. Probes
of -M also wait for the answers they depend on, which that bound leaves
out; the figure says how much that costs."""
import json
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

import hosts
import multipath_lab as ml
from tracelab import PROGRAM

hosts.require_root("the hopscan6 multipath speed test")

DELAY_MS = 20
IN_FLIGHT = 16
WAIT = 5
RUNS = 5
MOST = 1.5


def window_bound(times, n):
    """The end of the trace with at most n probes out, every step free."""
    sent, printed = [], []
    for i, d in enumerate(times):
        sent.append(printed[i - n] if i >= n else 0.0)
        printed.append(max(sent[i] + d, printed[i - 1] if i else 0.0))
    return printed[-1]


class MultipathSpeedTest(unittest.TestCase):
    def test_four_branches_with_delayed_links(self):
        missing = [p for p in ("vde_switch", "wirefilter") if not shutil.which(p)]
        self.assertFalse(missing, f"not installed: {missing}")
        with hosts.Lab() as lab, tempfile.TemporaryDirectory(prefix="hopscan6-vde-") as tmp:
            topo = ml.Topology(lab, "4-way", ml.TOPOLOGIES["4-way"], 0x7e, DELAY_MS, tmp)
            topo.set_policy(1)
            argv = topo.src.cmd([PROGRAM, "-n", "-j", "-M", "-N", str(IN_FLIGHT), topo.target])
            ratios = []
            for run in range(RUNS + 1):
                t0 = time.perf_counter()
                r = subprocess.run(argv, capture_output=True, text=True, timeout=120)
                wall = time.perf_counter() - t0
                self.assertEqual(r.returncode, 0, r.stderr)
                doc = json.loads(r.stdout)
                probes = sorted((p["probe"], p["rtt_ms"]) for hop in doc["hops"] for p in hop["probes"])
                self.assertEqual([n for n, _ in probes], list(range(1, len(probes) + 1)))
                times = [WAIT if t is None else t / 1000 for _, t in probes]
                bound = window_bound(times, IN_FLIGHT)
                if run == 0:
                    continue   # the first run after set-up is not timed
                ratios.append(wall / bound)
                print(f"run {run}: {len(probes)} probes, {wall:.3f} s, window bound {bound:.3f} s, "
                      f"{wall / bound:.2f} of it", file=sys.stderr)
            print(f"median {statistics.median(ratios):.2f} of the window bound, most {max(ratios):.2f}",
                  file=sys.stderr)
            self.assertLessEqual(statistics.median(ratios), MOST, ratios)


if __name__ == "__main__":
    unittest.main()
