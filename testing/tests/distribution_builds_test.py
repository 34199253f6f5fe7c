#!/usr/bin/env python3
"""The builds distributions make, each with the project's warnings as errors.

    distribution_builds_test.py SOURCE

Configures and builds the whole project with its tests, each in a folder of
the test's own, at the same time:
  - Release (-O3), as CMake's default release build;
  - Debian's flags for `hardening=+all optimize=+lto` (dpkg-buildflags), as a
    package build with link-time optimisation has them;
  - clang 14 (and ld.lld's companion tools as CMake finds them).
Each must build without a warning (also none at an LTO link, where -Werror
of the compile steps does not reach) and pass its unit tests. Of the three,
only the g++ builds make ringnic's module object; clang is told that the
module needs g++.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

failures = []
lock = threading.Lock()
BUILD_TIMEOUT = 1800


def check(ok, what, detail=""):
    with lock:
        print(("ok:     " if ok else "FAILED: ") + what + (f"\n{detail}" if detail and not ok else ""), flush=True)
        if not ok:
            failures.append(what)
    return ok


def run(args, env, cwd=None, timeout=BUILD_TIMEOUT):
    r = subprocess.run(args, capture_output=True, text=True, env=env, cwd=cwd, timeout=timeout)
    r.output = r.stdout + r.stderr
    return r


def debian_flags():
    """The environment dpkg-buildflags gives a package build."""
    env = dict(os.environ, DEB_BUILD_MAINT_OPTIONS="hardening=+all optimize=+lto")
    r = subprocess.run(["dpkg-buildflags", "--export=sh"], capture_output=True, text=True, env=env, check=True)
    flags = {}
    for m in re.finditer(r'^export (\w+)="(.*)"$', r.stdout, re.M):
        flags[m.group(1)] = m.group(2)
    # CMake reads CFLAGS, CXXFLAGS and LDFLAGS; debhelper adds CPPFLAGS to both.
    return {"CFLAGS": f"{flags['CFLAGS']} {flags['CPPFLAGS']}", "CXXFLAGS": f"{flags['CXXFLAGS']} {flags['CPPFLAGS']}",
            "LDFLAGS": flags["LDFLAGS"]}


def one_build(source, tmp, name, options, env, jobs, module, times):
    start = time.monotonic()
    build = os.path.join(tmp, name)
    env = dict(os.environ, **env)
    r = run(["cmake", "-S", source, "-B", build, "-DBUILD_BENCH=OFF"] + options, env)
    if not check(r.returncode == 0, f"{name}: configures", r.output[-3000:]):
        return
    configured = r.output
    r = run(["cmake", "--build", build, "-j", str(jobs)], env)
    warnings = [line for line in r.output.splitlines() if re.search(r"\bwarning\b", line)]
    if not check(r.returncode == 0 and not warnings, f"{name}: builds with -Werror and without a warning",
                 "\n".join(warnings[:30]) + "\n" + r.output[-3000:]):
        return
    made = os.path.exists(os.path.join(build, "ringnic", "ringnic.o"))
    if module:
        check(made, f"{name}: makes ringnic's module object")
    else:
        check(not made and "the module's flags are g++'s" in configured,
              f"{name}: leaves the module out, saying that it needs g++", configured[-3000:])
    r = run(["ctest", "-L", "unit", "-j", str(jobs), "--output-on-failure"], env, cwd=build)
    summary = re.search(r"\d+% tests passed.*", r.stdout)
    check(r.returncode == 0, f"{name}: the unit tests pass ({summary.group(0) if summary else 'no summary'})",
          r.output[-6000:])
    times[name] = time.monotonic() - start


def main(source):
    for tool in ("clang++-14", "dpkg-buildflags"):
        if not shutil.which(tool):
            sys.exit(f"FAILED: {tool} is missing (scripts/install-deps installs it)")
    jobs = max(1, (os.cpu_count() or 3) // 3)
    builds = [
        ("release-O3", ["-DCMAKE_BUILD_TYPE=Release"], {}, True),
        # Debian's flags alone: the build type adds none of its own.
        ("debian-hardening-lto", ["-DCMAKE_BUILD_TYPE=None"], debian_flags(), True),
        ("clang-14", [], {"CC": "clang-14", "CXX": "clang++-14"}, False),
    ]
    times = {}
    with tempfile.TemporaryDirectory(prefix="nt-distbuilds.") as tmp:
        threads = [threading.Thread(target=one_build, args=(source, tmp, name, options, env, jobs, module, times))
                   for name, options, env, module in builds]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    for name, seconds in times.items():
        print(f"time: {name}: {seconds:.0f} s", flush=True)
    if failures or len(times) != len(builds):
        print("FAILED: " + "; ".join(failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1])))
