"""skewprobe under an ICMP flood from its peer: a stream of Echo Replies
from the peer's address that arrives faster than skewprobe reads it. The
flood runs for the whole measurement; the run must still send its probes
and end within the bound its wait rules set.

To make the stream faster than the reading on any machine, skewprobe runs
under strace, which stops it at every system call: one sending process
outruns it many times over."""
import os
import subprocess
import sys
import time

from skewprobe_lab import RESULT_LINE, SKEWPROBE, Lab, check, finish, names, require_root, scratch

require_root("skewprobe under an ICMP flood")

FLOOD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "icmp_flood.py")
# From the wait rules: no datagram of the flood is a sample, so none extends
# a wait. Without a sample every wait is the first one, 1000 ms, and the
# eleventh probe is the last: 11 s. With samples the waits after them add
# up to less than 8 s (see hostile_peer_test.py), after at most one first
# wait: 9 s. The drain reads at most its bound of datagrams before the
# first probe, well below 1 s even when stopped at every call.
BOUND = 11.0 + 1.0
# Starting the program under strace, looking names up and the machine's load.
SLACK = 4.0


def timestamp_requests(host):
    """How many ICMP Timestamp requests the host's kernel has received."""
    lines = [line.split() for line in host.run(["cat", "/proc/net/snmp"]).stdout.splitlines()
             if line.startswith("Icmp:")]
    return int(dict(zip(lines[0], lines[1]))["InTimestamps"])


with Lab() as lab, scratch() as tmp:
    client, peer = lab.chain(2, names=["cli", "peer"])
    env = names(tmp, ["198.18.0.1 client.test", "198.18.0.2 peer.test"])
    flood = peer.popen([sys.executable, FLOOD, "198.18.0.1"], stdout=subprocess.PIPE, text=True)
    if flood.stdout.readline().strip() != "ready":
        sys.exit("icmp_flood.py did not start")
    time.sleep(0.5)   # the neighbour is resolved and the stream runs
    before = timestamp_requests(peer)
    started = time.monotonic()
    run = client.popen(["strace", "-qq", "-o", "/dev/null", SKEWPROBE, "peer.test"], env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = run.communicate(timeout=BOUND + SLACK + 30)
    except subprocess.TimeoutExpired:
        out, err = "", ""
    elapsed = time.monotonic() - started
    flooding = flood.poll() is None
    # Counted before anything is killed: a skewprobe freed from strace
    # would go on at full speed.
    probes = timestamp_requests(peer) - before
    if run.poll() is None:
        lab.close()
    flood.kill()

    check(flooding, "the flood ran for the whole measurement")
    check(elapsed <= BOUND + SLACK, f"ended after {elapsed:.1f} s, within {BOUND + SLACK} s")
    check(probes >= 1, f"probes went out during the flood ({probes})")
    # Replies that find room in the flooded queue are samples; the flood
    # itself never is.
    outcome = (run.returncode == 0 and RESULT_LINE.fullmatch(out) is not None and err == "") or \
        (run.returncode == 1 and out == "" and err == "peer.test is down\n")
    check(outcome, "a result line, or the peer reported down", f"rc={run.returncode} out={out!r} err={err!r}")

finish()
