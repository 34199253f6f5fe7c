#!/usr/bin/env python3
"""Runs the ringnic two-card guest under QEMU and checks the scenario.

The guest (a bare-metal i386 kernel linking ringnic.o) drives two of QEMU's
PCI NE2000-compatible cards placed so that they share one interrupt line.
Each card has its own wire to this script: a -netdev dgram link carrying
one Ethernet frame per UDP datagram on loopback, with a filter-dump pcap.

Per card, this script checks every frame that the guest sent byte for byte
and in order, with nothing from the other card's wire; sends frames (the
card's own address, broadcast, its multicast group and the other card's,
the other card's address, foreign unicast) in bursts that wrap its ring;
checks that the driver handed up exactly what the card had to accept, in
order; and checks each card's statistics, the kernel messages and the
guest's count of handler calls: calls for the other card's interrupts that
left this card's ring, transmit state and statistics alone.

Exit status 0 when everything holds, 1 otherwise.
"""
import argparse
import os
import queue
import random
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_scenario import (PASS_STATUS, QemuGuest, ScenarioError, filter_image,  # noqa: E402
                          frame_link, hash_bit, parse_pcap)

CARDS = 2
GUEST_MAC = [bytes.fromhex("02524e000011"), bytes.fromhex("02524e000012")]
HOST_MAC = [bytes.fromhex("02524e000021"), bytes.fromhex("02524e000022")]
FOREIGN_MAC = bytes.fromhex("02524e000099")
BROADCAST = b"\xff" * 6
MC_GROUP = [bytes.fromhex("01005e000001"), bytes.fromhex("01005e000002")]  # each card's mc_list
PCI_SLOTS = [4, 8]     # the same interrupt pin of the PCI bridge: one shared line
TYPE_TEST = 0x88B5     # guest to host
TYPE_NUDGE = 0x88B6    # host to guest: a frame that only brings up the ones waiting
TYPE_DATA = 0x88B7     # host to guest
NUDGE_AFTER = 0.25     # seconds of a quiet console, with frames unreported, before a nudge
MAX_NUDGES = 8         # in a row; each takes one ring page
BURST_PAGES = 30       # well below the 52-page ring
TIMEOUT_SEND_GAP = 0.01  # seconds between frames to card 1 while card 0 waits for its watchdog
TIMEOUT_MAX_FRAMES = 400
SEED = 8029

PKT_HOST, PKT_BROADCAST, PKT_MULTICAST, PKT_OTHERHOST = 0, 1, 2, 3

assert hash_bit(MC_GROUP[0]) != hash_bit(MC_GROUP[1]), "the two groups must differ in the filter"


def guest_frame(card, seq, length):
    """The test frame the guest builds on a card, as it must appear on the wire."""
    b = bytearray((seq * 31 + i * 7 + card * 101) & 0xFF for i in range(length))
    b[0:6] = HOST_MAC[card]
    b[6:12] = GUEST_MAC[card]
    b[12:14] = struct.pack(">H", TYPE_TEST)
    b[14:16] = struct.pack(">H", seq)
    if len(b) < 60:
        b += bytes(60 - len(b))  # the driver pads; the card does not
    return bytes(b)


class Frame:
    """A frame the host sends on a card's wire, and what the guest must report for it."""

    def __init__(self, card, dst, payload, ethertype=TYPE_DATA):
        self.card = card
        self.dst = dst
        self.wire = dst + HOST_MAC[card] + struct.pack(">H", ethertype) + payload
        self.received = self.wire + bytes(max(0, 60 - len(self.wire)))  # the card pads

    @property
    def accepted(self):
        return self.dst in (GUEST_MAC[self.card], BROADCAST, MC_GROUP[self.card])

    @property
    def pages(self):
        return (len(self.received) + 4 + 255) // 256

    def report(self):
        if self.dst == BROADCAST:
            kind = PKT_BROADCAST
        elif self.dst[0] & 1:
            kind = PKT_MULTICAST
        else:
            kind = PKT_HOST if self.dst == GUEST_MAC[self.card] else PKT_OTHERHOST
        return (len(self.received), zlib.crc32(self.received), kind)


