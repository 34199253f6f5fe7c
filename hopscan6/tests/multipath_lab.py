"""Topologies with equal-cost paths for the -M tests: routers made of
network namespaces, each spreading the traffic for the destination over its
next hops with a Linux multipath route, and what hopscan6 -M prints about
them.

A topology is a list of (router, next hops) from "src" to "dst". A router
answers a probe from its address on the link the probe came in by (so a
router where two branches join is two responders, one on each), and the
destination from the address probed; the way back to the source is the
link from a router's first predecessor."""
import ipaddress
import os
import random
import re
import subprocess
import time


TOPOLOGIES = {
    "2-way": [("src", ["r1"]), ("r1", ["a", "b"]), ("a", ["rj"]), ("b", ["rj"]), ("rj", ["dst"])],
    "4-way": [("src", ["r1"]), ("r1", ["a", "b", "c", "d"])] + [(m, ["rj"]) for m in "abcd"]
             + [("rj", ["dst"])],
    "8-way": [("src", ["r1"]), ("r1", list("abcdefgh"))] + [(m, ["rj"]) for m in "abcdefgh"]
             + [("rj", ["dst"])],
    "longer branch": [("src", ["r1"]), ("r1", ["a1", "b1"]), ("a1", ["a2"]), ("a2", ["rj"]),
                      ("b1", ["rj"]), ("rj", ["dst"])],
    "two in series": [("src", ["r1"]), ("r1", ["a", "b"]), ("a", ["rj"]), ("b", ["rj"]),
                      ("rj", ["c", "d"]), ("c", ["rk"]), ("d", ["rk"]), ("rk", ["dst"])],
    "meshed": [("src", ["r1"]), ("r1", ["a", "b"]), ("a", ["c", "d"]), ("b", ["c", "d"]),
               ("c", ["rj"]), ("d", ["rj"]), ("rj", ["dst"])],
    "unmeshed": [("src", ["r1"]), ("r1", ["a", "b"]), ("a", ["c"]), ("b", ["d"]), ("c", ["rj"]),
                 ("d", ["rj"]), ("rj", ["dst"])],
}
# Where the hop-wide variant applies: every stage of each diamond spreads
# evenly and shares no next hop.
UNMESHED = ("2-way", "4-way", "8-way", "longer branch", "two in series", "unmeshed")

# The counts of the stopping rule at 0.05: n_k for k = 1 .. 8.
RULE = {1: 6, 2: 11, 3: 16, 4: 21, 5: 27, 6: 33, 7: 38, 8: 44}


def miss_chance(n, next_hops):
    """The chance that n probes over next_hops equally likely next hops
    reach only some of them (the chances of having seen each number)."""
    seen = [1.0] + [0.0] * next_hops
    for _ in range(n):
        seen = [0.0] + [(seen[j] * j + seen[j - 1] * (next_hops - j + 1)) / next_hops
                        for j in range(1, next_hops + 1)]
    return sum(seen[:next_hops])


def rule_probes(k, alpha):
    """n_k: the least number of probes with a chance of at most alpha of
    missing a (k+1)-th next hop."""
    n = 1
    while miss_chance(n, k + 1) > alpha:
        n += 1
    return n


def split_alpha(alpha, branching_hops):
    """The bound of the decisions at a hop behind that many hops that hold
    a responder of two next hops or more: halved for each."""
    return alpha / 2 ** (branching_hops + 1)


