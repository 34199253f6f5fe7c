#!/usr/bin/env python3
"""The Debian packages, installed the way an administrator installs them.

    debian_packages_test.py SOURCE VERSION

Builds the packages from the source tree in a copy of a clean minimal
Debian 12 tree (debian_tree.py, cached) that has only their build
dependencies (no GoogleTest, Google Benchmark or Python); cross-builds the
four tools' packages for arm64 in another copy, as a build daemon does, and
finds AArch64 programs in them and no i386 module asked for; checks the
native ones with lintian, installs them with apt (and their Recommends)
into another clean copy, and there:
  - the raw-socket tools have cap_net_raw from their postinst and work for
    an ordinary user: `skewprobe 127.0.0.1`, and `hopscan6 -n ::1` found
    on the PATH of that user's login shell;
  - postwire, run by that user, posts to a scripted news server;
  - the autopkgtests of debian/tests/control pass, run as autopkgtest runs
    them, as that user;
  - the daemon, started with its systemd unit's own command line and
    options file, fails while no portmapper runs, registers with rpcbind
    once one does, and on SIGTERM unregisters and ends with status 0;
  - the unit passes `systemd-analyze verify`; and with the tree's systemd
    booted in namespaces of its own (a container without nspawn), the
    enabled unit is running and registered after boot, systemctl stop
    leaves no registration, start registers again, so does a restart of
    rpcbind, a missing /etc/bootparams keeps it from starting, and a
    failing start is reported as failed; the unit wants and follows
    network-online.target; its daemon, confined (systemd-analyze security
    at most 2.0), runs as a dynamic user with no capability (as /proc
    shows), answers WHOAMI with the router it found over netlink and
    GETFILE, traces to the journal with -s, killed with SIGKILL is
    brought back registered, and starts even after a registration that
    root left behind (ExecStopPost runs as root);
  - where setcap fails, the postinst falls back to setuid root, and the
    tool still works for the ordinary user;
  - a dpkg-statoverride of a raw-socket tool is kept across a reinstall;
  - purging the packages leaves none of their files behind.

Everything runs in a private mount namespace (the copy is an overlay on
the cached tree, or a plain copy where overlays are not available) and the
tools in network and PID namespaces of their own, with only loopback.
"""
import os
import re
import shutil
import json
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import debian_tree  # noqa: E402
import hosts  # noqa: E402

PACKAGES = ["skewprobe", "hopscan6", "postwire", "rpc.disklessd", "ringnic"]
RAW_TOOLS = {"skewprobe": "/usr/bin/skewprobe", "hopscan6": "/usr/bin/hopscan6"}
USER = "tester"
# An ordinary user's PATH on Debian (/etc/profile): no sbin.
USER_PATH = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games"
AUTOPKGTEST_SOURCE = "/var/tmp/nettools-source"
# The boot-parameter sample's first client and its server, in the tree's
# /etc/hosts.
CLIENT = ("client1", "192.0.2.10")
SERVER = ("server1", "192.0.2.1")
# The address of the booted tree's one interface besides loopback: the
# router the daemon finds over netlink and hands out in WHOAMI answers.
ROUTER = "198.51.100.7"
# systemd-analyze security's exposure score for the unit, at most.
EXPOSURE_GOAL = 2.0
UNIT = "/lib/systemd/system/rpc.disklessd.service"
ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
       "DEBIAN_FRONTEND": "noninteractive"}
# The architecture the tools are cross-built for: no i386 compiler there.
CROSS_ARCH = "arm64"
# Bounds: a program's whole run here takes well under a second; these allow
# for a loaded machine.
RUN_TIMEOUT = 60
WAIT = 20

failures = []


def check(ok, what, detail=""):
    print(("ok:     " if ok else "FAILED: ") + what + (f"\n{detail}" if detail and not ok else ""),
          flush=True)
    if not ok:
        failures.append(what)
    return ok


def run(args, timeout=RUN_TIMEOUT, **kw):
    kw.setdefault("env", ENV)
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kw)


def in_tree(root, args, user=None, **kw):
    as_user = [f"--userspec={user}:{user}"] if user else []
    return run(["chroot"] + as_user + [root] + list(args), **kw)


def shown(r):
    return f"status {r.returncode}\nstdout: {r.stdout[-2000:]}\nstderr: {r.stderr[-2000:]}"


def wait_for(cond, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


# --- outside: build the packages, get the tree, enter the namespaces -------

def main(source, version):
    hosts.require_root("installing the packages into a Debian tree", "mounts, chroot and namespaces")
    for tool in ("debootstrap", "lintian", "unshare", "chroot", "systemd-analyze"):
        if not shutil.which(tool):
            sys.exit(f"FAILED: {tool} is missing (scripts/install-deps installs it)")
    with tempfile.TemporaryDirectory(prefix="nt-debpkg.") as tmp:
        dist = os.path.join(tmp, "dist")
        os.mkdir(dist)
        prep = os.path.join(tmp, "prep")
        r = subprocess.run([os.path.join(source, "scripts", "package"), "--prepare", prep],
                           capture_output=True, text=True)
        if not check(r.returncode == 0, "the source folder for dpkg-buildpackage", shown(r)):
            return 1
        with debian_tree.cached_tree() as tree:
            r = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                                os.path.abspath(__file__), "--build", tree, tmp, debian_tree.archives_dir(),
                                os.path.join(prep, "src"), dist])
        if r.returncode != 0:
            return 1
        debs = [os.path.join(dist, d) for d in sorted(os.listdir(dist))]
        r = run(["lintian", "--fail-on", "error", "--info"] + debs, timeout=300)
        report = "\n".join(line for line in r.stdout.splitlines() if "root privileges" not in line)
        print("lintian:\n" + (report or "  clean"), flush=True)
        if not check(r.returncode == 0, "lintian finds no errors", shown(r)):
            return 1
        debs = {}
        for name in sorted(os.listdir(dist)):
            m = re.match(r"(.+?)_([^_]+)_(amd64|all)\.deb$", name)
            if m:
                debs[m.group(1)] = (os.path.join(dist, name), m.group(2))
        check(sorted(debs) == sorted(PACKAGES), "one package per deliverable", str(sorted(debs)))
        check(all(v == version for _, v in debs.values()),
              f"every package has CMake's project version {version}",
              str({k: v for k, (_, v) in debs.items()}))
        with debian_tree.cached_tree() as tree:
            # A mount namespace of its own, as for the build: every mount
            # made from here on goes when the test ends, however it ends.
            r = subprocess.run(["unshare", "--mount", "--propagation", "private", "--uts", sys.executable,
                                os.path.abspath(__file__), "--inside", tree, tmp, debian_tree.archives_dir(),
                                os.path.join(prep, "src")] + [p for p, _ in debs.values()])
        if r.returncode != 0:
            failures.append("the installed packages (see above)")
    if failures:
        print("FAILED: " + "; ".join(failures), file=sys.stderr)
        return 1
    return 0


