"""skewprobe against the kernel's own ICMP answers: the loopback of a
namespace and a peer namespace over a veth link, with Timestamp requests and
with the timestamp option, with and without a terminal."""
from skewprobe_lab import (SKEWPROBE, Lab, check, check_result_line, check_terminal_report, finish, names,
                           require_root, run, scratch)

require_root("skewprobe against kernel peers")

with Lab() as lab, scratch() as tmp:
    client, peer = lab.chain(2, names=["cli", "peer"])
    env = names(tmp, ["198.18.0.1 client.test client", "198.18.0.2 peer.test peeralias"])
    for target, name in (("localhost", "localhost"), ("peeralias", "peer.test")):
        for method in ([], ["-o"], ["-o1"]):
            what = " ".join(["skewprobe"] + method + [target])
            r = run(client, method + [target], env=env)
            check_result_line(r, what)
            check(r.stderr == "", f"{what}: nothing on standard error", repr(r.stderr))
        for method in ([], ["-o"]):
            what = " ".join(["skewprobe"] + method + [target]) + " in a terminal"
            check_terminal_report(run(client, method + [target], env=env, terminal=True), what, name)
    # Not a terminal unless both standard input and output are.
    r = client.run(["script", "-qec", f"{SKEWPROBE} peer.test </dev/null", "/dev/null"],
                   check=False, env=env, stdin=open("/dev/null"), timeout=60)
    r.stdout = r.stdout.replace("\r\n", "\n")
    check_result_line(r, "terminal output but no terminal input")

finish()
