#!/usr/bin/env python3
"""`cmake --install` and the raw-socket tools' privilege.

    cmake_install_test.py SOURCE

The tools are built afresh in the test's own folder (without the tests), as
an install writes its manifest into the build folder, from a copy of the
source that the ordinary user may read.

  - as root into a prefix: skewprobe and hopscan6 get cap_net_raw (and no
    setuid bit), and the install says so; on the next install too, even
    when the capability was lost in between;
  - as root where setcap fails: they are made setuid root instead, and the
    install says so;
  - as root into DESTDIR, and as an ordinary user into a prefix of its own:
    no privilege is given, and the install says what an administrator must
    still run;
  - the files are where GNUInstallDirs and the packages put them;
  - that build (BUILD_TESTING=OFF) looked for no GoogleTest, Google
    Benchmark or Python.
"""
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import hosts  # noqa: E402

RAW = {"skewprobe": "bin/skewprobe", "hopscan6": "bin/hopscan6"}
FILES = ["bin/postwire", "sbin/rpc.disklessd", "share/man/man1/skewprobe.1", "share/man/man1/postwire.1",
         "share/man/man8/hopscan6.8", "share/man/man8/rpc.disklessd.8", "share/man/man4/ringnic.4",
         "share/doc/rpc.disklessd/examples/bootparams.sample", "include/ringnic/ns8390.h",
         "include/ringnic/kernel/netdevice.h", "lib/modules/2.4.26/kernel/drivers/net/ringnic.o"]
failures = []


def check(ok, what, detail=""):
    print(("ok:     " if ok else "FAILED: ") + what + (f"\n{detail}" if detail and not ok else ""), flush=True)
    if not ok:
        failures.append(what)


def install(build, prefix, env=None, user=None):
    cmd = ["cmake", "--install", build, "--prefix", prefix]
    if user:
        cmd = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups"] + cmd
    r = subprocess.run(cmd, capture_output=True, text=True, env=dict(os.environ, **(env or {})), timeout=120)
    return r


def caps(path):
    return subprocess.run(["getcap", path], capture_output=True, text=True).stdout


def setuid(path):
    return bool(os.stat(path).st_mode & 0o4000)


def main(source):
    hosts.require_root("cmake --install of the raw-socket tools", "setcap and setuid root")
    nobody = pwd.getpwnam("nobody")
    with tempfile.TemporaryDirectory(prefix="nt-install.") as tmp:
        os.chmod(tmp, 0o755)
        build, copy = os.path.join(tmp, "build"), os.path.join(tmp, "src")
        listed = subprocess.run(["git", "-C", source, "ls-files", "-z", "-c", "-o", "--exclude-standard"],
                                capture_output=True)
        if listed.returncode == 0:
            for name in filter(None, listed.stdout.decode().split("\0")):
                if os.path.isfile(os.path.join(source, name)):
                    os.makedirs(os.path.dirname(os.path.join(copy, name)), exist_ok=True)
                    shutil.copy2(os.path.join(source, name), os.path.join(copy, name))
        else:
            shutil.copytree(source, copy, ignore=shutil.ignore_patterns("build*", "dist", ".git"))
        for cmd in (["cmake", "-S", copy, "-B", build, "-DBUILD_TESTING=OFF"],
                    ["cmake", "--build", build, "-j", "4"]):
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
            if r.returncode != 0:
                print(f"FAILED: {' '.join(cmd)}\n{(r.stdout + r.stderr)[-3000:]}", file=sys.stderr)
                return 1
        cache = open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8").read()
        found = re.findall(r"^((?:GTest|GMock|benchmark|Python3?)\w*):", cache, re.M | re.I)
        check(not found, "BUILD_TESTING=OFF looks for no GoogleTest, Google Benchmark or Python", str(found))
        prefix = os.path.join(tmp, "root-prefix")
        r = install(build, prefix)
        check(r.returncode == 0, "cmake --install as root", r.stdout + r.stderr)
        for name, rel in RAW.items():
            path = os.path.join(prefix, rel)
            check("cap_net_raw=ep" in caps(path) and not setuid(path), f"{name} has cap_net_raw, not setuid",
                  caps(path))
            check(f"{name}: gave {path} the file capability cap_net_raw" in r.stdout,
                  f"the install says it gave {name} the capability", r.stdout)
        missing = [f for f in FILES if not os.path.exists(os.path.join(prefix, f))]
        check(not missing, "the other files are in their places", str(missing))

        # The capability lost (a copy, a backup restored): the next install gives it back.
        skew = os.path.join(prefix, RAW["skewprobe"])
        subprocess.run(["setcap", "-r", skew], check=True)
        r = install(build, prefix)
        check(r.returncode == 0 and "cap_net_raw=ep" in caps(skew), "the next install gives it again",
              r.stdout + r.stderr + caps(skew))

        # setcap failing (no file capabilities here): setuid root instead.
        fake = os.path.join(tmp, "fakebin")
        os.mkdir(fake)
        with open(os.path.join(fake, "setcap"), "w") as f:
            f.write("#!/bin/sh\necho 'Failed to set capabilities on file: Operation not supported' >&2\nexit 1\n")
        os.chmod(os.path.join(fake, "setcap"), 0o755)
        prefix2 = os.path.join(tmp, "no-caps-prefix")
        r = install(build, prefix2, env={"PATH": fake + ":" + os.environ["PATH"]})
        for name, rel in RAW.items():
            path = os.path.join(prefix2, rel)
            check(r.returncode == 0 and setuid(path) and os.stat(path).st_uid == 0 and not caps(path).strip(),
                  f"where setcap fails, {name} is made setuid root", r.stdout + r.stderr)
            check(re.search(rf"{name}: setcap failed: .*Operation not supported; made {re.escape(path)} setuid root",
                            r.stdout) is not None, f"the install says so for {name}", r.stdout)

        # Staged into DESTDIR: nothing given; what to run is said with the final path.
        stage = os.path.join(tmp, "stage")
        r = install(build, "/usr/local", env={"DESTDIR": stage})
        for name, rel in RAW.items():
            path = stage + "/usr/local/" + rel
            check(r.returncode == 0 and not caps(path).strip() and not setuid(path),
                  f"staged {name} has no privilege", r.stdout + r.stderr)
            check(f"an administrator must run: setcap cap_net_raw+ep /usr/local/{rel}" in r.stdout,
                  f"the staged install says what an administrator must run for {name}", r.stdout)

        # An ordinary user into a prefix of its own.
        own = os.path.join(tmp, "user-prefix")
        os.mkdir(own)
        for path in [own] + [os.path.join(d, f) for d, dirs, files in os.walk(build) for f in dirs + files] \
                + [build]:
            os.lchown(path, nobody.pw_uid, nobody.pw_gid)
        r = install(build, own, user=nobody)
        for name, rel in RAW.items():
            path = os.path.join(own, rel)
            check(r.returncode == 0 and os.path.exists(path) and not caps(path).strip() and not setuid(path),
                  f"{name} installed by an ordinary user has no privilege", r.stdout + r.stderr)
            check(f"{name}: not installed as root" in r.stdout
                  and f"an administrator must run: setcap cap_net_raw+ep {path}" in r.stdout,
                  f"the ordinary user's install says what an administrator must run for {name}", r.stdout)
        shutil.rmtree(own, ignore_errors=True)
    if failures:
        print(f"FAILED: {len(failures)} check(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