# --- inside the mount namespace: install, use, remove ------------------------

def build(tree, tmp, archives, source, dist):
    """The native build and, at the same time, the cross build."""
    cross = threading.Thread(target=cross_build, args=(tree, tmp, archives, source))
    cross.start()
    try:
        native_build(tree, tmp, archives, source, dist)
    finally:
        cross.join()
    # Only now: a check of the cross build may fail after the native one is done.
    return 1 if failures else 0


def native_build(tree, tmp, archives, source, dist):
    """In a clean copy of the tree: the build dependencies that the control
    file names, then dpkg-buildpackage, as a build daemon does."""
    root = debian_tree.make_root(tree, tmp, "build")
    debian_tree.mount_system(root, archives)
    shutil.copytree(source, f"{root}/root/src", symlinks=True)
    r = debian_tree.apt_in_tree(root, ["sh", "-c", "cd /root/src && apt-get build-dep -y -q --no-install-recommends ./"],
                    timeout=900)
    if not check(r.returncode == 0, "apt-get build-dep installs the build dependencies", shown(r)):
        return 1
    r = in_tree(root, ["dpkg-query", "-W", "-f", "${Package}\n"])
    test_only = [p for p in r.stdout.split() if re.match(r"(googletest|libgtest|libgmock|libbenchmark|python3)", p)]
    check(not test_only, "the build needs no GoogleTest, Google Benchmark or Python", str(test_only))
    jobs = min(4, os.cpu_count() or 1)
    r = in_tree(root, ["sh", "-c", "cd /root/src && dpkg-buildpackage -b -us -uc"], timeout=900,
                env=dict(ENV, DEB_BUILD_OPTIONS=f"noddebs parallel={jobs}"))
    if not check(r.returncode == 0, "dpkg-buildpackage builds the packages there", shown(r)):
        return 1
    warnings = [line for line in (r.stdout + r.stderr).splitlines() if "warning:" in line]
    check(not warnings, "with Debian's hardening flags and no compiler warnings", "\n".join(warnings[:20]))
    for name in os.listdir(f"{root}/root"):
        if name.endswith(".deb"):
            shutil.copy(f"{root}/root/{name}", dist)
    return 1 if failures else 0


def cross_build(tree, tmp, archives, source):
    """The architecture-dependent packages cross-built for arm64 in another
    clean copy, as a build daemon does it (crossbuild-essential, the build
    dependencies for the host architecture, the cross profile, no tests;
    and, as sbuild adds them, the host architecture's C and C++ libraries,
    whose symbols dh_shlibdeps reads for the programs' dependencies):
    the four tools build there, ringnic's i386 module is not asked for."""
    root = debian_tree.make_root(tree, tmp, "cross")
    debian_tree.mount_system(root, archives)
    shutil.copytree(source, f"{root}/root/src", symlinks=True)
    r = debian_tree.apt_in_tree(root, ["sh", "-c", f"dpkg --add-architecture {CROSS_ARCH} && apt-get -q update"
                           f" && apt-get install -y -q --no-install-recommends crossbuild-essential-{CROSS_ARCH}"
                           f" libc6-dev:{CROSS_ARCH} libstdc++-12-dev:{CROSS_ARCH}"
                           f" && cd /root/src && apt-get build-dep -y -q --no-install-recommends -a {CROSS_ARCH} ./"],
                    timeout=900)
    if not check(r.returncode == 0, f"the cross compiler for {CROSS_ARCH} and the build dependencies", shown(r)):
        return
    jobs = min(4, os.cpu_count() or 1)
    r = in_tree(root, ["sh", "-c", f"cd /root/src && dpkg-buildpackage -a {CROSS_ARCH} -Pcross,nocheck -B -us -uc"],
                timeout=900, env=dict(ENV, DEB_BUILD_OPTIONS=f"nocheck noddebs parallel={jobs}"))
    built = sorted(n for n in os.listdir(f"{root}/root") if n.endswith(".deb"))
    names = sorted(n.split("_")[0] for n in built if n.endswith(f"_{CROSS_ARCH}.deb"))
    check(r.returncode == 0 and names == sorted(set(PACKAGES) - {"ringnic"}) and len(built) == len(names)
          and "-m32" not in r.stdout + r.stderr,
          f"dpkg-buildpackage -a {CROSS_ARCH} -B builds the four tools' packages, without the i386 module",
          shown(r) + f"\nbuilt: {built}")
    for name in built:
        deb = f"{root}/root/{name}"
        programs = re.findall(r"\./usr/s?bin/\S+", run(["dpkg-deb", "-c", deb]).stdout)
        head = subprocess.run(["sh", "-c", f"dpkg-deb --fsys-tarfile {deb} | tar -xOf - {programs[0]} | head -c 20"],
                              capture_output=True).stdout if programs else b""
        # ELF, 64-bit, machine 183 (AArch64).
        check(head[:5] == b"\x7fELF\x02" and head[18:20] == b"\xb7\x00",
              f"{name}: {programs[:1]} is an AArch64 program", repr(head))


