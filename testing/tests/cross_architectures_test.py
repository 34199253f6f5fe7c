#!/usr/bin/env python3
"""The tools and their unit tests on other kinds of machine.

    cross_architectures_test.py SOURCE

In copies of the clean Debian 12 tree (debian_tree.py, cached), all at the
same time:
  - for s390x (big-endian, 64-bit) and armhf (32-bit, with a 32-bit time_t
    and an unsigned char): the cross compiler (crossbuild-essential-ARCH)
    and that architecture's GoogleTest, libtirpc and OpenSSL, as a cross
    build daemon has them; the project cross-built with its warnings as
    errors, the configure step leaving ringnic's i386 module out and
    saying so; the programs are that architecture's; and every unit test
    run under qemu-user (the tree's qemu-user-static), all passing. A test
    that the emulator cannot run, for a reason of the emulator and not of
    the code, is named in EMULATOR_LIMITS with that reason, left out and
    shown as skipped;
  - on amd64 with only the tools' build dependencies (the packages in the
    build-packages.txt lists; no g++-multilib): `make build`, run by an
    ordinary user, leaves the module out and says so and builds the tools;
    RINGNIC_MODULE=ON is refused at configure time.
The cross compilers live in the copies only: installing one on this machine
would remove g++-multilib, which conflicts with every cross gcc.
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import debian_tree  # noqa: E402
import hosts  # noqa: E402


class Arch:
    def __init__(self, name, triplet, qemu, elf_class, elf_data, machine, traits):
        self.name, self.triplet, self.qemu = name, triplet, qemu
        # What an ELF header of this architecture's programs says.
        self.elf_class, self.elf_data, self.machine = elf_class, elf_data, machine
        # What TRAITS_PROBE prints there: the reasons it is in this test.
        self.traits = traits


ARCHES = [
    # ELF class 2 (64-bit), data 2 (big-endian), machine 22 (S/390).
    Arch("s390x", "s390x-linux-gnu", "s390x", 2, 2, 22, "big-endian time_t=64 char=unsigned pointer=64"),
    # ELF class 1 (32-bit), data 1 (little-endian), machine 40 (ARM).
    Arch("armhf", "arm-linux-gnueabihf", "arm", 1, 1, 40, "little-endian time_t=32 char=unsigned pointer=32"),
]
# Run under the emulator: the byte order, the widths of time_t and of a
# pointer, and the signedness of char that the programs are built with.
TRAITS_PROBE = r"""
#include <limits.h>
#include <stdio.h>
#include <time.h>
int main(void)
{
    const unsigned one = 1;
    printf("%s time_t=%zu char=%s pointer=%zu", *(const unsigned char*)&one ? "little-endian" : "big-endian",
           8 * sizeof(time_t), CHAR_MIN < 0 ? "signed" : "unsigned", 8 * sizeof(void*));
    return 0;
}
"""
TOOLS = ["skewprobe", "disklessd", "hopscan6", "postwire"]
PROGRAMS = ["skewprobe/skewprobe", "disklessd/rpc.disklessd", "hopscan6/hopscan6", "postwire/postwire"]
# The deliverables configured: the four tools and ringnic, whose hosted core
# and its tests build anywhere (ONLY also leaves out testing/, whose checks
# are of this machine's files, not of the code).
DELIVERABLES = TOOLS + ["ringnic"]
# Unit tests that qemu-user cannot run, as (pattern, reason, probe): the
# probe, a C program built for the architecture and run under the emulator,
# prints what the emulator lacks and exits 1 where it lacks it; only then
# are the tests left out, with the reason and that text.
TIMESTAMPNS_PROBE = r"""
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
int main(void)
{
    int pair[2], on = 1;
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0)
        return 2;
    if (setsockopt(pair[0], SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0)
        return 0;
    printf("setsockopt(SO_TIMESTAMPNS): %s", strerror(errno));
    return 1;
}
"""
EMULATOR_LIMITS = [
    (r"^hopscan6\.Hopscan6Waiting\.",
     "qemu-user has no SO_TIMESTAMPNS, and these tests read the kernel's receive stamps", TIMESTAMPNS_PROBE),
]
# The code style is checked once, on the build machine.
NOT_CODE = [(r"\.format$", "a check of the source files' style, not of the code")]
NO_MODULE = "the module object is not built"
REFUSED = "needs a compiler that makes i386 objects"
# (With the C and C++ run-time libraries where the programs look for them.)
FOREIGN = ["libc6-dev", "libstdc++-12-dev", "libgtest-dev", "libgmock-dev", "libtirpc-dev", "libssl-dev",
           "libnss-wrapper"]
NATIVE = ["cmake", "pkg-config", "python3", "qemu-user-static"]
# The ordinary user who builds the tools (nobody).
NOBODY = 65534
APT_TIMEOUT = 1500
BUILD_TIMEOUT = 1500
TEST_TIMEOUT = 1200

failures = []
lock = threading.Lock()


def report(arch, ok, what, detail=""):
    with lock:
        print(("ok:     " if ok else "FAILED: ") + f"{arch}: {what}" + (f"\n{detail}" if detail and not ok else ""),
              flush=True)
        if not ok:
            failures.append(f"{arch}: {what}")
    return ok


def shown(r):
    return f"status {r.returncode}\n{(r.stdout + r.stderr)[-4000:]}"


def in_tree(root, command, timeout, env=None, user=None):
    """A shell command in the copy, as root or as the user id given."""
    userspec = [f"--userspec={user}:{user}"] if user is not None else []
    return subprocess.run(["chroot"] + userspec + [root, "sh", "-c", command], capture_output=True, text=True,
                          timeout=timeout, env=dict(debian_tree.TREE_ENV, **(env or {})))


def build_packages(source):
    """The packages of the build-packages.txt lists, as scripts/install-deps --build reads them."""
    lists = glob.glob(os.path.join(source, "*", "build-packages.txt")) \
        + glob.glob(os.path.join(source, "*", "*", "build-packages.txt"))
    packages = []
    for path in sorted(set(lists)):
        with open(path, encoding="utf-8") as f:
            for line in f:
                packages += [p for p in line.partition("#")[0].split() if p not in packages]
    return packages


def install(root, arch, packages):
    """Fetches the packages under the shared archives' lock, then installs
    them from there without it, so that the copies unpack at the same time."""
    args = ["--no-install-recommends"] + packages
    r = debian_tree.apt_in_tree(root, ["apt-get", "install", "-y", "-q", "--download-only"] + args, APT_TIMEOUT)
    if r.returncode == 0:
        r = debian_tree.apt_in_tree(root, ["apt-get", "install", "-y", "-q", "--no-download",
                                           "-o", "Debug::NoLocking=true"] + args, APT_TIMEOUT)
    return report(arch, r.returncode == 0, "installs " + " ".join(packages), shown(r))


def copy_source(source, to):
    """The checkout without its build folders and history."""
    def left_out(folder, names):
        if os.path.samefile(folder, source):
            return [n for n in names if n.startswith("build") or n in (".git", "dist")]
        return []
    shutil.copytree(source, to, symlinks=True, ignore=left_out)


def elf_header(path):
    try:
        with open(path, "rb") as f:
            return f.read(20)
    except OSError:
        return b""


def cross(tree, tmp, archives, source, arch, jobs, times):
    start = time.monotonic()
    a = arch.name
    root = debian_tree.make_root(tree, tmp, a)
    debian_tree.mount_system(root, archives)
    copy_source(source, f"{root}/root/src")
    r = debian_tree.apt_in_tree(root, ["sh", "-c", f"dpkg --add-architecture {a} && apt-get -q update"], APT_TIMEOUT)
    if not report(a, r.returncode == 0, f"the package lists for {a}", shown(r)):
        return
    if not install(root, a, [f"crossbuild-essential-{a}"] + NATIVE + [f"{p}:{a}" for p in FOREIGN]):
        return
    t = arch.triplet
    configure = (f"cmake -S /root/src -B /root/build -DONLY='{';'.join(DELIVERABLES)}' -DBUILD_BENCH=OFF"
                 f" -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR={a}"
                 f" -DCMAKE_C_COMPILER={t}-gcc -DCMAKE_CXX_COMPILER={t}-g++"
                 f" -DCMAKE_CROSSCOMPILING_EMULATOR=/usr/bin/qemu-{arch.qemu}-static")
    # The target's libraries, not this machine's.
    r = in_tree(root, configure, 300, env={"PKG_CONFIG_LIBDIR": f"/usr/lib/{t}/pkgconfig:/usr/share/pkgconfig"})
    if not report(a, r.returncode == 0 and NO_MODULE in r.stdout + r.stderr,
                  "cmake configures the cross build and leaves ringnic's module out, saying so", shown(r)):
        return
    r = in_tree(root, f"cmake --build /root/build -j {jobs}", BUILD_TIMEOUT)
    if not report(a, r.returncode == 0, "the tools and every unit test build with -Werror", shown(r)):
        return
    wrong = []
    for program in PROGRAMS:
        head = elf_header(f"{root}/root/build/{program}")
        if not (head[:4] == b"\x7fELF" and head[4] == arch.elf_class and head[5] == arch.elf_data
                and int.from_bytes(head[18:20], "big" if arch.elf_data == 2 else "little") == arch.machine):
            wrong.append(f"{program}: {head!r}")
    report(a, not wrong, f"the four programs are {a} programs", "\n".join(wrong))
    with open(f"{root}/root/traits.c", "w", encoding="utf-8") as f:
        f.write(TRAITS_PROBE)
    r = in_tree(root, f"{t}-gcc -o /root/traits /root/traits.c && qemu-{arch.qemu}-static /root/traits", 120)
    report(a, r.returncode == 0 and r.stdout == arch.traits, f"the programs run {arch.traits}", shown(r))
    left_out = list(NOT_CODE)
    for n, (pattern, reason, probe) in enumerate(EMULATOR_LIMITS):
        with open(f"{root}/root/probe{n}.c", "w", encoding="utf-8") as f:
            f.write(probe)
        r = in_tree(root, f"{t}-gcc -o /root/probe{n} /root/probe{n}.c && qemu-{arch.qemu}-static /root/probe{n}", 120)
        if r.returncode == 1:
            left_out.append((pattern, f"{reason} ({r.stdout.strip()})"))
        else:
            report(a, r.returncode == 0, f"the probe for what qemu-user lacks runs ({reason})", shown(r))
    exclude = "|".join(p for p, _ in left_out)
    r = in_tree(root, f"cd /root/build && ctest -L unit -E '{exclude}' -j {jobs} --output-on-failure "
                "--timeout 300", TEST_TIMEOUT)
    ran = {tool: len(re.findall(rf"Test +#\d+: {tool}\.", r.stdout)) for tool in DELIVERABLES}
    summary = re.search(r"\d+% tests passed.*", r.stdout)
    detail = ""
    if r.returncode != 0:
        # What each failed test said, not the progress lines of the rest.
        listing = r.stdout.partition("The following tests FAILED:")[2]
        failed = re.findall(r"^\s+\d+ - (\S+)", listing, re.M)
        names = "|".join(re.escape(n) for n in failed)
        again = in_tree(root, f"cd /root/build && ctest -R '^({names})$' --output-on-failure", TEST_TIMEOUT)
        detail = "failed: " + " ".join(failed) + "\nrun again, one by one:\n" + (again.stdout + again.stderr)[-12000:]
    report(a, r.returncode == 0 and all(ran.values()),
           f"every unit test passes under qemu-{arch.qemu}-static "
           f"({summary.group(0) if summary else 'no summary'}; per deliverable {ran})", detail)
    listed = in_tree(root, "cd /root/build && ctest -N -L unit", 120).stdout
    # Each test left out, with its reason: one line a reason, and every name
    # in the log above it.
    with lock:
        for pattern, reason in left_out:
            names = [n for n in re.findall(r"Test +#\d+: (\S+)", listed) if re.search(pattern, n)]
            for name in names:
                print(f"  left out: {a}: {name}", flush=True)
            if names:
                print(f"skipped: {a}: {len(names)} tests matching {pattern}: {reason}", flush=True)
        for name in re.findall(r"\d+ - (\S+) \(Skipped\)", r.stdout):
            print(f"skipped: {a}: {name} skipped itself (its output says why)", flush=True)
    times[a] = time.monotonic() - start


def without_multilib(tree, tmp, archives, source, jobs, times):
    """amd64 with the tools' build dependencies only: no g++-multilib."""
    start = time.monotonic()
    a = "amd64 without g++-multilib"
    root = debian_tree.make_root(tree, tmp, "amd64")
    debian_tree.mount_system(root, archives)
    # An ordinary user's checkout.
    src = f"{root}/home/src"
    copy_source(source, src)
    packages = build_packages(src)
    if not install(root, a, packages):
        return
    r = in_tree(root, "dpkg-query -W -f '${Status}' g++-multilib", 60)
    report(a, "install ok installed" not in r.stdout, "the copy has no g++-multilib", r.stdout)
    for folder, _, files in os.walk(src):
        for name in [folder] + [os.path.join(folder, f) for f in files]:
            os.lchown(name, NOBODY, NOBODY)
    r = in_tree(root, f"cd /home/src && make build JOBS={jobs}", BUILD_TIMEOUT, env={"HOME": "/nonexistent"},
                user=NOBODY)
    try:
        with open(f"{src}/build/configure.log", encoding="utf-8") as f:
            configured = f.read()
    except OSError:
        configured = ""
    missing = [p for p in PROGRAMS if not os.path.exists(f"{src}/build/{p}")]
    report(a, r.returncode == 0 and not missing and not os.path.exists(f"{src}/build/ringnic/ringnic.o"),
           f"make build, as an ordinary user with only {' '.join(packages)}, builds the four tools and not ringnic.o",
           shown(r) + f"\nmissing: {missing}")
    report(a, NO_MODULE in configured, "and its configure step says that the module is left out", configured[-3000:])
    r = in_tree(root, "cmake -S /home/src -B /root/build-module -DBUILD_TESTING=OFF -DRINGNIC_MODULE=ON", 300)
    report(a, r.returncode != 0 and REFUSED in r.stdout + r.stderr,
           "RINGNIC_MODULE=ON is refused at configure time", shown(r))
    times[a] = time.monotonic() - start


def inside(tree, tmp, archives, source):
    jobs = max(1, (os.cpu_count() or 2) // 2)
    times = {}
    threads = [threading.Thread(target=cross, args=(tree, tmp, archives, source, arch, jobs, times))
               for arch in ARCHES]
    threads.append(threading.Thread(target=without_multilib, args=(tree, tmp, archives, source, jobs, times)))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for what, seconds in times.items():
        print(f"time: {what}: {seconds:.0f} s", flush=True)
    return 1 if failures or len(times) != len(threads) else 0


def main(source):
    hosts.require_root("building in copies of a Debian tree", "mounts and chroot")
    if not shutil.which("debootstrap"):
        sys.exit("FAILED: debootstrap is missing (scripts/install-deps installs it)")
    with tempfile.TemporaryDirectory(prefix="nt-cross.") as tmp:
        with debian_tree.cached_tree() as tree:
            # A mount namespace of its own: every mount made in it goes when
            # the test ends, however it ends.
            r = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                                os.path.abspath(__file__), "--inside", tree, tmp, debian_tree.archives_dir(),
                                source])
    return r.returncode


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        sys.exit(inside(*sys.argv[2:6]))
    sys.exit(main(os.path.abspath(sys.argv[1])))