class Topology:
    """The namespaces of one topology: .src, .dst (its address .target), and
    what a trace may find: .nodes {(hop, address)}, .links {(hop, from, to)}
    (hop: that of the far end; none from the source), and .paths, each the
    addresses hop by hop."""

    def __init__(self, lab, name, edges, net, delay_ms=0, tmp=None):
        """net: a number of this topology's own for its addresses
        (fd00:NET:LINK::/64) and the routers' hash seeds; delay_ms: links
        that delay each frame so long each way (their switches' sockets in
        the folder tmp)."""
        self.name = name
        self.next = dict(edges)
        names = ["src"] + [n for n, _ in edges if n != "src"] + ["dst"]
        self.h = {n: lab.host(n, router=n not in ("src", "dst")) for n in names}
        self.first_in = {}
        if delay_ms:
            self.link_of = delayed_links(self.h, edges, tmp, delay_ms, net)
        else:
            self.link_of = {}  # (a, b): a's device, b's device, a's address, b's address, prefix
            for i, (a, b) in enumerate((a, b) for a, nexts in edges for b in nexts):
                prefix = f"fd00:{net:x}:{i:x}::"
                da, db = lab.link(self.h[a], self.h[b], [prefix + "1/64"], [prefix + "2/64"])
                one, two = (str(ipaddress.ip_address(prefix + x)) for x in "12")
                self.link_of[a, b] = (da, db, one, two, prefix + "/64")
        for a, nexts in edges:
            for b in nexts:
                self.first_in.setdefault(b, a)
        self.src, self.dst = self.h["src"], self.h["dst"]
        self.target = self.link_of[self.first_in["dst"], "dst"][3]
        src_net = self.link_of["src", self.next["src"][0]][4]
        dst_net = self.link_of[self.first_in["dst"], "dst"][4]
        self.src.ip("-6", "route", "add", "default", "via", self.link_of["src", self.next["src"][0]][3])
        self.dst.ip("-6", "route", "add", "default", "via", self.link_of[self.first_in["dst"], "dst"][2])
        # Routers in series would pick the same branch for the same flow
        # without hash seeds of their own.
        seeds = random.Random(net).sample(range(1, 1 << 30), len(names))
        for n, seed in zip(names, seeds):
            if n in ("src", "dst"):
                continue
            host = self.h[n]
            host.sysctl("net.ipv4.fib_multipath_hash_seed", seed)
            if self.first_in[n] != "src":
                host.ip("-6", "route", "add", src_net, "via", self.link_of[self.first_in[n], n][2])
            if "dst" in self.next[n]:
                continue   # on the destination's link
            hops = []
            for m in self.next[n]:
                da, db, aa, ba, _ = self.link_of[n, m]
                hops += ["nexthop", "via", ba, "dev", da]
            if len(self.next[n]) == 1:
                host.ip("-6", "route", "add", dst_net, *hops[1:])
            else:
                host.ip("-6", "route", "add", dst_net, *hops)
        self.nodes, self.links, self.paths = set(), set(), []
        self.walk("src", 0, [])

    def walk(self, at, hop, path):
        if at == "dst":
            self.paths.append(path)
            return
        for m in self.next[at]:
            here = self.answers(at, m)
            self.nodes.add((hop + 1, here))
            if hop > 0:
                self.links.add((hop + 1, path[-1], here))
            self.walk(m, hop + 1, path + [here])

    def answers(self, before, router):
        """The address router answers from for probes that came from
        before: that of its interface there (the destination answers from
        the address probed)."""
        return self.target if router == "dst" else self.link_of[before, router][3]

    def set_policy(self, policy):
        for n, host in self.h.items():
            if n not in ("src", "dst"):
                host.sysctl("net.ipv6.fib_multipath_hash_policy", policy)

    def rule_count(self, alpha=0.05):
        """The stopping rule's count: n_k for this host and for each router
        at each hop it stands at, k its next hops there, at the bound split
        for the hops before it that hold a responder of two next hops or
        more."""
        successors = {(0, "src"): set(self.next["src"])}
        for hop, a, b in self.links:
            successors.setdefault((hop - 1, a), set()).add(b)
        branching = sorted({hop for (hop, _), s in successors.items() if len(s) >= 2})
        return sum(rule_probes(len(s), split_alpha(alpha, sum(b < hop for b in branching)))
                   for (hop, _), s in successors.items())