def inside(tree, tmp, archives, source, debs):
    root = debian_tree.make_root(tree, tmp, "install")
    debian_tree.mount_system(root, archives)
    # A host name that the host's own files resolve, as an installed
    # Debian system's do.
    run(["hostname", "pkgtest"])
    with open(f"{root}/etc/hostname", "w") as f:
        f.write("pkgtest\n")
    with open(f"{root}/etc/hosts", "w") as f:
        f.write("127.0.0.1\tlocalhost\n127.0.1.1\tpkgtest\n::1\tlocalhost ip6-localhost ip6-loopback\n"
                f"{CLIENT[1]}\t{CLIENT[0]}\n{SERVER[1]}\t{SERVER[0]}\n")
    # (Not in /tmp, which the booted system empties.)
    os.makedirs(f"{root}/root/debs")
    for p in debs:
        shutil.copy(p, f"{root}/root/debs/")
    inner = [f"/root/debs/{os.path.basename(p)}" for p in debs]
    by_name = {os.path.basename(p).split("_")[0]: p for p in inner}
    # The source's autopkgtests, where an ordinary user can read them.
    shutil.copytree(os.path.join(source, "debian", "tests"), root + AUTOPKGTEST_SOURCE + "/debian/tests")
    # As in any chroot: packages install, but start no services.
    with open(f"{root}/usr/sbin/policy-rc.d", "w") as f:
        f.write("#!/bin/sh\nexit 101\n")
    os.chmod(f"{root}/usr/sbin/policy-rc.d", 0o755)

    # With their Recommends, as apt installs them by default: libcap2-bin's
    # setcap gives the raw-socket tools their capability. And the system
    # bus, as a Debian 12 host has it, for systemd-analyze security.
    r = debian_tree.apt_in_tree(root, ["apt-get", "install", "-y", "-q", "dbus"] + inner, timeout=600)
    if not check(r.returncode == 0, "apt-get installs the packages with their dependencies", shown(r)):
        return 1
    for name in PACKAGES:
        r = in_tree(root, ["dpkg-query", "-W", "-f", "${Status}", name])
        check(r.stdout == "install ok installed", f"{name} is installed", shown(r))
    for name, path in RAW_TOOLS.items():
        r = in_tree(root, ["getcap", path])
        mode = os.stat(root + path).st_mode if os.path.exists(root + path) else 0
        check(mode and "cap_net_raw=ep" in r.stdout and not mode & 0o4000,
              f"{name}'s postinst gave it cap_net_raw and no setuid bit", shown(r) + f"\nmode {mode:o}")
    # (--man=no: the manual page is the package's, not this host's.)
    r = run(["systemd-analyze", "verify", "--man=no", f"--root={root}", "rpc.disklessd.service"])
    check(r.returncode == 0 and not r.stderr.strip(), "the unit passes systemd-analyze verify", shown(r))
    r = in_tree(root, ["useradd", "--create-home", "--user-group", USER])
    check(r.returncode == 0, f"an ordinary user {USER}", shown(r))

    # The tools, in network and PID namespaces of their own.
    r = subprocess.run(["unshare", "--net", "--pid", "--fork", "--kill-child", sys.executable,
                        os.path.abspath(__file__), "--tools", root])
    if r.returncode != 0:
        failures.append("the tools in the tree (see above)")

    boot_systemd(root, tmp)
    setuid_fallback(root, by_name["skewprobe"])
    stat_overrides(root, by_name)

    r = in_tree(root, ["apt-get", "purge", "-y", "-q"] + PACKAGES, timeout=300)
    check(r.returncode == 0, "apt-get purges the packages", shown(r))
    r = in_tree(root, ["dpkg-query", "-W", "-f", "${Package} ${Status}\n"] + PACKAGES)
    check(not re.search(r"ok installed|config-files", r.stdout), "no package left installed or with its conffiles",
          shown(r))
    left = [p for p in ("/usr/bin/skewprobe", "/usr/bin/hopscan6", "/usr/bin/postwire",
                        "/usr/sbin/rpc.disklessd", UNIT, "/etc/default/rpc.disklessd",
                        "/usr/share/doc/rpc.disklessd", "/usr/include/ringnic",
                        "/usr/lib/modules/2.4.26")
            if os.path.lexists(root + p)]
    check(not left, "their files are gone", str(left))
    r = in_tree(root, ["dpkg", "--audit"])
    check(r.returncode == 0 and not r.stdout.strip(), "dpkg --audit finds nothing amiss", shown(r))
    return 1 if failures else 0


