"""skewprobe started from a script with a standard descriptor closed or
failing: standard output on /dev/full, closed, a pipe nobody reads with
SIGPIPE ignored or not, or a terminal whose queue is full and that does not
block, and standard error closed. A failed write of the
report is named on standard error with status 1, and nothing of what the
program writes ever reaches the peer: our own fixture behind a TUN device
answers as 198.18.70.2 and keeps every datagram that arrives.

The tests run as plain root: for a program run with raised rights the C
library opens the closed descriptors itself, for root it does not."""
import fcntl
import os
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

from skewprobe_lab import RESULT_LINE, SKEWPROBE, Lab, check, finish, names, require_root, scratch

require_root("skewprobe standard stream tests")

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tun_peer.py")
LOCAL, PEER = "198.18.70.1", "198.18.70.2"
WRITE_FAILED = "skewprobe: writing standard output: {}\n"
SIGPIPE = 13


def shell(script):
    """A prefix that runs the program under a shell line, "$@" being it."""
    return ["sh", "-c", script, "sh"]


@dataclass
class Row:
    what: str
    prefix: list
    rc: int
    stderr: str = None        # None: standard error is closed, not read
    stderr_start: str = None  # or only its start, where the reason may vary
    result: bool = False      # a result line on standard output
    args: list = field(default_factory=list)
    mode: str = "normal"
    unread_pipe: bool = False  # standard output a pipe whose reader is gone
    full_terminal: bool = False  # standard input and output a terminal that takes nothing more
    capture: str = ""
    terminal_reader: int = -1
    proc: object = None
    output: tuple = ("", "")


ROWS = [
    Row("standard output on /dev/full", shell('exec "$@" >/dev/full'), 1,
        WRITE_FAILED.format("No space left on device")),
    Row("standard output closed", shell('exec "$@" >&-'), 1, WRITE_FAILED.format("Bad file descriptor")),
    Row("standard output a pipe nobody reads, SIGPIPE ignored", shell("trap '' PIPE; exec \"$@\""), 1,
        WRITE_FAILED.format("Broken pipe"), unread_pipe=True),
    Row("standard output a pipe nobody reads", [], -SIGPIPE, "", unread_pipe=True),
    Row("standard error closed, a result", shell('exec "$@" 2>&-'), 0, result=True),
    # Two messages for standard error: "wrong timestamps" and the report.
    Row("standard error closed, a failure", shell('exec "$@" 2>&-'), 1, args=["-o"], mode="one-stamp"),
    Row("standard output and error closed, a failure", shell('exec "$@" >&- 2>&-'), 1, args=["-o"],
        mode="one-stamp"),
    Row("standard input closed", shell('exec "$@" <&-'), 0, "", result=True),
    # In a terminal the dots go first, each flushed: their failure, and the
    # report's, are only in the stream's error mark by the end.
    Row("standard output a full terminal that does not block", [], 1,
        stderr_start=WRITE_FAILED.format("")[:-1], full_terminal=True),
]


def full_terminal():
    """A terminal, its reading side and its writing side, whose output queue
    is full and whose writes fail at once instead of waiting."""
    reader, terminal = os.openpty()
    fcntl.fcntl(terminal, fcntl.F_SETFL, fcntl.fcntl(terminal, fcntl.F_GETFL) | os.O_NONBLOCK)
    # The kernel moves what was written on to the line discipline a little
    # later, which makes room again: full is when a pause frees nothing.
    while True:
        added = 0
        for size in (4096, 1):
            try:
                while True:
                    added += os.write(terminal, b"x" * size)
            except BlockingIOError:
                pass
        if added == 0:
            return reader, terminal
        time.sleep(0.1)


def probes_only(capture):
    """What is wrong with the IPv4 datagrams that reached the peer, if anything:
    each must be one of our 20-byte probes."""
    with open(capture) as f:
        packets = [bytes.fromhex(line.strip()) for line in f if line.strip()]
    probes = 0
    for p in packets:
        if len(p) < 20 or p[0] >> 4 != 4:
            continue
        hl = (p[0] & 0x0F) * 4
        icmp = p[hl:]
        if p[9] != 1 or len(icmp) != 20 or icmp[0] not in (8, 13) or icmp[1] != 0:
            return f"not a probe: {p.hex()}"
        probes += 1
    return None if probes else "no probe at all"


with Lab() as lab, scratch() as tmp:
    env = names(tmp, [f"{LOCAL} client.test", f"{PEER} peer.test"])
    for i, row in enumerate(ROWS):
        h = lab.host(f"s{i}")
        h.sysctl("net.ipv6.conf.all.disable_ipv6", 1)
        h.sysctl("net.ipv6.conf.default.disable_ipv6", 1)
        row.capture = os.path.join(tmp, f"capture{i}")
        p = h.popen([sys.executable, FIXTURE, "tp0", LOCAL, PEER, "1234", row.mode, row.capture],
                    stdout=subprocess.PIPE, text=True)
        if p.stdout.readline().strip() != "ready":
            sys.exit("tun_peer.py did not start")
        stdin, stdout = subprocess.DEVNULL, subprocess.PIPE
        if row.unread_pipe:
            reader, stdout = os.pipe()
            os.close(reader)
        if row.full_terminal:
            # The reading side stays open, and unread, until the end.
            row.terminal_reader, stdout = full_terminal()
            stdin = stdout
        row.proc = h.popen(row.prefix + [SKEWPROBE] + row.args + ["peer.test"], env=env,
                           stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, text=True)
        if row.unread_pipe or row.full_terminal:
            os.close(stdout)

    def collect(row):
        try:
            row.output = row.proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            row.proc.kill()
            row.output = row.proc.communicate()

    waiters = [threading.Thread(target=collect, args=(row,)) for row in ROWS]
    for w in waiters:
        w.start()
    for w in waiters:
        w.join()

    for row in ROWS:
        out, err = row.output
        out = out or ""
        detail = f"rc={row.proc.returncode} out={out!r} err={err!r}"
        check(row.proc.returncode == row.rc, f"{row.what}: status {row.rc}", detail)
        if row.stderr is not None:
            check(err == row.stderr, f"{row.what}: standard error {row.stderr!r}", detail)
        if row.stderr_start is not None:
            check(err.startswith(row.stderr_start) and err.endswith("\n") and err.count("\n") == 1,
                  f"{row.what}: standard error {row.stderr_start!r} and a reason", detail)
        if row.result:
            check(RESULT_LINE.fullmatch(out) is not None, f"{row.what}: one result line", detail)
        elif not row.unread_pipe and not row.full_terminal:
            check(out == "", f"{row.what}: nothing on standard output", detail)
        if row.full_terminal:
            os.close(row.terminal_reader)
        wrong = probes_only(row.capture)
        check(wrong is None, f"{row.what}: the peer got our probes and nothing else", wrong or "")

finish()