def nudge(card, number):
    return Frame(card, GUEST_MAC[card], struct.pack(">H", number) + bytes(44), TYPE_NUDGE)


class Guest(QemuGuest):
    """QEMU with the guest kernel, its serial console and one UDP link per card."""

    def __init__(self, kernel, workdir, timeout):
        self.lines = []
        self.console = queue.Queue()
        self.last_line = time.monotonic()
        self.rx_phase = None
        self.rx_counts = {}    # (phase, card) -> frames the guest reported
        self.sent = [[] for _ in range(CARDS)]        # frames sent on each wire, in order
        self.from_guest = [[] for _ in range(CARDS)]  # frames received on each wire
        self.nudges = 0
        self.recovered = False  # the guest reported card 0's timeout recovery
        self.pcaps = [os.path.join(workdir, f"card{c}.pcap") for c in range(CARDS)]
        self.socks, qemu_ends = [], []
        argv = ["timeout", "--kill-after=5", str(timeout),
                "qemu-system-i386", "-accel", "tcg", "-nodefaults", "-display", "none",
                "-no-reboot", "-m", "32", "-kernel", kernel, "-serial", "stdio"]
        for c in range(CARDS):
            sock, qemu_end = frame_link(1 << 22)
            self.socks.append(sock)
            qemu_ends.append(qemu_end)
            fd = qemu_end.fileno()
            mac = ":".join(f"{b:02x}" for b in GUEST_MAC[c])
            argv += ["-netdev", f"dgram,id=net{c},local.type=fd,local.str={fd}",
                     "-object", f"filter-dump,id=dump{c},netdev=net{c},file={self.pcaps[c]}",
                     "-device", f"ne2k_pci,netdev=net{c},addr={PCI_SLOTS[c]},mac={mac}"]
        argv += ["-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE,
                                     pass_fds=[e.fileno() for e in qemu_ends])
        for e in qemu_ends:
            e.close()
        self.stderr = b""
        self.readers = [threading.Thread(target=self._read_console, daemon=True),
                        threading.Thread(target=self._read_stderr, daemon=True)]
        self.readers += [threading.Thread(target=self._read_link, args=(c,), daemon=True)
                         for c in range(CARDS)]
        for t in self.readers:
            t.start()

    def _read_console(self):
        for raw in self.proc.stdout:
            line = raw.decode("latin-1").rstrip("\r\n")
            if line.startswith("phase: rx "):
                self.rx_phase = line[len("phase: "):]
            m = re.match(r"^rx: (\d+) ", line)
            if m:
                key = (self.rx_phase, int(m[1]))
                self.rx_counts[key] = self.rx_counts.get(key, 0) + 1
            if line.startswith("timeout: eth0 recovered"):
                self.recovered = True
            self.last_line = time.monotonic()
            self.lines.append(line)
            self.console.put(line)
        self.console.put(None)

    def _read_link(self, card):
        sock = self.socks[card]
        sock.settimeout(0.2)
        while True:
            try:
                self.from_guest[card].append(sock.recv(65536))
            except socket.timeout:
                if self.proc.poll() is not None:
                    return
            except OSError:
                return

    def send(self, frame):
        self.socks[frame.card].send(frame.wire)
        self.sent[frame.card].append(frame.wire)

    def await_reports(self, phase, expected):
        """Waits until the guest has reported, per card, every frame in expected[card].

        The receive walker takes at most 9 frames a call and acknowledges the
        receive event when it ends, also for frames that landed meanwhile;
        such frames wait in the ring for the next event. When the console is
        quiet with frames unreported on a card, a nudge frame to it (accepted,
        and so expected too) brings them up."""
        deadline = time.monotonic() + 30
        nudges = 0
        while True:
            behind = [c for c in range(CARDS) if self.rx_counts.get((phase, c), 0) < len(expected[c])]
            if not behind:
                return
            if self.proc.poll() is not None:
                raise ScenarioError(f"{phase}: the guest ended with frames unreported")
            state = ", ".join(f"card {c}: {self.rx_counts.get((phase, c), 0)} of {len(expected[c])}"
                              for c in range(CARDS))
            if time.monotonic() > deadline:
                raise ScenarioError(f"{phase}: frames reported: {state}")
            time.sleep(0.02)
            if time.monotonic() - self.last_line < NUDGE_AFTER:
                continue
            if nudges == MAX_NUDGES:
                raise ScenarioError(f"{phase}: frames reported after {nudges} nudges: {state}")
            nudges += 1
            for c in behind:
                self.nudges += 1
                f = nudge(c, self.nudges)
                self.send(f)
                expected[c].append(f)
            self.last_line = time.monotonic()