def setuid_fallback(root, deb):
    """Where setcap fails (a file system without extended attributes, say),
    the postinst makes the program setuid root instead."""
    r = in_tree(root, ["dpkg-divert", "--local", "--rename", "--add", "/sbin/setcap"])
    if not check(r.returncode == 0, "setcap diverted", shown(r)):
        return
    with open(f"{root}/sbin/setcap", "w") as f:
        f.write("#!/bin/sh\necho 'Failed to set capabilities on file: Operation not supported' >&2\nexit 1\n")
    os.chmod(f"{root}/sbin/setcap", 0o755)
    in_tree(root, ["setcap", "-r", "/usr/bin/skewprobe"])
    run(["setcap", "-r", f"{root}/usr/bin/skewprobe"])
    r = in_tree(root, ["dpkg", "-i", deb])
    mode = os.stat(f"{root}/usr/bin/skewprobe").st_mode
    check(r.returncode == 0 and "falling back to setuid" in r.stderr and mode & 0o4000
          and os.stat(f"{root}/usr/bin/skewprobe").st_uid == 0,
          "with setcap failing, the postinst makes skewprobe setuid root", shown(r) + f"\nmode {mode:o}")
    r = run(["unshare", "--net", "sh", "-c",
             f"ip link set lo up && exec chroot --userspec={USER}:{USER} {root} /usr/bin/skewprobe 127.0.0.1"])
    check(r.returncode == 0 and re.fullmatch(r"\d+ -?\d+ -?\d+\n", r.stdout),
          f"setuid skewprobe 127.0.0.1 works for {USER}", shown(r))
    os.unlink(f"{root}/sbin/setcap")
    r = in_tree(root, ["dpkg-divert", "--local", "--rename", "--remove", "/sbin/setcap"])
    check(r.returncode == 0, "setcap back in place", shown(r))


def stat_overrides(root, debs):
    """An administrator's dpkg-statoverride for a raw-socket tool is kept
    across a reinstall: owner, group and mode as registered, and no
    capability added by the postinst."""
    adm = [line.split(":")[2] for line in open(f"{root}/etc/group") if line.startswith("adm:")][0]
    for name, path in RAW_TOOLS.items():
        if not check(os.path.exists(root + path), f"{name} is installed as {path}"):
            continue
        r = in_tree(root, ["dpkg-statoverride", "--update", "--add", "root", "adm", "4750", path])
        if not check(r.returncode == 0, f"a stat override for {name} registered", shown(r)):
            continue
        r = in_tree(root, ["dpkg", "-i", debs[name]])
        st = os.stat(root + path)
        caps = in_tree(root, ["getcap", path]).stdout
        listed = in_tree(root, ["dpkg-statoverride", "--list", path]).stdout.strip()
        check(r.returncode == 0 and st.st_mode & 0o7777 == 0o4750 and st.st_uid == 0 and st.st_gid == int(adm)
              and "cap_net_raw" not in caps and listed == f"root adm 4750 {path}",
              f"reinstalled, {name} keeps the override (root adm 4750) and gets no capability",
              shown(r) + f"\nmode {st.st_mode:o} owner {st.st_uid}:{st.st_gid} caps {caps!r} listed {listed!r}")
        in_tree(root, ["dpkg-statoverride", "--remove", path])
        r = in_tree(root, ["dpkg", "-i", debs[name]])
        caps = in_tree(root, ["getcap", path]).stdout
        check(r.returncode == 0 and "cap_net_raw=ep" in caps and not os.stat(root + path).st_mode & 0o4000,
              f"with the override removed, the reinstalled {name} has cap_net_raw again", shown(r) + caps)


# --- the tree's systemd, booted -------------------------------------------------

def cgroup2_mount():
    for line in open("/proc/self/mountinfo", encoding="utf-8"):
        fields = line.split()
        if fields[fields.index("-") + 1] == "cgroup2":
            return fields[4]
    return None


def remove_cgroup(path):
    for top, dirs, _ in os.walk(path, topdown=False):
        for d in dirs:
            os.rmdir(os.path.join(top, d))
    os.rmdir(path)


