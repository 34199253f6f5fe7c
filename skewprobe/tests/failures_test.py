"""Every failure of skewprobe's table that the machine can provoke, as a
user meets it: bad arguments, no privilege, names that do not resolve, a
socket that cannot be connected, the system refusing the timestamp option
or a read, a silent peer and one that becomes unreachable."""
import os
import subprocess
import sys
import time

from skewprobe_lab import REFUSE, SKEWPROBE, Lab, check, check_result_line, finish, names, require_root, run, scratch

require_root("skewprobe failure tests")

USAGE = "Usage: skewprobe [-o] <host>\n"
UNPRIVILEGED = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
EINVAL, EIO, EPERM = "22", "5", "1"
SOL_IP, IP_OPTIONS = "1=0", "2=4"   # setsockopt(fd, IPPROTO_IP, IP_OPTIONS, ...)
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tun_peer.py")
LONG_NAME = "n" * 64                 # does not fit the 64-byte buffer with its terminator
FITTING_NAME = "f" * 63


def refuse(call, action, *matches):
    return [REFUSE, call, action, *matches, "--"]


def with_hostname(name):
    return ["unshare", "--uts", "sh", "-c", 'hostname "$0" && exec "$@"', name]


def expect(r, what, stderr, rc=1, stdout=""):
    check(r.returncode == rc and r.stdout == stdout and r.stderr == stderr, what,
          f"rc={r.returncode} out={r.stdout!r} err={r.stderr!r}")


with Lab() as lab, scratch() as tmp:
    os.chmod(tmp, 0o755)
    client, peer = lab.chain(2, names=["cli", "peer"])
    alone = lab.host("alone")                 # no route anywhere
    mute = lab.host("mute")                   # a peer that never answers
    gone = lab.host("gone")                   # one that goes away during the run
    for h in (mute, gone):
        # Nothing but the probes leaves through the device.
        h.sysctl("net.ipv6.conf.all.disable_ipv6", 1)
        h.sysctl("net.ipv6.conf.default.disable_ipv6", 1)
        p = h.popen([sys.executable, FIXTURE, "tp0", "198.18.9.1", "198.18.9.2", "0", "silent"],
                    stdout=subprocess.PIPE, text=True)
        if p.stdout.readline().strip() != "ready":
            sys.exit("tun_peer.py did not start")
    hosts = ["198.18.0.1 client.test", "198.18.0.2 peer.test peeralias", "198.18.9.2 silent.test quiet",
             "198.18.0.2 first.test", "198.18.77.7 first.test", "198.18.77.7 second.test",
             "198.18.0.2 second.test", f"198.18.0.1 {FITTING_NAME}"]
    env = names(tmp, hosts)

    # The two slow ones run while the rest is checked.
    down = mute.popen([SKEWPROBE, "quiet"], env=env, stdout=-1, stderr=-1, text=True, stdin=-3)
    lost = gone.popen([SKEWPROBE, "quiet"], env=env, stdout=-1, stderr=-1, text=True, stdin=-3)
    started = time.monotonic()

    for args in ([], ["-x", "peer.test"], ["peer.test", "extra"], ["-o", "peer.test", "extra"],
                 ["-o1x", "peer.test"], ["-O", "peer.test"]):
        expect(run(client, args, env=env), f"usage for {args}", USAGE)
        expect(run(client, args, env=env, prefix=UNPRIVILEGED), f"usage for {args} also without privilege", USAGE)

    # Without an argument no socket is opened at all; with bad ones it is,
    # since the arguments are judged only after the privilege is given up.
    expect(run(client, [], env=env, prefix=refuse("socket", "kill")), "no argument: no socket opened", USAGE)
    r = run(client, ["-x", "peer.test"], env=env, prefix=refuse("socket", "kill"))
    check(r.returncode == -31, "bad arguments: the socket is opened first", f"rc={r.returncode}")

    expect(run(client, ["peer.test"], env=env, prefix=UNPRIVILEGED), "without privilege",
           "skewprobe: socket: Operation not permitted\n")
    expect(run(client, ["peer.test"], env=env, prefix=refuse("setuid", EPERM)), "setuid refused: nothing else done",
           "skewprobe: cannot give up privilege: setuid: Operation not permitted\n")
    # The privilege goes before anything is judged: before the usage text,
    # before the arguments and before a failed socket is reported.
    for args, before in (([], []), (["-x", "peer.test"], []), (["peer.test"], refuse("socket", EPERM))):
        expect(run(client, args, env=env, prefix=before + refuse("setuid", EPERM)),
               f"setuid refused with {args}{' and no socket' if before else ''}: given up first",
               "skewprobe: cannot give up privilege: setuid: Operation not permitted\n")

    expect(run(client, ["peer.test"], env=names(tmp, hosts, hostname="stranger.test")), "local name unknown",
           "skewprobe: stranger.test: my host not found\n")
    expect(run(client, ["peer.test"], env=names(tmp, hosts, hostname=None), prefix=with_hostname(LONG_NAME)),
           "local name too long for its buffer", "skewprobe: gethostname: File name too long\n")
    check_result_line(run(client, ["peer.test"], env=names(tmp, hosts, hostname=None),
                          prefix=with_hostname(FITTING_NAME)), "local name of 63 bytes")
    expect(run(client, ["nowhere.test"], env=env), "peer unknown", "skewprobe: nowhere.test: host not found\n")
    expect(run(client, ["-o"], env=env), "-o alone is a host name", "skewprobe: -o: host not found\n")

    check_result_line(run(client, ["first.test"], env=env), "the first of several addresses is measured")
    expect(run(client, ["second.test"], env=env), "the first of several addresses is connected",
           "connect: Network is unreachable\n")
    expect(run(alone, ["peer.test"], env=env), "no route to the peer", "connect: Network is unreachable\n")
    expect(run(client, ["-o", "peer.test"], env=env, prefix=refuse("getsockname", EINVAL)),
           "local address unreadable", "getsockname: Invalid argument\n")
    check_result_line(run(client, ["peer.test"], env=env, prefix=refuse("getsockname", EINVAL)),
                      "the local address is asked for only with the option")

    r = run(client, ["-o", "peer.test"], env=env, prefix=refuse("setsockopt", EINVAL, SOL_IP, IP_OPTIONS))
    check(r.stderr == "sounder: IP_OPTIONS (fallback to icmp tstamps): Invalid argument\n",
          "option refused: the fallback message", repr(r.stderr))
    check_result_line(r, "option refused: measured with Timestamp requests instead")

    expect(run(client, ["peer.test"], env=env, prefix=refuse("recvfrom", EIO)), "a failed read",
           "measure: Input/output error\n")

    # Two probes into the void, then the route to the peer goes away.
    time.sleep(max(0.0, 1.5 - (time.monotonic() - started)))
    gone.ip("link", "set", "tp0", "down")
    out, err = lost.communicate(timeout=30)
    check(lost.returncode == 1 and out == "" and err == "silent.test is unreachable\n",
          "route gone during the run: unreachable, by its canonical name", repr((lost.returncode, out, err)))
    out, err = down.communicate(timeout=30)
    elapsed = time.monotonic() - started
    check(down.returncode == 1 and out == "" and err == "silent.test is down\n",
          "a silent peer is down, by its canonical name", repr((down.returncode, out, err)))
    check(10.5 < elapsed < 20, f"given up after eleven one-second waits ({elapsed:.1f} s)")
    sent = int(mute.run(["cat", "/sys/class/net/tp0/statistics/tx_packets"]).stdout)
    check(sent == 11, f"eleven probes sent to the silent peer ({sent})")

finish()