def send_frames(guest, phase, frames, expected, closed=()):
    """Sends frames (on whichever wire each belongs to) in bursts that fit
    each card's ring, waiting for the reports of a card's burst before its
    next. A closed card accepts nothing."""
    pages = [0] * CARDS
    for f in frames:
        accepted = f.accepted and f.card not in closed
        need = f.pages if accepted else 0
        if pages[f.card] + need > BURST_PAGES:
            guest.await_reports(phase, expected)
            pages = [0] * CARDS
        guest.send(f)
        if accepted:
            expected[f.card].append(f)
            pages[f.card] += need


def end_phase(guest, phase, expected):
    guest.await_reports(phase, expected)
    guest.type("e")
    guest.expect(rf"^done: {phase}$")


def send_phase(guest, phase, frames, closed=()):
    guest.expect(rf"^phase: {phase}$")
    expected = [[] for _ in range(CARDS)]
    send_frames(guest, phase, frames, expected, closed)
    end_phase(guest, phase, expected)
    return expected


def data_frames(rng, card, count, mix):
    out = []
    for i in range(count):
        dst = rng.choices([d for d, _ in mix], [w for _, w in mix])[0]
        length = rng.randint(60, 1514)
        out.append(Frame(card, dst, struct.pack(">H", i) + rng.randbytes(length - 16)))
    return out


def mix_for(card, weights=(5, 2, 2, 1, 1, 1)):
    other = 1 - card
    dsts = [GUEST_MAC[card], BROADCAST, MC_GROUP[card], MC_GROUP[other], GUEST_MAC[other], FOREIGN_MAC]
    return list(zip(dsts, weights))


def interleave(*lists):
    out = []
    for group in zip(*lists):
        out += group
    for lst in lists:
        out += lst[min(map(len, lists)):]
    return out


def timeout_phase(guest, rng):
    """Card 1 keeps receiving while card 0 waits for its watchdog."""
    phase = "rx card 0 timeout"
    guest.expect(rf"^phase: {phase}$")
    expected = [[] for _ in range(CARDS)]
    frames = data_frames(rng, 1, TIMEOUT_MAX_FRAMES, mix_for(1))
    sent = 0
    recovered_at = None
    for f in frames:
        if recovered_at is not None and sent >= recovered_at + 10:
            break
        send_frames(guest, phase, [f], expected)
        sent += 1
        if recovered_at is None and guest.recovered:
            recovered_at = sent
        time.sleep(TIMEOUT_SEND_GAP)
    if recovered_at is None:
        raise ScenarioError(f"{phase}: no recovery while {sent} frames went to card 1")
    end_phase(guest, phase, expected)
    return expected


def run(args):
    with tempfile.TemporaryDirectory(prefix="ringnic-shared-irq-") as workdir:
        return run_in(args, workdir)