def boot_systemd(root, tmp):
    """Boots the tree's systemd as the first process of new PID, mount,
    network, UTS, IPC and cgroup namespaces, in a cgroup of its own, and
    drives the unit with systemctl from outside through nsenter."""
    base = cgroup2_mount()
    if not check(base is not None, "a cgroup2 hierarchy for the booted tree"):
        return
    # Groups left by a run that was killed outright: their owner is gone.
    for entry in os.listdir(base):
        m = re.fullmatch(r"nettools-debpkg-(\d+)", entry)
        if m and not os.path.exists(f"/proc/{m.group(1)}"):
            try:
                remove_cgroup(os.path.join(base, entry))
            except OSError:
                pass
    group = os.path.join(base, f"nettools-debpkg-{os.getpid()}")
    os.mkdir(group)
    console = os.path.join(tmp, "console.log")
    # Not wanted in a container without a terminal.
    os.symlink("/dev/null", f"{root}/etc/systemd/system/console-getty.service")

    def into_group():
        with open(os.path.join(group, "cgroup.procs"), "w") as f:
            f.write("0")
    boot = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--net",
                             "--uts", "--ipc", "--cgroup", sys.executable, os.path.abspath(__file__),
                             "--boot", root, console], preexec_fn=into_group)
    try:
        pid = None

        def first_process():
            nonlocal pid
            try:
                pid = open(f"/proc/{boot.pid}/task/{boot.pid}/children").read().split()[0]
            except (OSError, IndexError):
                return False
            return True
        wait_for(first_process)

        def ctl(*args):
            return run(["nsenter", "-t", str(pid), "-m", "-p", "-r", "-w", "-n", "-u", "-i", "-C"] + list(args))
        state = []
        booted = pid is not None and wait_for(
            lambda: state.append(ctl("systemctl", "is-system-running").stdout.strip())
            or state[-1] in ("running", "degraded"), timeout=120)
        console_end = lambda: "console:\n" + "".join(open(console, errors="replace").readlines()[-40:])  # noqa: E731
        if not check(booted, "the tree's systemd boots in a container", f"state {state[-1:]}\n{console_end()}"):
            return

        def unit_is(active):
            return ctl("systemctl", "is-active", "rpc.disklessd").stdout.strip() == active

        def bp_registered():
            r = ctl("rpcinfo", "-p")
            return re.search(r"^\s*100026\s+1\s+(?:udp|17)\s", r.stdout, re.M) is not None
        status = lambda: shown(ctl("systemctl", "status", "--no-pager", "-n", "15", "rpc.disklessd"))  # noqa: E731
        check(wait_for(lambda: unit_is("active")) and bp_registered(),
              "after boot the enabled rpc.disklessd.service runs, registered with rpcbind", status() + console_end())
        r = ctl("systemctl", "stop", "rpc.disklessd")
        check(r.returncode == 0 and unit_is("inactive") and not bp_registered(),
              "systemctl stop rpc.disklessd leaves no registration", shown(r) + status())
        r = ctl("systemctl", "start", "rpc.disklessd")
        check(r.returncode == 0 and unit_is("active") and bp_registered(),
              "systemctl start rpc.disklessd registers it again", shown(r) + status())
        confined_service(root, pid, ctl, lambda: unit_is("active") and bp_registered(), bp_registered, status)

        # A portmapper restarted without its warm start forgets every
        # registration: the daemon is restarted along with it.
        main_pid = lambda: ctl("systemctl", "show", "-p", "MainPID", "--value", "rpc.disklessd").stdout.strip()  # noqa: E731
        before = main_pid()
        r = ctl("systemctl", "restart", "rpcbind")
        check(r.returncode == 0 and wait_for(lambda: unit_is("active") and bp_registered())
              and main_pid() not in (before, "0"),
              "systemctl restart rpcbind restarts the daemon, registered again",
              shown(r) + status() + f"\nmain pid before {before}, after {main_pid()}")

        os.rename(f"{root}/etc/bootparams", f"{root}/etc/bootparams.away")
        r = ctl("systemctl", "restart", "rpc.disklessd")
        result = ctl("systemctl", "show", "-p", "ConditionResult", "--value", "rpc.disklessd").stdout.strip()
        check(r.returncode == 0 and result == "no" and unit_is("inactive") and not bp_registered(),
              "without /etc/bootparams the unit does not start", shown(r) + status())
        os.rename(f"{root}/etc/bootparams.away", f"{root}/etc/bootparams")

        default = f"{root}/etc/default/rpc.disklessd"
        saved = open(default).read()
        with open(default, "a") as f:
            f.write('OPTIONS="-r no-such-router.invalid"\n')
        r = ctl("systemctl", "start", "rpc.disklessd")
        result = ctl("systemctl", "show", "-p", "Result", "--value", "rpc.disklessd").stdout.strip()
        # (Restart=on-failure then tries again, until systemctl stop.)
        check(r.returncode != 0 and result == "exit-code" and not bp_registered(),
              "a start that fails is reported as failed", shown(r) + status())
        ctl("systemctl", "stop", "rpc.disklessd")
        with open(default, "w") as f:
            f.write(saved)
        ctl("systemctl", "reset-failed", "rpc.disklessd")

        ctl("systemctl", "poweroff")
        try:
            boot.wait(60)
        except subprocess.TimeoutExpired:
            check(False, "the booted tree powers off")
    finally:
        if boot.poll() is None and pid is not None:
            os.kill(int(pid), signal.SIGKILL)
        if boot.poll() is None:
            boot.kill()
        boot.wait()
        os.unlink(f"{root}/etc/systemd/system/console-getty.service")
        # (The killed tree's processes leave its groups a moment later.)
        wait_for(lambda: not any(open(os.path.join(top, "cgroup.procs")).read().strip()
                                 for top, _, _ in os.walk(group)))
        remove_cgroup(group)


# --- a boot-parameter client, run in the booted tree's network namespace -------

def xdr_text(value):
    data = value.encode()
    return struct.pack(">I", len(data)) + data + b"\0" * (-len(data) % 4)


def xdr_address(dotted):
    # IP_ADDR_TYPE, then each byte as the int of a signed char.
    return struct.pack(">I", 1) + b"".join(struct.pack(">i", struct.unpack("b", bytes([int(x)]))[0])
                                           for x in dotted.split("."))


class XdrReader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def u32(self):
        self.at += 4
        return struct.unpack(">I", self.data[self.at - 4:self.at])[0]

    def text(self):
        n = self.u32()
        value = self.data[self.at:self.at + n].decode()
        self.at += n + (-n % 4)
        return value

    def address(self):
        kind = self.u32()
        return kind, ".".join(str(self.u32() & 0xff) for _ in range(4))


