"""A clean minimal Debian 12 tree for installing our packages into.

    with debian_tree.cached_tree() as root:   # made once with debootstrap, then reused
        ...

The tree is debootstrap's minbase variant of bookworm with systemd (as a
Debian 12 host has it, for the units' dependencies) from the mirror that
apt uses on this machine (the first bookworm URI in /etc/apt/sources.list
or /etc/apt/sources.list.d/), with apt's package lists fetched, so that
dependencies can be installed into copies of it. Tests never change it: they
install into an overlay on it or a copy of it (make_root in
debian_packages_test.py).

It lives in the cache folder $NETTOOLS_CACHE, by default
${XDG_CACHE_HOME:-~/.cache}/nettools, as debian-12-minbase/ (about 250 MB),
next to archives/, the .deb files apt fetched for tests, kept for the next
run. It is made anew when it is older than a week or the mirror changed;
delete the folder to force that. Runs in parallel wait for each other while
it is being made, and it is not made anew while a run uses it.
"""
import contextlib
import fcntl
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SUITE = "bookworm"
MAX_AGE = 7 * 24 * 3600
DEFAULT_MIRROR = "http://deb.debian.org/debian"
# minbase and the init system that a Debian 12 host has: units and their
# dependencies are then what they are on such a host.
INCLUDE = ["systemd"]
RECIPE = f"minbase+{','.join(INCLUDE)}"


def cache_dir():
    base = os.environ.get("NETTOOLS_CACHE")
    if not base:
        xdg = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
        base = os.path.join(xdg, "nettools")
    os.makedirs(base, exist_ok=True)
    return base


