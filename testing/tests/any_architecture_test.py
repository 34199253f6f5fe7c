#!/usr/bin/env python3
"""The tools build on any architecture; ringnic's i386 module object only
where the compiler can make one.

    any_architecture_test.py SOURCE

  - with compilers that refuse -m32, as every compiler for another
    architecture does ("unrecognized command-line option '-m32'"), the
    whole project configures, says it leaves the module object out, builds
    the four tools and every test without it, and their unit tests pass;
  - with such a compiler, RINGNIC_MODULE=ON (the architecture-independent
    package build) stops at configure time and says why;
  - with this machine's compiler it builds ringnic.o, an ELF32 i386
    relocatable.
Everything is built in the test's own folder.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

TOOLS = ["skewprobe", "disklessd", "hopscan6", "postwire"]
NO_MODULE = re.compile(r"makes no i386 objects \(.+\); the module object is not built")
# What g++ for aarch64 (Debian's g++-aarch64-linux-gnu) says to -m32.
REFUSING = """#!/bin/sh
for arg; do
    if [ "$arg" = -m32 ]; then
        echo "$0: error: unrecognized command-line option '-m32'" >&2
        exit 1
    fi
done
exec {compiler} "$@"
"""
JOBS = "6"
failures = []


def check(ok, what, detail=""):
    print(("ok:     " if ok else "FAILED: ") + what + (f"\n{detail}" if detail and not ok else ""), flush=True)
    if not ok:
        failures.append(what)
    return ok


def run(args, env=None, timeout=900, cwd=None):
    r = subprocess.run(args, capture_output=True, text=True, timeout=timeout, cwd=cwd,
                       env=dict(os.environ, **(env or {})))
    r.output = r.stdout + r.stderr
    return r


def configure(source, build, *options, env=None):
    return run(["cmake", "-S", source, "-B", build] + list(options), env=env)


def main(source):
    with tempfile.TemporaryDirectory(prefix="nt-anyarch.") as tmp:
        wrappers = {}
        for name, compiler in (("cc", "gcc"), ("c++", "g++")):
            path = os.path.join(tmp, f"no-i386-{name}")
            with open(path, "w") as f:
                f.write(REFUSING.format(compiler=shutil.which(compiler)))
            os.chmod(path, 0o755)
            wrappers[name] = path
        no_i386 = {"CC": wrappers["cc"], "CXX": wrappers["c++"]}

        build = os.path.join(tmp, "no-i386")
        r = configure(source, build, "-DBUILD_BENCH=OFF", env=no_i386)
        if not check(r.returncode == 0 and NO_MODULE.search(r.output),
                     "without an i386 compiler the project configures and leaves the module out", r.output[-3000:]):
            return 1
        r = run(["cmake", "--build", build, "-j", JOBS])
        check(r.returncode == 0, "it builds the four tools and every test", r.output[-3000:])
        missing = [t for t in ("skewprobe/skewprobe", "disklessd/rpc.disklessd", "hopscan6/hopscan6",
                               "postwire/postwire") if not os.path.exists(os.path.join(build, t))]
        check(not missing and not os.path.exists(os.path.join(build, "ringnic", "ringnic.o")),
              "the four programs are there, ringnic.o is not", f"missing {missing}")
        listed = run(["ctest", "-N"], cwd=build).stdout
        check(not re.search(r"ringnic\.(module_object|hardware)", listed),
              "no test of the module object is registered", listed[-2000:])
        r = run(["ctest", "-L", "unit", "-j", JOBS, "--output-on-failure"], cwd=build)
        ran = {t: len(re.findall(rf"Test +#\d+: {t}\.", r.stdout)) for t in TOOLS}
        check(r.returncode == 0 and all(ran.values()), "the four tools' unit tests pass",
              f"tests per tool: {ran}\n{r.output[-3000:]}")

        r = configure(source, os.path.join(tmp, "no-i386-module"), "-DONLY=ringnic", "-DBUILD_TESTING=OFF",
                      "-DRINGNIC_MODULE=ON", env=no_i386)
        check(r.returncode != 0 and "needs a compiler that makes i386 objects" in r.output,
              "RINGNIC_MODULE=ON refuses such a compiler at configure time", r.output[-3000:])

        module = os.path.join(tmp, "module")
        r = configure(source, module, "-DONLY=ringnic", "-DBUILD_TESTING=OFF", "-DRINGNIC_MODULE=ON")
        if check(r.returncode == 0 and not NO_MODULE.search(r.output), "this machine's compiler makes i386 objects",
                 r.output[-3000:]):
            r = run(["cmake", "--build", module, "-j", JOBS])
            obj = os.path.join(module, "ringnic", "ringnic.o")
            head = open(obj, "rb").read(20) if os.path.exists(obj) else b""
            # ELF magic, class 32-bit, little-endian; type relocatable, machine i386.
            check(r.returncode == 0 and head[:6] == b"\x7fELF\x01\x01" and head[16:20] == b"\x01\x00\x03\x00",
                  "and ringnic.o is an ELF32 i386 relocatable", r.output[-3000:] + f"\nheader {head!r}")
    if failures:
        print("FAILED: " + "; ".join(failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