def rpc_call(port, prog, vers, proc, args, xid):
    """One call over UDP to 127.0.0.1 with AUTH_NONE; the results, or None
    without an accepted answer in time."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(2)
        call = struct.pack(">10I", xid, 0, 2, prog, vers, proc, 0, 0, 0, 0) + args
        for _ in range(3):
            sock.sendto(call, ("127.0.0.1", port))
            try:
                reply = XdrReader(sock.recv(9000))
            except socket.timeout:
                continue
            if reply.u32() != xid or reply.u32() != 1 or reply.u32() != 0:
                return None
            reply.u32()
            reply.text()  # the verifier
            return reply if reply.u32() == 0 else None
    return None


def bootparam_calls():
    """WHOAMI for the sample's first client and GETFILE of its root, as a
    diskless client asks them, through the port the portmapper gives."""
    answers = {}
    reply = rpc_call(111, 100000, 2, 3, struct.pack(">4I", 100026, 1, 17, 0), 1)
    port = reply.u32() if reply else 0
    answers["port"] = port
    if port:
        reply = rpc_call(port, 100026, 1, 1, xdr_address(CLIENT[1]), 2)
        if reply:
            answers["whoami"] = [reply.text(), reply.text(), list(reply.address())]
        reply = rpc_call(port, 100026, 1, 2, xdr_text(CLIENT[0]) + xdr_text("root"), 3)
        if reply:
            answers["getfile"] = [reply.text(), list(reply.address()), reply.text()]
    print(json.dumps(answers))


def confined_service(root, pid, ctl, serving, serving_registration, status):
    """The unit's daemon runs with no privilege at all, and serves: with -s,
    and an interface up whose address it hands out as the router."""
    r = ctl("systemctl", "show", "-p", "Wants", "-p", "After", "rpc.disklessd")
    check(re.search(r"^Wants=.*\bnetwork-online\.target\b", r.stdout, re.M)
          and re.search(r"^After=.*\bnetwork-online\.target\b", r.stdout, re.M),
          "the unit wants network-online.target and starts after it", shown(r))

    def net(*args):
        return run(["nsenter", "-t", str(pid), "-n"] + list(args))
    for args in (["ip", "link", "add", "nt-up0", "type", "veth", "peer", "name", "nt-up1"],
                 ["ip", "addr", "add", f"{ROUTER}/24", "dev", "nt-up0"],
                 ["ip", "link", "set", "nt-up0", "up"], ["ip", "link", "set", "nt-up1", "up"]):
        r = net(*args)
        if not check(r.returncode == 0, f"in the booted tree: {' '.join(args)}", shown(r)):
            return
    default = f"{root}/etc/default/rpc.disklessd"
    saved = open(default).read()
    with open(default, "a") as f:
        f.write('OPTIONS="-s"\n')
    try:
        r = ctl("systemctl", "restart", "rpc.disklessd")
        if not check(r.returncode == 0 and wait_for(serving), "the unit restarts with -s", shown(r) + status()):
            return
        r = ctl("systemd-analyze", "security", "--no-pager", "rpc.disklessd.service")
        m = re.search(r"Overall exposure level for rpc\.disklessd\.service: (\d+(?:\.\d+)?)", r.stdout)
        score = float(m.group(1)) if m else None
        check(score is not None and score <= EXPOSURE_GOAL,
              f"systemd-analyze security rates the unit {score} (at most {EXPOSURE_GOAL})", shown(r))

        main_pid = lambda: ctl("systemctl", "show", "-p", "MainPID", "--value", "rpc.disklessd").stdout.strip()  # noqa: E731
        daemon = main_pid()
        proc = dict(re.findall(r"^(\w+):\s*(.*)$", ctl("cat", f"/proc/{daemon}/status").stdout, re.M))
        uids = proc.get("Uid", "0").split()
        caps = {k: proc.get(k) for k in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb")}
        # (DynamicUser's users are 61184 to 65519.)
        check(len(set(uids)) == 1 and 61184 <= int(uids[0]) <= 65519 and len(set(proc.get("Gid", "0").split())) == 1
              and all(v == "0000000000000000" for v in caps.values())
              and proc.get("NoNewPrivs") == "1" and proc.get("Seccomp") == "2",
              f"in /proc the daemon runs as a dynamic user ({uids[0]}) with no capability, no new privileges"
              " and a system call filter",
              f"pid {daemon}: {proc}")

        r = net(sys.executable, os.path.abspath(__file__), "--bootparam-calls")
        try:
            answers = json.loads(r.stdout)
        except ValueError:
            answers = {}
        check(answers.get("whoami", [None])[0] == CLIENT[0] and answers["whoami"][2] == [1, ROUTER],
              f"WHOAMI for {CLIENT[1]} gives {CLIENT[0]} and the router {ROUTER} found over netlink",
              shown(r) + status())
        check(answers.get("getfile") == [SERVER[0], [1, SERVER[1]], f"/export/root/{CLIENT[0]}"],
              f"GETFILE {CLIENT[0]} root gives {SERVER[0]}:/export/root/{CLIENT[0]}", shown(r) + status())
        traced = f'getfile got question for "{CLIENT[0]}" and file "root"'
        check(wait_for(lambda: traced in ctl("journalctl", "--no-pager", "-u", "rpc.disklessd").stdout),
              "with -s the daemon's trace is in the journal",
              shown(ctl("journalctl", "--no-pager", "-n", "30")))

        # Killed outright, it cannot unregister: the root part of the unit
        # (ExecStopPost) drops the registration and the restart makes it anew.
        ctl("systemctl", "kill", "--kill-who=main", "--signal=KILL", "rpc.disklessd")
        check(wait_for(lambda: serving() and main_pid() not in (daemon, "0")),
              "killed with SIGKILL, the daemon is restarted and registered again",
              status() + f"\nmain pid before {daemon}, after {main_pid()}")

        # A registration that another user left (the daemon run by hand as
        # root, then killed): the daemon's own user cannot remove it, so the
        # first start fails; the root part of the unit drops it, and the
        # restart serves.
        ctl("systemctl", "stop", "rpc.disklessd")
        ctl("systemctl", "reset-failed", "rpc.disklessd")
        ctl("sh", "-c", "/usr/sbin/rpc.disklessd -d > /dev/null 2>&1 & p=$!; for i in $(seq 200); do"
                        " rpcinfo -p | grep -q '^ *100026 ' && break; sleep 0.1; done; kill -KILL $p")
        stale = serving_registration()
        ctl("systemctl", "start", "rpc.disklessd")
        check(stale and wait_for(lambda: serving() and main_pid() != "0"),
              "a registration left by root is dropped and the unit serves after its restart",
              status() + f"\nleft registered: {stale}")
    finally:
        with open(default, "w") as f:
            f.write(saved)
        net("ip", "link", "del", "nt-up0")
        # (So many starts in a few seconds would hit the unit's start limit.)
        ctl("systemctl", "reset-failed", "rpc.disklessd")


def boot(root, console):
    """The first process of the new namespaces: the system's file systems for
    systemd in a container, then systemd itself."""
    mounts = [["-t", "proc", "proc", f"{root}/proc"],
              ["-t", "sysfs", "-o", "ro", "sysfs", f"{root}/sys"],
              ["-t", "cgroup2", "cgroup2", f"{root}/sys/fs/cgroup"],
              ["-t", "tmpfs", "-o", "mode=755", "tmpfs", f"{root}/dev"],
              ["-t", "tmpfs", "-o", "mode=755", "tmpfs", f"{root}/run"]]
    for args in mounts:
        subprocess.run(["mount"] + args, check=True)
    for dev in ("null", "zero", "full", "random", "urandom", "tty"):
        open(f"{root}/dev/{dev}", "w").close()
        subprocess.run(["mount", "--bind", f"/dev/{dev}", f"{root}/dev/{dev}"], check=True)
    open(console, "w").close()
    open(f"{root}/dev/console", "w").close()
    subprocess.run(["mount", "--bind", console, f"{root}/dev/console"], check=True)
    os.mkdir(f"{root}/dev/pts")
    subprocess.run(["mount", "-t", "devpts", "-o", "newinstance,ptmxmode=0666", "devpts", f"{root}/dev/pts"],
                   check=True)
    os.symlink("pts/ptmx", f"{root}/dev/ptmx")
    os.chroot(root)
    os.chdir("/")
    os.execve("/lib/systemd/systemd", ["/lib/systemd/systemd", "--log-target=console"],
              {"container": "nettools-test", "PATH": ENV["PATH"], "LANG": "C.UTF-8"})


# --- inside the network and PID namespaces: the tools at work ----------------

class ScriptedNewsServer:
    """Greets, takes one POST with its article, and says goodbye."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 119))
        self.sock.listen(1)
        self.sock.settimeout(RUN_TIMEOUT)
        self.article = []
        self.commands = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        conn, _ = self.sock.accept()
        conn.settimeout(RUN_TIMEOUT)
        f = conn.makefile("rwb")
        f.write(b"200 pkgtest news server ready, posting ok\r\n")
        f.flush()
        for line in f:
            command = line.rstrip(b"\r\n").decode("utf-8", "replace")
            self.commands.append(command)
            if command.upper() == "POST":
                f.write(b"340 send article to be posted. End with <CR-LF>.<CR-LF>\r\n")
                f.flush()
                for text in f:
                    if text == b".\r\n":
                        break
                    self.article.append(text.rstrip(b"\r\n").decode("utf-8", "replace"))
                f.write(b"240 article posted ok\r\n")
            elif command.upper() == "QUIT":
                f.write(b"205 closing connection - goodbye!\r\n")
                f.flush()
                break
            else:
                f.write(b"500 command not recognized\r\n")
            f.flush()
        conn.close()


