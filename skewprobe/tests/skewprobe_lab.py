"""What the skewprobe integration tests share: the programs under test,
name lookups through nss_wrapper, runs inside namespaces, with or without a
terminal, and checks of the result line.

Each test script is called with the skewprobe binary and the
refuse_syscall helper as its two arguments.
"""
import os
import re
import shlex
import sys
import tempfile
import time

from hosts import Lab, require_root  # noqa: F401  (re-exported for the tests)
from nsswrap import nss_env

SKEWPROBE = os.path.abspath(sys.argv[1])
REFUSE = os.path.abspath(sys.argv[2])

RESULT_LINE = re.compile(r"(\d+) (-?\d+) (-?\d+)\n")
# The dots, then the report; a terminal turns line feeds into CR LF.
TERMINAL_REPORT = re.compile(
    r"(\.+)\r?\nhost=(\S+) rtt=(\d+)\((\d+)\)ms/(-?\d+)ms delta=(-?\d+)ms/(-?\d+)ms "
    r"(\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4})\r?\n")

failures = []


def check(condition, what, detail=""):
    if condition:
        print(f"ok: {what}")
    else:
        print(f"FAIL: {what} {detail}", file=sys.stderr)
        failures.append(what)
    return condition


def finish():
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        sys.exit(1)
    print("all checks passed")


def names(tmpdir, hosts, hostname="client.test"):
    """An environment whose host lookups see only `hosts` (lines of /etc/hosts)."""
    return nss_env(tmpdir, hosts=["127.0.0.1 localhost"] + list(hosts), hostname=hostname)


def run(host, args, env=None, terminal=False, prefix=(), timeout=60):
    """Runs skewprobe with args in host's namespace; returns the completed process."""
    argv = list(prefix) + [SKEWPROBE] + list(args)
    if terminal:
        argv = ["script", "-qec", shlex.join(argv), "/dev/null"]
    return host.run(argv, check=False, env=env, timeout=timeout, stdin=open(os.devnull))


def check_result_line(r, what, want_delta=0, tolerance=1, want_least=None):
    """The single line of a run without a terminal: the offset from the
    minima, then the offset of the least round trip (want_least, by default
    the same), each within tolerance ms."""
    m = RESULT_LINE.fullmatch(r.stdout)
    if not check(r.returncode == 0 and m is not None, f"{what}: one result line, exit 0",
                 f"rc={r.returncode} out={r.stdout!r} err={r.stderr!r}"):
        return
    when, delta, least = (int(g) for g in m.groups())
    want_least = want_delta if want_least is None else want_least
    check(abs(when - time.time()) < 30, f"{what}: report time is now", str(when))
    check(abs(delta - want_delta) <= tolerance and abs(least - want_least) <= tolerance,
          f"{what}: offsets {delta} and {least} within {tolerance} ms of {want_delta} and {want_least}")


def check_terminal_report(r, what, peer, want_delta=0, tolerance=1):
    m = TERMINAL_REPORT.fullmatch(r.stdout)
    if not check(r.returncode == 0 and m is not None, f"{what}: dots and report line, exit 0",
                 f"rc={r.returncode} out={r.stdout!r} err={r.stderr!r}"):
        return
    dots, name, srtt, dev, least, delta, ldelta, _ = m.groups()
    check(name == peer, f"{what}: report names {peer}", name)
    check(1 <= len(dots) <= 1000 and int(least) >= -1, f"{what}: {len(dots)} samples, least rtt {least} ms")
    check(abs(int(delta) - want_delta) <= tolerance and abs(int(ldelta) - want_delta) <= tolerance,
          f"{what}: offsets {delta} and {ldelta} within {tolerance} ms of {want_delta}")


def scratch():
    return tempfile.TemporaryDirectory(prefix="skewprobe-test-")