def apt_mirror():
    """The URI apt uses here for bookworm's main component."""
    files = ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")) \
        + sorted(glob.glob("/etc/apt/sources.list.d/*.sources"))
    for path in files:
        try:
            text = open(path, encoding="utf-8").read()
        except OSError:
            continue
        if path.endswith(".sources"):
            for stanza in re.split(r"\n\s*\n", text):
                fields = {}
                for line in stanza.splitlines():
                    m = re.match(r"([A-Za-z-]+):\s*(.*)", line)
                    if m:
                        fields[m.group(1).lower()] = m.group(2).split()
                if (fields.get("enabled", ["yes"])[0] != "no" and "deb" in fields.get("types", [])
                        and SUITE in fields.get("suites", []) and "main" in fields.get("components", [])):
                    return fields["uris"][0]
        else:
            for line in text.splitlines():
                m = re.match(r"\s*deb\s+(?:\[[^]]*\]\s+)?(\S+)\s+(\S+)\s+(.*)", line)
                if m and m.group(2) == SUITE and "main" in m.group(3).split():
                    return m.group(1)
    return DEFAULT_MIRROR


def _ready(tree, mirror):
    stamp = os.path.join(tree, ".nettools-ready")
    try:
        made, used, recipe = open(stamp, encoding="utf-8").read().split()
    except (OSError, ValueError):
        return False
    return used == mirror and recipe == RECIPE and time.time() - float(made) < MAX_AGE


def _run(args, what):
    r = subprocess.run(args, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"FAILED: {what} (status {r.returncode}):\n{(r.stdout + r.stderr)[-3000:]}")


@contextlib.contextmanager
def cached_tree():
    """The path of the cached tree, made first if need be (needs root).
    While the caller uses it, the tree is not made anew under it: users
    hold the cache's lock shared, the one who makes it exclusively."""
    base = cache_dir()
    tree = os.path.join(base, "debian-12-minbase")
    mirror = apt_mirror()
    with open(os.path.join(base, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_SH)
        if not _ready(tree, mirror):
            fcntl.flock(lock, fcntl.LOCK_UN)
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not _ready(tree, mirror):
                _make(tree, mirror, base)
            fcntl.flock(lock, fcntl.LOCK_SH)
        yield tree


def _make(tree, mirror, base):
    start = time.monotonic()
    print(f"making the Debian 12 tree in {tree} from {mirror}", file=sys.stderr, flush=True)
    fresh = tempfile.mkdtemp(prefix="debian-12-minbase.", dir=base)
    # A system's root is 0755 (mkdtemp makes 0700): copies of the tree made
    # without an overlay must let ordinary users in.
    os.chmod(fresh, 0o755)
    try:
        _run(["debootstrap", "--variant=minbase", f"--include={','.join(INCLUDE)}", SUITE, fresh, mirror],
             "debootstrap")
        # The package lists, so that tests can install dependencies.
        _run(["chroot", fresh, "apt-get", "-qq", "update"], "apt-get update in the tree")
        _run(["chroot", fresh, "apt-get", "clean"], "apt-get clean in the tree")
        with open(os.path.join(fresh, ".nettools-ready"), "w", encoding="utf-8") as f:
            f.write(f"{time.time()} {mirror} {RECIPE}\n")
        if os.path.exists(tree):
            shutil.rmtree(tree)
        os.rename(fresh, tree)
    finally:
        if os.path.exists(fresh):
            shutil.rmtree(fresh, ignore_errors=True)
    print(f"made the Debian 12 tree in {time.monotonic() - start:.0f} s", file=sys.stderr, flush=True)


def archives_dir():
    """Where the .deb files that apt fetches into copies of the tree are kept."""
    path = os.path.join(cache_dir(), "archives")
    os.makedirs(os.path.join(path, "partial"), exist_ok=True)
    return path


# --- copies of the tree, for tests that install into one -------------------
# Callers run in a private mount namespace of their own (unshare --mount
# --propagation private), so that every mount made here goes when they end.

# The environment of commands run in a copy: a root shell's PATH, no
# questions from debconf.
TREE_ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
            "DEBIAN_FRONTEND": "noninteractive"}


def _shown(r):
    return f"status {r.returncode}\nstdout: {r.stdout[-2000:]}\nstderr: {r.stderr[-2000:]}"


def make_root(tree, tmp, name):
    """A writable copy of the tree under tmp/name: an overlay on it, or a
    plain copy where overlays are not available."""
    root = os.path.join(tmp, name, "root")
    os.makedirs(root)
    upper, work = os.path.join(tmp, name, "upper"), os.path.join(tmp, name, "work")
    os.makedirs(upper)
    os.makedirs(work)
    r = subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir={tree},upperdir={upper},workdir={work}", root], capture_output=True, text=True)
    if r.returncode != 0:
        print(f"no overlay here ({r.stderr.strip()}); copying the tree", flush=True)
        r = subprocess.run(["cp", "-a", tree + "/.", root], capture_output=True, text=True, timeout=600)
        if r.returncode != 0:
            sys.exit(f"FAILED: copying the tree: {_shown(r)}")
    # (A tree cached by an older run may have a root of 0700.)
    os.chmod(root, 0o755)
    return root


def mount_system(root, archives):
    """/dev, /proc and a fresh /run in the copy, and the shared archives
    as its apt cache."""
    for args in (["--rbind", "/dev", f"{root}/dev"],
                 ["-t", "proc", "proc", f"{root}/proc"],
                 ["-t", "tmpfs", "tmpfs", f"{root}/run"],
                 ["--bind", archives, f"{root}/var/cache/apt/archives"]):
        r = subprocess.run(["mount"] + args, capture_output=True, text=True)
        if r.returncode != 0:
            sys.exit(f"FAILED: mount {' '.join(args)}: {_shown(r)}")


def apt_in_tree(root, args, timeout):
    """apt-get in the copy, waiting while another run (or test) that shares
    the cached archives holds their lock."""
    deadline = time.monotonic() + timeout
    while True:
        r = subprocess.run(["chroot", root] + list(args), capture_output=True, text=True, timeout=timeout,
                           env=TREE_ENV)
        if "Could not get lock /var/cache/apt/archives/lock" not in r.stderr or time.monotonic() > deadline:
            return r
        time.sleep(2)