def unit_command(root):
    """The unit's ExecStart, with the variables of its EnvironmentFile."""
    unit = open(root + UNIT, encoding="utf-8").read()
    exec_start = re.search(r"^ExecStart=(.*)$", unit, re.M).group(1).split()
    env_file = re.search(r"^EnvironmentFile=-?(.*)$", unit, re.M).group(1)
    variables = {}
    for line in open(root + env_file, encoding="utf-8"):
        m = re.match(r'\s*([A-Za-z_][A-Za-z0-9_]*)=(?:"([^"]*)"|(\S*))\s*$', line)
        if m:
            variables[m.group(1)] = m.group(2) if m.group(2) is not None else m.group(3)
    argv = []
    for word in exec_start:
        m = re.fullmatch(r"\$\{?([A-Za-z_][A-Za-z0-9_]*)\}?", word)
        argv += variables.get(m.group(1), "").split() if m else [word]
    return argv


def pids_of(root, comm):
    """Live processes of that name. Orphans become this process's children,
    so the ones that ended are reaped here rather than counted."""
    found = []
    for entry in os.listdir(f"{root}/proc"):
        if entry.isdigit():
            try:
                stat = open(f"{root}/proc/{entry}/stat").read()
            except OSError:
                continue
            name, state = re.match(r"\d+ \((.*)\) (\S)", stat).groups()
            if name != comm:
                continue
            if state == "Z":
                try:
                    os.waitpid(int(entry), os.WNOHANG)
                except ChildProcessError:
                    pass
                continue
            found.append(int(entry))
    return found


def registered(root):
    # (The protocol's name where /etc/protocols has it, its number otherwise.)
    r = in_tree(root, ["rpcinfo", "-p"])
    return r.returncode == 0 and re.search(r"^\s*100026\s+1\s+(?:udp|17)\s", r.stdout, re.M) is not None


def autopkgtests(root, env, path):
    """debian/tests/control's tests, run as autopkgtest runs them on an
    installed system: from the source folder, as an ordinary user unless
    they need root, each with a fresh AUTOPKGTEST_TMP; a test fails by its
    exit status, or by any output on standard error unless it allows that."""
    control = open(root + AUTOPKGTEST_SOURCE + "/debian/tests/control", encoding="utf-8").read()
    stanzas = []
    for block in re.split(r"\n\s*\n", re.sub(r"(?m)^#.*\n", "", control)):
        fields = dict((k.lower(), " ".join(v.split()))
                      for k, v in re.findall(r"(?m)^([A-Za-z-]+):((?:.*)(?:\n[ \t].*)*)", block))
        if fields:
            stanzas.append(fields)
    names = [n for st in stanzas for n in st.get("tests", "").split()]
    check(sorted(names) == sorted(PACKAGES), "debian/tests/control has a smoke test of each package", str(names))
    installed = in_tree(root, ["dpkg-query", "-W", "-f", "${Package} ${Status}\n"]).stdout
    for st in stanzas:
        depends = [d.split()[0] for d in st.get("depends", "@").split(",")]
        check(all(d == "@" or re.search(rf"^{re.escape(d)} install ok installed$", installed, re.M) for d in depends),
              f"the dependencies of {st.get('tests')} are installed", str(depends))
        restrictions = st.get("restrictions", "").replace(",", " ").split()
        for name in st.get("tests", "").split():
            scratch = tempfile.mkdtemp(prefix=f"autopkgtest-{name}.", dir=f"{root}/var/tmp")
            user = None if "needs-root" in restrictions else USER
            if user:
                ids = [line.split(":")[2:4] for line in open(f"{root}/etc/passwd") if line.startswith(f"{user}:")][0]
                os.chown(scratch, int(ids[0]), int(ids[1]))
            inner = scratch[len(root):]
            command = f"cd {AUTOPKGTEST_SOURCE} && exec debian/tests/{name}"
            r = in_tree(root, ["env", f"PATH={path if user else ENV['PATH']}", "sh", "-c", command], user=user,
                        env=dict(env, AUTOPKGTEST_TMP=inner, AUTOPKGTEST_ARTIFACTS=inner))
            shutil.rmtree(scratch)
            check(r.returncode == 0 and ("allow-stderr" in restrictions or not r.stderr),
                  f"autopkgtest {name} passes as {user or 'root'}", shown(r))


