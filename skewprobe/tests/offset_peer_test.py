"""skewprobe against a peer whose clock is off by a known amount: our own
fixture behind a TUN device answers as 198.18.50.2, and the local kernel
stamps the slots of the timestamp option that name the local address."""
import os
import subprocess
import sys

from skewprobe_lab import Lab, check, check_result_line, finish, names, require_root, run, scratch

require_root("skewprobe against an offset-clock peer")

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tun_peer.py")
LOCAL, PEER = "198.18.50.1", "198.18.50.2"

# Offsets either side of zero, and near twelve hours either way, where the
# peer's stamps wrap past midnight and the one-day correction brings the
# differences back.
OFFSETS = (1234, -5000, 43199000, -43199000)

with Lab() as lab, scratch() as tmp:
    env = names(tmp, [f"{LOCAL} client.test", f"{PEER} offset.test"])

    def peer_host(label, offset, mode="normal"):
        h = lab.host(label)
        p = h.popen([sys.executable, FIXTURE, "tp0", LOCAL, PEER, str(offset), mode],
                    stdout=subprocess.PIPE, text=True)
        if p.stdout.readline().strip() != "ready":
            sys.exit("tun_peer.py did not start")
        return h

    for i, offset in enumerate(OFFSETS):
        h = peer_host(f"off{i}", offset)
        for method in ([], ["-o"], ["-o1"]):
            what = " ".join(["skewprobe"] + method) + f" against a peer {offset} ms off"
            check_result_line(run(h, method + ["offset.test"], env=env), what, want_delta=offset)

    # The least way out comes from the odd samples (30 ms back), the least
    # way back and the least round trip from the even ones (4 ms back,
    # stamped 10 ms ahead): the offset from the minima is (10 - 4) / 2 ms
    # above the peer's, that of the least round trip (20 - 4) / 2 ms, in
    # that order on the line.
    h = peer_host("split", 1234, "split")
    check_result_line(run(h, ["offset.test"], env=env), "odd replies late, even ones 10 ms ahead",
                      want_delta=1234 + 3, want_least=1234 + 8, tolerance=2)

    h = peer_host("nonstd", 1234, "nonstandard")
    r = run(h, ["offset.test"], env=env)
    check(r.returncode == 1 and r.stdout == "" and r.stderr == "offset.test time transmitted in a non-standard format\n",
          "a stamp with the top bit set is reported as non-standard", repr((r.returncode, r.stdout, r.stderr)))

    # A peer that stamps only once leaves the four-slot option a stamp short,
    # while three slots need only the one.
    h = peer_host("once", 1234, "one-stamp")
    r = run(h, ["-o", "offset.test"], env=env)
    check(r.returncode == 1 and r.stdout == "" and r.stderr == "wrong timestamps\nmeasure: Bad message\n",
          "-o with one peer stamp: wrong timestamps, named as a bad message", repr((r.returncode, r.stdout, r.stderr)))
    check_result_line(run(h, ["-o1", "offset.test"], env=env), "-o1 with one peer stamp", want_delta=1234)

finish()
