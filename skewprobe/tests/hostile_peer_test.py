"""skewprobe against faulty and forging peers: our own fixture behind a TUN
device answers as 198.18.60.2, one class of fault per row. Every row runs
in a namespace of its own, all at once, and is checked for its exit status,
what it printed and how long it took."""
import os
import re
import shlex
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

from skewprobe_lab import (RESULT_LINE, SKEWPROBE, TERMINAL_REPORT, Lab, check, finish, names, require_root,
                           scratch)

require_root("skewprobe against hostile peers")

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tun_peer.py")
LOCAL, PEER = "198.18.60.1", "198.18.60.2"
OFFSET = 1234
HALF_DAY = 43200000

# How long a run may take, from the wait rules. No sample ever reaches the
# smoothing, so every wait is the first one, 1000 ms; nothing that arrives
# extends it, and the eleventh probe is the last: 11 waits of 1 s.
NO_SAMPLE = (11.0, 11.0)
# In a run with samples each sample starts a fresh wait of the smoothed
# round trip plus its deviation. With true round trips of a few ms the
# smoothed value starts at 1000 ms and keeps 3/4 of itself at every sample,
# so over all samples it adds up to about 1000 ms x 3 = 3 s; the deviation
# gets at most a quarter of that value at every sample and keeps 3/4 of
# itself, so it adds up to no more: all waits after samples together stay
# below 8 s. A forged first reply adds its probe's whole wait of 1 s. The
# flood answers a single probe: its 50 samples come within 1 s, and the
# wait that the fiftieth starts ends the run.
WITH_SAMPLES = (0.0, 1.0 + 8.0)
# Starting the program, looking names up and the machine's load.
SLACK = 3.0


@dataclass
class Row:
    what: str
    mode: str
    args: list
    rc: int
    stderr: str
    bound: tuple
    offset: int = OFFSET
    want_delta: int = None          # a result is expected, this offset within `tolerance` ms
    tolerance: int = 1
    terminal: bool = False          # check the smoothed and least round trip too
    started: float = field(default=0.0, repr=False)
    ended: float = field(default=0.0, repr=False)
    proc: object = field(default=None, repr=False)
    output: tuple = field(default=("", ""), repr=False)


ROWS = [
    Row("ICMP noise from a peer that answers no probe", "noise", [], 1, "hostile.test is down\n", NO_SAMPLE),
    Row("a forged originate stamp in the first reply", "forge-originate", [], 0, "", WITH_SAMPLES,
        want_delta=OFFSET, terminal=True),
    Row("-o: a forged last slot in the first reply", "forge-last-slot", ["-o"], 0, "",
        WITH_SAMPLES, want_delta=OFFSET, terminal=True),
    Row("replies from the future, each sent 11 times in 2 s: negative round trips only", "future", [], 1,
        "hostile.test sent no usable replies\n", NO_SAMPLE),
    Row("a false reply with a wrong checksum first", "bad-checksum", [], 0, "", WITH_SAMPLES, want_delta=OFFSET),
    Row("a false reply of 16 bytes first", "short16", [], 0, "", WITH_SAMPLES, want_delta=OFFSET),
    Row("a false reply of 19 bytes first", "short19", [], 0, "", WITH_SAMPLES, want_delta=OFFSET),
    Row("a reply with a stamp of one day first", "day-stamp", [], 0, "", WITH_SAMPLES, want_delta=OFFSET),
    # Held back 5 ms on the way back, which the offset shows by half.
    Row("every reply repeated every 20 ms", "flood", [], 0, "", WITH_SAMPLES, want_delta=OFFSET - 2, tolerance=2),
]
# A peer exactly half a day off, either way and by either method: the same
# clock reading, reported as the lower end of the day, with a true round trip.
for offset in (HALF_DAY, -HALF_DAY):
    for method in ([], ["-o"]):
        ROWS.append(Row(f"{' '.join(method + [''])}a peer {offset:+} ms off", "normal", method, 0, "", WITH_SAMPLES,
                        offset=offset, want_delta=-HALF_DAY, terminal=True))


def check_row(row, out, err, elapsed):
    what = row.what
    detail = f"rc={row.proc.returncode} out={out!r} err={err!r}"
    check(row.proc.returncode == row.rc and err == row.stderr, f"{what}: exit {row.rc} and its message", detail)
    lo, hi = row.bound
    check(lo - 0.1 <= elapsed <= hi + SLACK, f"{what}: ended after {elapsed:.1f} s, within [{lo}, {hi + SLACK}] s")
    if row.want_delta is None:
        check(out == "", f"{what}: nothing on standard output", repr(out))
        return
    if not row.terminal:
        m = RESULT_LINE.fullmatch(out)
        if check(m is not None, f"{what}: one result line", repr(out)):
            delta, least = int(m.group(2)), int(m.group(3))
            check(abs(delta - row.want_delta) <= row.tolerance and abs(least - row.want_delta) <= row.tolerance,
                  f"{what}: offsets {delta} and {least} within {row.tolerance} ms of {row.want_delta}")
        return
    m = TERMINAL_REPORT.fullmatch(out)
    if not check(m is not None, f"{what}: dots and report line", repr(out)):
        return
    _, _, srtt, dev, least, delta, ldelta, _ = m.groups()
    # Only true round trips of a few ms reached the smoothing, from 1000 ms.
    check(int(srtt) <= 750 and int(dev) <= 1000, f"{what}: smoothed rtt {srtt}({dev}) ms from true samples only")
    check(0 <= int(least) < 1000, f"{what}: least round trip {least} ms")
    check(abs(int(delta) - row.want_delta) <= 1 and abs(int(ldelta) - row.want_delta) <= 1,
          f"{what}: offsets {delta} and {ldelta} within 1 ms of {row.want_delta}")


with Lab() as lab, scratch() as tmp:
    env = names(tmp, [f"{LOCAL} client.test", f"{PEER} hostile.test"])
    for i, row in enumerate(ROWS):
        h = lab.host(f"h{i}")
        p = h.popen([sys.executable, FIXTURE, "tp0", LOCAL, PEER, str(row.offset), row.mode],
                    stdout=subprocess.PIPE, text=True)
        if p.stdout.readline().strip() != "ready":
            sys.exit("tun_peer.py did not start")
        argv = [SKEWPROBE] + row.args + ["hostile.test"]
        if row.terminal:
            argv = ["script", "-qec", shlex.join(argv), "/dev/null"]
        row.started = time.monotonic()
        row.proc = h.popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)

    def collect(row):
        try:
            row.output = row.proc.communicate(timeout=row.bound[1] + SLACK + 30)
        except subprocess.TimeoutExpired:
            row.proc.kill()
            row.output = row.proc.communicate()
        row.ended = time.monotonic()

    waiters = [threading.Thread(target=collect, args=(row,)) for row in ROWS]
    for w in waiters:
        w.start()
    for w in waiters:
        w.join()
    for row in ROWS:
        out, err = row.output
        if row.terminal:
            out = out.replace("\r\n", "\n")
        check_row(row, out, err, row.ended - row.started)

finish()