def tools(root):
    # This process is the PID namespace's first: a proc of that namespace
    # for the tree, and its own /run.
    for args in (["-t", "proc", "proc", f"{root}/proc"], ["-t", "tmpfs", "tmpfs", f"{root}/run"]):
        r = run(["mount"] + args)
        if r.returncode != 0:
            sys.exit(f"FAILED: mount {' '.join(args)}: {shown(r)}")
    run(["ip", "link", "set", "lo", "up"])
    home = f"/home/{USER}"
    user_env = dict(ENV, HOME=home, USER=USER, LOGNAME=USER)

    r = in_tree(root, ["/usr/bin/skewprobe", "127.0.0.1"], user=USER, env=user_env)
    check(r.returncode == 0 and re.fullmatch(r"\d+ -?\d+ -?\d+\n", r.stdout),
          f"skewprobe 127.0.0.1 works for {USER}", shown(r))
    # By name, from the PATH of the user's login shell.
    r = in_tree(root, ["runuser", "-l", USER, "-c", "command -v hopscan6 && hopscan6 -n ::1"])
    check(r.returncode == 0 and r.stdout.startswith("/usr/bin/hopscan6\n")
          and re.search(r"^ 1  ::1  ", r.stdout, re.M),
          f"hopscan6 -n ::1 is found on {USER}'s PATH and works", shown(r))

    server = ScriptedNewsServer()
    article = "Newsgroups: test.packages\nSubject: installed\n\nposted from the packaged postwire\n"
    r = in_tree(root, ["/usr/bin/postwire"], user=USER, env=dict(user_env, NNTPSERVER="127.0.0.1"),
                input=article)
    server.thread.join(RUN_TIMEOUT)
    server.sock.close()
    check(r.returncode == 0 and "POST" in server.commands
          and "posted from the packaged postwire" in server.article
          and any(re.match(rf"From: .*\b{USER}\b", h) for h in server.article),
          f"postwire posts {USER}'s article to the news server",
          shown(r) + f"\ncommands: {server.commands}\narticle: {server.article}")

    autopkgtests(root, user_env, USER_PATH)

    shutil.copy(f"{root}/usr/share/doc/rpc.disklessd/examples/bootparams.sample", f"{root}/etc/bootparams")
    command = unit_command(root)
    r = in_tree(root, command)
    check(r.returncode != 0 and not pids_of(root, "rpc.disklessd"),
          f"with no portmapper, the unit's command ({' '.join(command)}) fails", shown(r))
    os.makedirs(f"{root}/run/rpcbind", exist_ok=True)
    rpcbind = subprocess.Popen(["chroot", root, "/sbin/rpcbind", "-f"], env=ENV,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    # Its socket first, then its answers to a query on loopback (rpcinfo).
    if not check(wait_for(lambda: os.path.exists(f"{root}/run/rpcbind.sock")
                          and in_tree(root, ["rpcinfo", "-p"]).returncode == 0), "rpcbind runs in the tree"):
        return 1
    r = in_tree(root, command)
    daemons = pids_of(root, "rpc.disklessd")
    check(r.returncode == 0 and len(daemons) == 1 and registered(root),
          "the unit's command returns 0 with the detached daemon registered with rpcbind",
          shown(r) + f"\ndaemons: {daemons}")
    if daemons:
        # What systemctl stop does: SIGTERM to the daemon. Its parent is
        # gone, so it is this namespace's first process's child now.
        os.kill(daemons[0], signal.SIGTERM)
        ended = []

        def reaped():
            pid, status = os.waitpid(daemons[0], os.WNOHANG)
            if pid:
                ended.append(status)
            return bool(ended)
        check(wait_for(reaped) and os.waitstatus_to_exitcode(ended[0]) == 0 and not registered(root),
              "on SIGTERM the daemon unregisters and ends with status 0", f"wait status: {ended}")
    rpcbind.terminate()
    rpcbind.wait(WAIT)
    run(["umount", "-l", f"{root}/run"])
    run(["umount", "-l", f"{root}/proc"])
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--build":
        sys.exit(build(*sys.argv[2:7]))
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        sys.exit(inside(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6:]))
    if len(sys.argv) > 1 and sys.argv[1] == "--boot":
        boot(sys.argv[2], sys.argv[3])
    if len(sys.argv) > 1 and sys.argv[1] == "--bootparam-calls":
        sys.exit(bootparam_calls())
    if len(sys.argv) > 1 and sys.argv[1] == "--tools":
        sys.exit(tools(sys.argv[2]))
    if len(sys.argv) != 3:
        sys.exit(f"usage: {sys.argv[0]} SOURCE VERSION")
    sys.exit(main(sys.argv[1], sys.argv[2]))