def run_in(args, workdir):
    rng = random.Random(SEED)
    guest = Guest(args.kernel, workdir, args.timeout)
    failures = []
    sent_rx = {}  # phase -> per card, frames the guest must report, in order
    try:
        guest.expect(r"^phase: tx done$", 30)
        sent_rx["rx filter"] = send_phase(guest, "rx filter", interleave(
            data_frames(rng, 0, 120, mix_for(0)), data_frames(rng, 1, 120, mix_for(1))))
        # Card 1's frames first: none may come up, later or at the reopening.
        sent_rx["rx card 1 closed"] = send_phase(guest, "rx card 1 closed",
                                                 data_frames(rng, 1, 4, mix_for(1, (1, 1, 1, 0, 0, 0)))
                                                 + data_frames(rng, 0, 40, mix_for(0)), closed=(1,))
        sent_rx["rx reopened"] = send_phase(guest, "rx reopened", interleave(
            data_frames(rng, 0, 6, mix_for(0)), data_frames(rng, 1, 6, mix_for(1))))
        sent_rx["rx card 0 timeout"] = timeout_phase(guest, rng)
        weights = (3, 1, 1, 1, 0, 0)
        sent_rx["rx duplex"] = send_phase(guest, "rx duplex", interleave(
            data_frames(rng, 0, 90, mix_for(0, weights)), data_frames(rng, 1, 90, mix_for(1, weights))))
    except ScenarioError as e:
        failures.append(str(e))

    status = guest.wait(args.timeout)
    for s in guest.socks:
        s.close()
    if status != PASS_STATUS:
        failures.append(f"QEMU exit status {status}, want {PASS_STATUS} (the guest's PASS)")
    summary = []
    failures += check_run(guest, sent_rx, summary)
    if args.show:
        sys.stdout.write("\n".join(guest.lines) + "\n")
    if failures:
        if not args.show:
            sys.stdout.write("\n".join(guest.lines) + "\n")
        if guest.stderr:
            sys.stdout.write("qemu: " + guest.stderr.decode("latin-1"))
        for f in failures:
            print(f"FAIL: {f}")
        return 1
    for line in summary:
        print(line)
    return 0


