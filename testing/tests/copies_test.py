#!/usr/bin/env python3
"""The few lines that each tool keeps a copy of, in its own terms, because
the tools share no code: the privilege drop and its check, the opening of
closed standard descriptors with the check of what went to standard output,
and the descriptor owner. Each tool's copy is built into a small driver
(tests/copies/driver.cpp, the same code for every tool) and run through one
table of cases with one expected outcome, so that the copies cannot drift
apart again.

    copies_test.py TOOL=DRIVER...
"""
import os
import re
import signal
import subprocess
import sys

DRIVERS = dict(arg.split("=", 1) for arg in sys.argv[1:])
# Which copies each tool has: postwire and rpc.disklessd hold no privilege,
# and the daemon writes nothing to standard output.
PARTS = {
    "skewprobe": {"drop", "streams", "owner"},
    "hopscan6": {"drop", "streams", "owner"},
    "postwire": {"streams", "owner"},
    "disklessd": {"owner"},
}

STILL_CAPABLE = "{tool}: capabilities are still held after dropping them\n"
STILL_IDS = "{tool}: other user or group ids are still held after dropping them\n"
# The plant: what the kernel still reports after the drop.
DROP_CASES = [
    ("none", 0, ""),
    ("effective", 1, STILL_CAPABLE),
    ("permitted", 1, STILL_CAPABLE),
    ("inheritable", 1, STILL_CAPABLE),
    ("ambient", 1, STILL_CAPABLE),
    ("effective-uid", 1, STILL_IDS),
    ("saved-uid", 1, STILL_IDS),
    ("effective-gid", 1, STILL_IDS),
    ("saved-gid", 1, STILL_IDS),
]

LINE = "a line of output\n"
# Each tool words the loss of its output its own way, after its name.
LOST = r"{tool}: (writing )?standard output: {reason}\n"


def close_fd(fd):
    return lambda: os.close(fd)


def ignore_sigpipe():
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)


# What is done to the driver's standard descriptors; the description of
# the one closed, as the driver finds it after the copy opened it; the
# status, standard output and standard error (a pattern; None where it is
# closed).
STREAM_CASES = [
    ("all open", {}, None, 0, LINE, ""),
    ("standard input closed", {"setup": close_fd(0)}, "0: null r", 0, LINE, ""),
    ("standard output closed", {"setup": close_fd(1)}, "1: null r", 1, "",
     LOST.replace("{reason}", "Bad file descriptor")),
    ("standard error closed", {"setup": close_fd(2)}, "2: null w", 0, LINE, None),
    ("standard output full", {"stdout": "/dev/full"}, None, 1, "",
     LOST.replace("{reason}", "No space left on device")),
    ("standard output a pipe nobody reads, SIGPIPE ignored",
     {"setup": ignore_sigpipe, "keep_signals": True, "unread": True}, None, 1, "",
     LOST.replace("{reason}", "Broken pipe")),
]

# Each case of the owner and what the driver must see.
OWNER_CASES = [
    ("closes-when-it-goes", "held 1\nafter 0\n"),
    ("empty", "open 0 fd -1\n"),
    ("release", "held 0\nafter 1\n"),
    ("move", "from 0 to 1\nafter 0\n"),
    ("move-assign", "replaced 0 moved 1 from 0\n"),
    ("close", "closed 1 open 0 again 1\nstale 0\n"),
]

failures = []


def check(condition, what, detail=""):
    if condition:
        print(f"ok: {what}")
    else:
        print(f"FAIL: {what} {detail}", file=sys.stderr)
        failures.append(what)


def run_drop(tool, driver):
    for plant, status, message in DROP_CASES:
        r = subprocess.run([driver, "drop", plant], capture_output=True, text=True, timeout=30)
        want = (status, "", message.format(tool=tool))
        check((r.returncode, r.stdout, r.stderr) == want, f"{tool}: drop with {plant} left behind",
              f"got {(r.returncode, r.stdout, r.stderr)!r}, want {want!r}")


def run_streams(tool, driver):
    for what, how, described, status, out, err in STREAM_CASES:
        report_r, report_w = os.pipe()
        stdout = subprocess.PIPE
        if "stdout" in how:
            stdout = os.open(how["stdout"], os.O_WRONLY)
        if how.get("unread"):
            reader, stdout = os.pipe()
            os.close(reader)
        p = subprocess.Popen([driver, "streams", str(report_w)], stdin=subprocess.DEVNULL, stdout=stdout,
                             stderr=subprocess.PIPE, pass_fds=(report_w,), preexec_fn=how.get("setup"),
                             restore_signals=not how.get("keep_signals"), text=True)
        os.close(report_w)
        if stdout is not subprocess.PIPE:
            os.close(stdout)
        got_out, got_err = p.communicate(timeout=30)
        with os.fdopen(report_r) as f:
            seen = f.read()
        got_out = got_out or ""
        detail = f"status {p.returncode} out={got_out!r} err={got_err!r} descriptors={seen!r}"
        check(p.returncode == status, f"{tool}, {what}: status {status}", detail)
        check(got_out == out, f"{tool}, {what}: standard output {out!r}", detail)
        if err is not None:
            check(re.fullmatch(err.replace("{tool}", tool), got_err) is not None,
                  f"{tool}, {what}: standard error {err!r}", detail)
        if described is not None:
            check(described + "\n" in seen, f"{tool}, {what}: {described}", detail)


def run_owner(tool, driver):
    for case, want in OWNER_CASES:
        r = subprocess.run([driver, "owner", case], capture_output=True, text=True, timeout=30)
        check((r.returncode, r.stdout, r.stderr) == (0, want, ""), f"{tool}: descriptor owner, {case}",
              f"got {(r.returncode, r.stdout, r.stderr)!r}, want {want!r}")


def main():
    missing = set(PARTS) - set(DRIVERS)
    check(not missing, "a driver for each tool's copies", f"missing: {sorted(missing)}")
    for tool, driver in sorted(DRIVERS.items()):
        parts = PARTS.get(tool, set())
        if "drop" in parts:
            run_drop(tool, driver)
        if "streams" in parts:
            run_streams(tool, driver)
        if "owner" in parts:
            run_owner(tool, driver)
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
