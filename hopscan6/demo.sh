#!/usr/bin/env bash
# Traces through a throwaway chain of network namespaces: source, three
# routers, destination. Called by `make demo` with the build directory.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
program="$build/hopscan6/hopscan6"

echo "\$ hopscan6 -V"
"$program" -V
if [ "$(id -u)" -ne 0 ]; then
  echo "hopscan6: the trace through namespace routers needs root; as $(id -un):"
  echo "\$ hopscan6 -n ::1"
  "$program" -n ::1 2>&1 || true
  exit 0
fi

PYTHONPATH="$top/testing" /usr/bin/python3 - "$program" <<'PY'
import subprocess
import sys
import tempfile

import hosts
import nsswrap

program = sys.argv[1]


def show(host, args, env=None):
    print("$ hopscan6 " + " ".join(args), flush=True)
    subprocess.run(host.cmd([program] + args), env=env, stderr=subprocess.STDOUT)
    print(flush=True)


with hosts.Lab() as lab, tempfile.TemporaryDirectory() as tmp:
    src, r1, r2, r3, dst = lab.chain(5)
    for h in (src, r1, r2, r3, dst):
        h.sysctl("net.ipv4.icmp_msgs_per_sec", 1000000)
        h.sysctl("net.ipv4.icmp_msgs_burst", 1000000)
    print(f"source {src.v6}; routers {r1.v6}, {r2.v6}, {r3.v6}; destination {dst.v6}\n")
    show(src, ["-n", dst.v6])
    print("(sixteen probes in flight: the same lines)")
    show(src, ["-n", "-N", "16", dst.v6])
    env = nsswrap.nss_env(tmp, hosts=[f"{r1.v6} gw1.example.test", f"{r2.v6} core.example.test",
                                      f"{r3.v6} edge.example.test", f"{dst.v6} far.example.test"])
    print("(host names from a private hosts file)")
    show(src, ["far.example.test"], env=env)
    r2.ip("-6", "route", "replace", "unreachable", "fd00:77:3::/64")
    print("(the second router now has no route to the destination)")
    show(src, ["-n", dst.v6])
    r2.ip("-6", "route", "replace", "prohibit", "fd00:77:3::/64")
    print("(... and now refuses to forward to it)")
    show(src, ["-n", "-q", "1", dst.v6])
PY