def check_run(guest, sent_rx, summary):
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)

    lines = guest.lines
    m = next((re.match(r"^pci: irq lines (\d+) and (\d+)", line) for line in lines
              if line.startswith("pci: irq lines")), None)
    check(m is not None and m[1] == m[2], "both cards on one interrupt line")

    # --- what each card sent: every frame byte for byte, in order, on its own wire
    tx = [[] for _ in range(CARDS)]
    timeout_frames = []
    in_timeout = False
    for line in lines:
        if line == "done: rx reopened":
            in_timeout = True
        elif line == "phase: rx card 0 timeout":
            in_timeout = False
        m = re.match(r"^tx: (\d+) (\d+) (\d+)$", line)
        if m:
            c, seq, n = int(m[1]), int(m[2]), int(m[3])
            if c >= CARDS:
                failures.append(f"a frame sent on an unknown card: {line}")
                continue
            tx[c].append((seq, n))
            if in_timeout:
                timeout_frames.append((c, seq, n))
        if line.startswith("tx-refused: "):
            failures.append(f"a frame refused: {line}")
    check([c for c, _, _ in timeout_frames] == [0, 0],
          f"two frames of card 0 around the timeout, got {timeout_frames}")
    abandoned = timeout_frames[1][1] if len(timeout_frames) == 2 else None
    for c in range(CARDS):
        check([s for s, _ in tx[c]] == list(range(len(tx[c]))), f"card {c}: frames numbered in order")
        want = [guest_frame(c, s, n) for s, n in tx[c] if not (c == 0 and s == abandoned)]
        got = guest.from_guest[c]
        check(len(got) == len(want), f"card {c}: {len(got)} frames on its wire, want {len(want)}")
        for i, (g, w) in enumerate(zip(got, want)):
            if g != w:
                failures.append(f"card {c}: frame {i} on its wire differs ({len(g)} bytes, want {len(w)}; "
                                f"from {g[6:12].hex()})")
                break
    pairs = {int(m[1]): int(m[2]) for m in (re.match(r"^pairs: (\d+) (\d+) through both buffers$", line)
                                            for line in lines) if m}
    check(len(pairs) == CARDS and all(v >= 40 for v in pairs.values()), f"pairs through both buffers: {pairs}")

    # --- what the driver handed up on each card: exactly the accepted frames, in order
    reports = {}
    current = None
    for line in lines:
        m = re.match(r"^phase: (rx .*)$", line)
        if m:
            current = m[1]
            reports[current] = [[] for _ in range(CARDS)]
            continue
        if line.startswith("done: "):
            current = None
            continue
        m = re.match(r"^rx: (-?\d+) (\d+) ([0-9a-f]{8}) (\d+) (\d+)$", line)
        if m:
            c = int(m[1])
            if current is None or not 0 <= c < CARDS:
                failures.append(f"frame handed up outside a receive phase or on no card: {line}")
                continue
            reports[current][c].append((int(m[2]), int(m[3], 16), int(m[4])))
            check(m[5] == "1", f"socket buffer pointers after eth_type_trans: {line}")
    for name, per_card in sent_rx.items():
        for c in range(CARDS):
            want = [f.report() for f in per_card[c]]
            have = reports.get(name, [[]] * CARDS)[c]
            if have != want:
                first = next((i for i in range(min(len(have), len(want))) if have[i] != want[i]),
                             min(len(have), len(want)))
                failures.append(f"{name}, card {c}: {len(have)} frames handed up, want {len(want)}; first "
                                f"difference at {first}")
    check(sent_rx.get("rx card 1 closed", [[], [1]])[1] == [], "nothing expected from the closed card")

    # --- the multicast filters, differing between the cards --------------
    for c in range(CARDS):
        want = filter_image([MC_GROUP[c]])
        got = [(list(map(lambda x: int(x, 16), m[1].split())), list(map(lambda x: int(x, 16), m[2].split())))
               for m in (re.match(rf"^filter: {c} chip ((?:[0-9a-f]{{2}} ?){{8}}) record ((?:[0-9a-f]{{2}} ?){{8}})$",
                                  line) for line in lines) if m]
        check(got == [(want, want)], f"card {c}: multicast filter {got}, want {want}")

    # --- statistics, per card ---------------------------------------------
    stats = {}
    for line in lines:
        m = re.match(r"^stats: (\d+) (.*)$", line)
        if m:
            stats[int(m[1])] = {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", m[2])}
    for c in range(CARDS):
        handed = [f for per_card in sent_rx.values() for f in per_card[c]]
        # Card 0's timeout: the frame whose completion was lost went out
        # uncounted, the one waiting behind it was abandoned; one tx_error.
        timed_out = 1 if c == 0 else 0
        want = {
            "rx_packets": len(handed),
            "rx_bytes": sum(len(f.received) for f in handed),
            "multicast": sum(1 for f in handed if f.dst[0] & 1),
            "tx_packets": len(tx[c]) - 2 * timed_out,
            "tx_bytes": sum(max(60, n) for _, n in tx[c]),
            "tx_errors": timed_out,
        }
        for k in ("rx_errors", "rx_dropped", "rx_over_errors", "rx_length_errors", "rx_fifo_errors",
                  "collisions", "rx_frame_errors", "rx_crc_errors", "rx_missed_errors", "tx_aborted_errors"):
            want[k] = 0
        report = stats.get(c, {})
        diffs = {k: (report.get(k), v) for k, v in want.items() if report.get(k) != v}
        check(not diffs, f"card {c}: statistics (got, want): {diffs}")

    # --- the core's messages: the one timeout, nothing else ----------------
    printk = [line[len("printk: "):] for line in lines if line.startswith("printk: ")]
    timeout_rx = re.compile(r"^<7>eth0: Tx timed out, cable problem\? TSR=0x1, ISR= 0, t=(\d+)\.$")
    timeouts = [m for m in map(timeout_rx.match, printk) if m]
    check(len(timeouts) == 1 and int(timeouts[0][1]) > 20, "one transmit timeout of card 0 after more than 20 ticks")
    others = [p for p in printk if not timeout_rx.match(p)]
    check(not others, f"unexpected kernel messages: {others[:5]}")

    # --- the handler calls, per card -----------------------------------------
    irq = {}
    for line in lines:
        m = re.match(r"^interrupts: (\d+) raised (\d+) nothing-pending (\d+) quiet (\d+) touched (\d+)$", line)
        if m:
            irq[int(m[1])] = tuple(int(x) for x in m.groups()[1:])
    for c in range(CARDS):
        raised, nothing, quiet, touched = irq.get(c, (0, 0, 0, -1))
        check(raised > 0, f"card {c}: raised no interrupt")
        check(nothing > 0, f"card {c}: its handler was never entered for the other card's interrupts")
        check(quiet > 0 and touched == 0,
              f"card {c}: {touched} of {quiet} handler calls while it was quiet found something or changed it")

    # --- each ring wrapped; one board reset, of card 0 ---------------------
    for c in range(CARDS):
        m = next((re.match(rf"^guest: {c} ring wraps (\d+), board resets (\d+)$", line) for line in lines
                  if line.startswith(f"guest: {c} ring wraps")), None)
        check(m is not None and int(m[1]) > 0, f"card {c}: frames wrapped from the ring's end to its start")
        check(m is not None and int(m[2]) == (1 if c == 0 else 0), f"card {c}: board resets")
    check("guest: rdc timeouts 0" in lines, "no remote DMA time-outs")

    # --- each pcap holds exactly its own wire's frames ---------------------
    for c in range(CARDS):
        try:
            dump = parse_pcap(guest.pcaps[c])
            outgoing = [f for f in dump if f[6:12] == GUEST_MAC[c]]
            incoming = [f for f in dump if f[6:12] == HOST_MAC[c]]
            check(outgoing == guest.from_guest[c] and len(outgoing) + len(incoming) == len(dump),
                  f"card {c}: the pcap's frames from the guest differ from its wire's")
            check(incoming == guest.sent[c], f"card {c}: the pcap's frames to the guest differ from those sent")
        except (OSError, ScenarioError) as e:
            failures.append(f"card {c}: pcap: {e}")

    for c in range(CARDS):
        raised, nothing, quiet, touched = irq.get(c, (0, 0, 0, 0))
        handed = sum(len(per_card[c]) for per_card in sent_rx.values())
        summary.append(f"card {c}: sent {len(guest.from_guest[c])} frames, all as built; host sent "
                       f"{len(guest.sent[c])}, {handed} accepted and handed up in order; interrupts raised "
                       f"{raised}, handler calls with nothing pending {nothing} ({quiet} while quiet, "
                       f"{touched} touched)")
    summary.append(f"{guest.nudges} nudges; statistics and messages as expected")
    return failures


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kernel", required=True, help="the guest kernel (multiboot ELF32)")
    ap.add_argument("--timeout", type=int, default=60, help="seconds before QEMU is killed")
    ap.add_argument("--show", action="store_true", help="print the serial console at the end")
    args = ap.parse_args()
    if not os.path.isfile(args.kernel):
        print(f"FAIL: the guest kernel {args.kernel} is not built: build the target "
              "ringnic_guest_shared_irq first (or the whole build)")
        return 1
    for tool in ("qemu-system-i386", "timeout"):
        if shutil.which(tool) is None:
            print(f"FAIL: {tool} not found (scripts/install-deps installs it)")
            return 1
    t0 = time.monotonic()
    rc = run(args)
    print(f"ringnic shared-interrupt scenario: {'passed' if rc == 0 else 'FAILED'} in "
          f"{time.monotonic() - t0:.1f} s")
    return rc


if __name__ == "__main__":
    sys.exit(main())
