"""skewprobe installed with file capabilities or setuid root, or given the
capability as an ambient one, and run by an ordinary user: once the raw
socket is open and the probes go out, the process holds no capability and
runs as that user alone. Where the capabilities are still there after they
were dropped (a capset that reports success and changes nothing), the run
ends at once."""
import os
import shutil
import subprocess
import sys
import time

from skewprobe_lab import REFUSE, SKEWPROBE, Lab, check, finish, require_root, scratch

require_root("skewprobe privilege tests")

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tun_peer.py")
NOBODY = "65534"
UNPRIVILEGED = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
# The user holds cap_net_raw itself, inherited across exec.
AMBIENT = UNPRIVILEGED + ["--inh-caps=+net_raw", "--ambient-caps=+net_raw"]
# The local name must resolve without help: a program run with raised
# rights ignores LD_PRELOAD, so nss_wrapper is out; /etc/hosts knows localhost.
WITH_LOCALHOST = ["unshare", "--uts", "sh", "-c", 'hostname localhost && exec "$@"', "sh"]


def status_fields(pid):
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


with Lab() as lab, scratch() as tmp:
    os.chmod(tmp, 0o755)
    installs = {}
    fcaps = os.path.join(tmp, "sp-fcaps")
    installs["file capabilities"] = (UNPRIVILEGED, fcaps)
    shutil.copy(SKEWPROBE, fcaps)
    os.chmod(fcaps, 0o755)
    subprocess.run(["setcap", "cap_net_raw+ep", fcaps], check=True)
    suid = os.path.join(tmp, "sp-suid")
    installs["setuid root"] = (UNPRIVILEGED, suid)
    shutil.copy(SKEWPROBE, suid)
    os.chmod(suid, 0o4755)
    # The user runs copies in this folder: the build folder may lie where
    # the user cannot enter (a checkout in root's home, mode 0700).
    plain = os.path.join(tmp, "skewprobe")
    shutil.copy(SKEWPROBE, plain)
    refuse = os.path.join(tmp, "refuse_syscall")
    shutil.copy(REFUSE, refuse)
    installs["an ambient capability"] = (AMBIENT, plain)

    mute = lab.host("mute")
    mute.sysctl("net.ipv6.conf.all.disable_ipv6", 1)
    mute.sysctl("net.ipv6.conf.default.disable_ipv6", 1)
    peer = mute.popen([sys.executable, FIXTURE, "tp0", "198.18.9.1", "198.18.9.2", "0", "silent"],
                      stdout=subprocess.PIPE, text=True)
    if peer.stdout.readline().strip() != "ready":
        sys.exit("tun_peer.py did not start")

    def probes_sent():
        return int(mute.run(["cat", "/sys/class/net/tp0/statistics/tx_packets"]).stdout)

    for how, (user, path) in installs.items():
        before = probes_sent()
        p = mute.popen(WITH_LOCALHOST + user + [path, "198.18.9.2"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 10
        while probes_sent() == before and p.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        running = p.poll() is None
        fields = status_fields(p.pid) if running else {}
        p.kill()
        out, err = p.communicate()
        if not check(running and probes_sent() > before, f"{how}: the raw socket opened and a probe went out",
                     repr((p.returncode, out, err))):
            continue
        check(fields.get("Name") == os.path.basename(path), f"{how}: it is the program that was inspected",
              fields.get("Name"))
        for cap in ("CapEff", "CapPrm", "CapInh", "CapAmb"):
            check(int(fields.get(cap, "1"), 16) == 0, f"{how}: {cap} is empty", fields.get(cap))
        check(fields.get("Uid", "").split() == [NOBODY] * 4, f"{how}: runs as the user alone", fields.get("Uid"))
        check(fields.get("Gid", "").split() == [NOBODY] * 4, f"{how}: with the user's group", fields.get("Gid"))

    # capset answers 0 and does nothing: only reading the sets back shows
    # that the capability is still held.
    before = probes_sent()
    r = mute.run(WITH_LOCALHOST + AMBIENT + [refuse, "capset", "0", "--", plain, "198.18.9.2"],
                 check=False, timeout=30)
    check((r.returncode, r.stdout, r.stderr) == (1, "", "skewprobe: capabilities are still held after dropping them\n"),
          "a capability still held after the drop ends the run", repr((r.returncode, r.stdout, r.stderr)))
    check(probes_sent() == before, "no probe went out while the capability was held")

finish()