ADDRESS = r"[0-9a-f:]*:[0-9a-f:]*"
TIME = r"\d+(?:\.\d+)?(?:e[-+]\d+)? ms"
HOP_LINE = re.compile(r"^(?P<hop>[ \d]\d) (?P<rest>(?: %s(?:  %s(?: ![NSH])?)+)*(?: \*)*)$" % (ADDRESS, TIME))
LINK_LINE = re.compile(r"^(?P<a>[ \d]\d)-(?P<b>\d+)  (?P<from>%s) -> (?P<to>%s)$" % (ADDRESS, ADDRESS))


def parse_text(out):
    """The hop lines and link lines of a -M -n trace: {hop: [(address,
    [times])]} in order, stars per hop, and {(hop, from, to)}. Raises
    ValueError on a line of neither form or out of place."""
    hops, stars, links = {}, {}, set()
    for line in out.splitlines():
        m = HOP_LINE.match(line)
        if m and not links:
            hop = int(m.group("hop"))
            if hop != len(hops) + 1:
                raise ValueError(f"hop {hop} out of order: {line!r}")
            responders = []
            for part in re.finditer(r" (%s)((?:  %s(?: ![NSH])?)+)" % (ADDRESS, TIME), m.group("rest")):
                responders.append((part.group(1), re.findall(r"(\d+(?:\.\d+)?(?:e[-+]\d+)?) ms", part.group(2))))
            hops[hop] = responders
            stars[hop] = m.group("rest").count(" *")
            continue
        m = LINK_LINE.match(line)
        if m:
            a, b = int(m.group("a")), int(m.group("b"))
            if b != a + 1:
                raise ValueError(f"a link between hops {a} and {b}: {line!r}")
            links.add((b, m.group("from"), m.group("to")))
            continue
        raise ValueError(f"not a line of -M: {line!r}")
    return hops, stars, links


def delayed_links(hosts_by_name, edges, tmp, delay_ms, net):
    """Links like Topology's, but each delays every frame delay_ms in each
    direction: a vde_switch with a TAP device in one host, wirefilter to a
    TAP device in the other. Returns the link table as Topology keeps it."""
    link_of = {}
    log = open(os.path.join(tmp, "vde.log"), "w")
    for i, (a, b) in enumerate((a, b) for a, nexts in edges for b in nexts):
        ha, hb = hosts_by_name[a], hosts_by_name[b]
        sock, ta, tb = os.path.join(tmp, f"sw{i}"), f"vd{i}a", f"vd{i}b"
        ha.run(["vde_switch", "--daemon", "--hub", "--tap", ta, "--sock", sock],
               capture_output=False, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        # wirefilter reads commands on its standard input: a pipe that stays open.
        hb.run(["setsid", "-f", "sh", "-c", f"sleep infinity | exec wirefilter -v {sock}:tap://{tb} -d {delay_ms}"],
               capture_output=False, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        prefix = f"fd00:{net:x}:{i:x}::"
        one, two = (str(ipaddress.ip_address(prefix + x)) for x in "12")
        for h, tap, addr in ((ha, ta, one), (hb, tb, two)):
            deadline = time.monotonic() + 10
            while h.run(["ip", "link", "show", tap], check=False).returncode != 0:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"no {tap} in {h.name}")
                time.sleep(0.01)
            h.sysctl(f"net.ipv6.conf.{tap}.accept_dad", 0)
            h.add_addr(tap, addr + "/64")
            h.ip("link", "set", tap, "up")
        # No neighbour discovery in the measured part.
        mac = {h: re.search(r"link/ether (\S+)", h.run(["ip", "link", "show", t]).stdout).group(1)
               for h, t in ((ha, ta), (hb, tb))}
        ha.ip("-6", "neigh", "replace", two, "lladdr", mac[hb], "dev", ta, "nud", "permanent")
        hb.ip("-6", "neigh", "replace", one, "lladdr", mac[ha], "dev", tb, "nud", "permanent")
        link_of[a, b] = (ta, tb, one, two, prefix + "/64")
    log.close()
    return link_of
