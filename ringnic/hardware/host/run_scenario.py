#!/usr/bin/env python3
"""Runs the ringnic test guest under QEMU and checks the scenario.

The guest (a bare-metal i386 kernel linking ringnic.o) drives QEMU's
NE2000-compatible ISA card. Its network backend carries one Ethernet frame
per UDP datagram between QEMU and this script on loopback; a filter-dump
object keeps a pcap of every frame; the guest reports on its serial console
and ends the run through isa-debug-exit with its verdict as QEMU's status.

This script plays the other end of the wire: it checks every frame that the
guest sent byte for byte, sends frames to the guest (its own address,
broadcast, multicast in and outside the filter, foreign unicast) in bursts
that fit the receive ring, and checks that what the driver handed up is
exactly what the card had to accept, in order, with matching statistics.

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

GUEST_MAC = bytes.fromhex("02524e000001")
HOST_MAC = bytes.fromhex("02524e000002")
FOREIGN_MAC = bytes.fromhex("02524e000099")
BROADCAST = b"\xff" * 6
MC_GROUP = bytes.fromhex("01005e000001")  # in the guest's mc_list
TYPE_TEST = 0x88B5    # guest to host
TYPE_NUDGE = 0x88B6   # host to guest: a frame that only brings up the ones waiting
TYPE_DATA = 0x88B7    # host to guest
NUDGE_AFTER = 0.25    # seconds of a quiet console, with frames unreported, before a nudge
MAX_NUDGES = 8        # in a row; each takes one ring page

PASS_STATUS = (0x10 << 1) | 1  # isa-debug-exit: (value << 1) | 1
RING_PAGES = 0x80 - 0x4C
BURST_PAGES = 30       # well below what the card needs free before it stops accepting
SEED = 8390

SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)  # root may pass rmem_max

PKT_HOST, PKT_BROADCAST, PKT_MULTICAST, PKT_OTHERHOST = 0, 1, 2, 3


class ScenarioError(Exception):
    pass


def hash_bit(addr):
    """The multicast filter bit (0..63) of a 6-byte address."""
    crc = zlib.crc32(addr) ^ 0xFFFFFFFF          # reflected CRC-32, no final complement
    rev = int(f"{crc:032b}"[::-1], 2)
    return rev >> 26


def filter_image(addrs):
    mar = [0] * 8
    for a in addrs:
        k = hash_bit(a)
        mar[k // 8] |= 1 << (k % 8)
    return mar


def outside_group():
    """A multicast address whose filter bit differs from the group's."""
    for last in range(2, 256):
        a = bytes.fromhex("01005e0000") + bytes([last])
        if hash_bit(a) != hash_bit(MC_GROUP):
            return a
    raise AssertionError("no such address")


MC_OUTSIDE = outside_group()


def guest_frame(seq, length):
    """The test frame the guest builds, as it must appear on the wire."""
    b = bytearray((seq * 31 + i * 7) & 0xFF for i in range(length))
    b[0:6] = HOST_MAC
    b[6:12] = GUEST_MAC
    b[12:14] = struct.pack(">H", TYPE_TEST)
    b[14:16] = struct.pack(">H", seq)
    if len(b) < 60:
        b += bytes(60 - len(b))  # the driver pads; the card does not
    return bytes(b)


def pkt_type(dst):
    if dst == BROADCAST:
        return PKT_BROADCAST
    if dst[0] & 1:
        return PKT_MULTICAST
    return PKT_HOST if dst == GUEST_MAC else PKT_OTHERHOST


class Frame:
    """A frame the host sends, and what the guest must report for it."""

    def __init__(self, dst, payload, ethertype=TYPE_DATA):
        self.wire = dst + HOST_MAC + struct.pack(">H", ethertype) + payload
        self.dst = dst
        # The card pads short frames to 60 bytes.
        self.received = self.wire + bytes(max(0, 60 - len(self.wire)))

    @property
    def pages(self):
        return (len(self.received) + 4 + 255) // 256

    def report(self):
        return (len(self.received), zlib.crc32(self.received), pkt_type(self.dst))


def nudge(number):
    return Frame(GUEST_MAC, struct.pack(">H", number) + bytes(44), TYPE_NUDGE)


def frame_link(rcvbuf):
    """A connected pair of loopback UDP sockets: ours, and the one QEMU's
    -netdev dgram takes as its descriptor (one frame per datagram)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    qemu_end = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    qemu_end.bind(("127.0.0.1", 0))
    qemu_end.connect(sock.getsockname())
    sock.connect(qemu_end.getsockname())
    # Room for a whole phase, should the script fall behind.
    try:
        sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, rcvbuf)
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    return sock, qemu_end


class QemuGuest:
    """What every scenario's guest has: QEMU's process with the serial
    console as a queue of lines, and its standard error. A subclass starts
    self.proc and the readers."""

    def _read_stderr(self):
        self.stderr = self.proc.stderr.read()

    def expect(self, pattern, seconds=20):
        """Reads console lines up to one matching pattern; returns its match."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise ScenarioError(f"no console line matching {pattern!r} in {seconds} s")
            try:
                line = self.console.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise ScenarioError(f"the guest ended before a line matching {pattern!r}")
            if line.startswith("guest: FAIL"):
                raise ScenarioError(line)
            m = rx.search(line)
            if m:
                return m

    def type(self, text):
        """Types on the guest's serial console."""
        try:
            self.proc.stdin.write(text.encode())
            self.proc.stdin.flush()
        except OSError as e:
            raise ScenarioError(f"typing on the guest's console: {e}") from e

    def wait(self, seconds):
        """Waits for QEMU's end (killing it after seconds); returns its status."""
        try:
            status = self.proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        # The console, the link and stderr are read to their ends (the link
        # reader stops once the socket has stayed empty after the exit), so
        # that no late line or datagram escapes the checks on a slow host.
        for t in self.readers:
            t.join(timeout=30)
        return status


class Guest(QemuGuest):
    """QEMU with the guest kernel, its serial console and the UDP link."""

    def __init__(self, kernel, workdir, timeout, show):
        self.show = show
        self.shown, self.hidden = {}, 0
        self.nudges = 0
        self.sent = []          # every frame sent to the guest, in order
        self.last_line = time.monotonic()
        self.rx_counts = {}     # receive phase -> frames the guest reported in it
        self.rx_phase = None
        self.lines = []
        self.console = queue.Queue()
        self.from_guest = []
        self.pcap = os.path.join(workdir, "ringnic.pcap")
        self.sock, qemu_end = frame_link(1 << 23)
        fd = qemu_end.fileno()
        argv = ["timeout", "--kill-after=5", str(timeout),
                "qemu-system-i386", "-accel", "tcg", "-nodefaults", "-display", "none",
                "-no-reboot", "-m", "32", "-kernel", kernel, "-serial", "stdio",
                "-netdev", f"dgram,id=net0,local.type=fd,local.str={fd}",
                "-object", f"filter-dump,id=dump0,netdev=net0,file={self.pcap}",
                "-device", "ne2k_isa,netdev=net0,iobase=0x300,irq=9,mac=" + ":".join(f"{b:02x}" for b in GUEST_MAC),
                "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, pass_fds=[fd])
        qemu_end.close()
        self.stderr = b""
        self.readers = [threading.Thread(target=f, daemon=True)
                        for f in (self._read_console, self._read_link, self._read_stderr)]
        for t in self.readers:
            t.start()

    def _read_console(self):
        for raw in self.proc.stdout:
            line = raw.decode("latin-1").rstrip("\r\n")
            if line.startswith("phase: rx "):
                self.rx_phase = line[len("phase: "):]
            elif line.startswith("rx: "):
                self.rx_counts[self.rx_phase] = self.rx_counts.get(self.rx_phase, 0) + 1
            self.last_line = time.monotonic()
            self.lines.append(line)
            if self.show:
                self._show(line)
            self.console.put(line)
        self.console.put(None)

    def _show(self, line):
        # "brief" keeps the first few per-frame lines of each stretch between
        # other lines and counts the rest.
        kind = next((k for k in ("tx: ", "rx: ") if line.startswith(k)), None)
        if kind is None:
            if self.hidden:
                print(f"  ... and {self.hidden} more per-frame lines", flush=True)
            self.shown, self.hidden = {}, 0
            print(line, flush=True)
            return
        self.shown[kind] = self.shown.get(kind, 0) + 1
        if self.show == "all" or self.shown[kind] <= 3:
            print(line, flush=True)
        else:
            self.hidden += 1

    def _read_link(self):
        self.sock.settimeout(0.2)
        while True:
            try:
                self.from_guest.append(self.sock.recv(65536))
            except socket.timeout:
                if self.proc.poll() is not None:
                    return
            except OSError:
                return

    def send(self, frame):
        self.sock.send(frame.wire)
        self.sent.append(frame.wire)

    def await_reports(self, phase, expected):
        """Waits until the guest has reported every frame in expected.

        The receive walker takes at most 9 frames a call and acknowledges the
        receive event when it ends, also for frames that landed meanwhile;
        such frames wait in the ring for the next event. When the console is
        quiet with frames unreported, a nudge frame (accepted, and so
        expected too) brings them up."""
        deadline = time.monotonic() + 30
        nudges = 0
        while self.rx_counts.get(phase, 0) < len(expected):
            if self.proc.poll() is not None:
                raise ScenarioError(f"{phase}: the guest ended with frames unreported")
            if time.monotonic() > deadline:
                raise ScenarioError(f"{phase}: {self.rx_counts.get(phase, 0)} of {len(expected)} frames reported")
            time.sleep(0.02)
            if time.monotonic() - self.last_line < NUDGE_AFTER:
                continue
            if nudges == MAX_NUDGES:
                raise ScenarioError(f"{phase}: {self.rx_counts.get(phase, 0)} of {len(expected)} frames "
                                    f"reported after {nudges} nudges")
            nudges += 1
            self.nudges += 1
            f = nudge(self.nudges)
            self.send(f)
            expected.append(f)
            self.last_line = time.monotonic()


def send_phase(guest, phase, frames, promiscuous=False):
    """Sends frames in bursts that fit the receive ring, each once the guest
    has reported all before it, then ends the phase on the guest's console.
    Returns the frames that the card had to accept, in order."""
    guest.expect(rf"^phase: {phase}$")
    expected, pages = [], 0
    for f in frames:
        accepted = promiscuous or f.dst in (GUEST_MAC, BROADCAST, MC_GROUP)
        need = f.pages if accepted else 0
        if pages + need > BURST_PAGES:
            guest.await_reports(phase, expected)
            pages = 0
        guest.send(f)
        if accepted:
            expected.append(f)
            pages += need
    guest.await_reports(phase, expected)
    guest.type("e")
    guest.expect(rf"^done: {phase}$")
    return expected


def data_frames(rng, count, mix):
    out = []
    for i in range(count):
        dst = rng.choices([d for d, _ in mix], [w for _, w in mix])[0]
        length = rng.randint(60, 1514)
        payload = struct.pack(">H", i) + rng.randbytes(length - 16)
        out.append(Frame(dst, payload))
    return out


def parse_pcap(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        raise ScenarioError("the pcap is empty")
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    frames, off = [], 24
    while off + 16 <= len(data):
        _, _, incl, _ = struct.unpack(endian + "IIII", data[off:off + 16])
        off += 16
        frames.append(data[off:off + incl])
        off += incl
    return frames


def check(cond, what, failures):
    if not cond:
        failures.append(what)


def run(args):
    # The run's files go with it, passed or failed; --pcap keeps the capture.
    workdir = tempfile.mkdtemp(prefix="ringnic-hw-")
    try:
        return run_in(args, workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def run_in(args, workdir):
    rng = random.Random(SEED)
    guest = Guest(args.kernel, workdir, args.timeout, args.show)
    failures = []
    sent_rx = {}  # phase name -> frames the guest must report, in order
    try:
        guest.expect(r"^phase: tx done$", 30)

        mix = [(GUEST_MAC, 5), (BROADCAST, 2), (MC_GROUP, 2), (MC_OUTSIDE, 1), (FOREIGN_MAC, 1)]
        frames = data_frames(rng, 200, mix)
        # One short frame: the card pads it to 60 bytes.
        frames.insert(3, Frame(GUEST_MAC, b"short" + bytes(23)))
        sent_rx["rx filter"] = send_phase(guest, "rx filter", frames)

        mix = [(FOREIGN_MAC, 2), (MC_OUTSIDE, 1), (GUEST_MAC, 1), (BROADCAST, 1)]
        sent_rx["rx promiscuous"] = send_phase(guest, "rx promiscuous", data_frames(rng, 40, mix),
                                               promiscuous=True)

        guest.expect(r"^phase: closed$")
        for f in data_frames(rng, 3, [(GUEST_MAC, 1), (BROADCAST, 1)]):
            guest.send(f)   # the chip is stopped: none of these may come up
        guest.type("c")

        mix = [(GUEST_MAC, 1), (BROADCAST, 1)]
        sent_rx["rx reopened"] = send_phase(guest, "rx reopened", data_frames(rng, 6, mix))

        mix = [(GUEST_MAC, 3), (BROADCAST, 1), (MC_GROUP, 1), (FOREIGN_MAC, 1)]
        sent_rx["rx after timeout"] = send_phase(guest, "rx after timeout", data_frames(rng, 30, mix))

        # The guest sends while these come in.
        mix = [(GUEST_MAC, 3), (BROADCAST, 1), (MC_OUTSIDE, 1)]
        sent_rx["rx duplex"] = send_phase(guest, "rx duplex", data_frames(rng, 120, mix))
    except ScenarioError as e:
        failures.append(str(e))

    status = guest.wait(args.timeout)
    guest.sock.close()
    check(status == PASS_STATUS, f"QEMU exit status {status}, want {PASS_STATUS} (the guest's PASS)", failures)
    failures += check_run(guest, sent_rx)
    if failures:
        if not args.show:
            sys.stdout.write("\n".join(guest.lines) + "\n")
        if guest.stderr:
            sys.stdout.write("qemu: " + guest.stderr.decode("latin-1"))
        for f in failures:
            print(f"FAIL: {f}")
        if args.pcap and os.path.exists(guest.pcap):
            shutil.copyfile(guest.pcap, args.pcap)
            print(f"(pcap kept in {args.pcap})")
        return 1
    if args.pcap:
        shutil.copyfile(guest.pcap, args.pcap)
    handed = sum(len(v) for v in sent_rx.values())
    print(f"guest sent {len(guest.from_guest)} frames, all as built; host sent {len(guest.sent)}, "
          f"{handed} accepted and handed up in order ({guest.nudges} nudges); statistics and messages as expected")
    return 0


def check_run(guest, sent_rx):
    failures = []
    lines = guest.lines

    # --- what the guest sent: every frame byte for byte, in order ---------
    tx = []            # (seq, length) of every frame the driver took
    refused = []
    timeout_frames = []
    in_timeout = False
    for line in lines:
        if line == "done: rx reopened":
            in_timeout = True
        elif line.startswith("timeout: recovered"):
            in_timeout = False
        m = re.match(r"^tx: (\d+) (\d+)$", line)
        if m:
            tx.append((int(m[1]), int(m[2])))
            if in_timeout:
                timeout_frames.append(tx[-1])
        m = re.match(r"^tx-refused: (\d+) (\d+)$", line)
        if m:
            refused.append((int(m[1]), int(m[2])))
    check([s for s, _ in tx] == list(range(len(tx))), "frames numbered in order", failures)
    check(len(refused) == 1, f"one frame refused for want of a buffer, got {refused}", failures)
    check(len(timeout_frames) == 2, f"two frames around the timeout, got {timeout_frames}", failures)
    abandoned = timeout_frames[1][0] if len(timeout_frames) == 2 else None
    want_wire = [guest_frame(s, n) for s, n in tx if s != abandoned]
    got = guest.from_guest
    check(len(got) == len(want_wire), f"{len(got)} frames from the guest, want {len(want_wire)}", failures)
    for i, (g, w) in enumerate(zip(got, want_wire)):
        if g != w:
            failures.append(f"frame {i} from the guest differs: {len(g)} bytes, want {len(w)}; "
                            f"first difference at {next((k for k in range(min(len(g), len(w))) if g[k] != w[k]), min(len(g), len(w)))}")
            break
    # Every pair of the transmit phase (all its frames but the first two) went
    # through both buffers: the second loaded while the first was on the wire.
    tx_phase = lines.index("phase: tx done") if "phase: tx done" in lines else 0
    in_tx_phase = sum(1 for line in lines[:tx_phase] if line.startswith("tx: "))
    pairs = [int(m[1]) for m in (re.match(r"^pairs: (\d+) through both buffers$", line) for line in lines) if m]
    check(pairs == [(in_tx_phase - 2) // 2] and pairs[0] > 100, f"pairs through both buffers: {pairs}", failures)
    sizes = {len(w) for w in want_wire}
    check({60, 1514} <= sizes, "60 and 1514-byte frames on the wire", failures)

    # --- what the driver handed up: exactly the accepted frames, in order --
    reports = {}
    current = None
    for line in lines:
        m = re.match(r"^phase: (rx .*)$", line)
        if m:
            current = m[1]
            reports[current] = []
            continue
        if line.startswith("done: "):
            current = None
            continue
        m = re.match(r"^rx: (\d+) ([0-9a-f]{8}) (\d+) (\d+)$", line)
        if m:
            if current is None:
                failures.append(f"frame handed up outside a receive phase: {line}")
                continue
            reports[current].append((int(m[1]), int(m[2], 16), int(m[3])))
            check(m[4] == "1", f"socket buffer pointers after eth_type_trans: {line}", failures)
    for name, frames in sent_rx.items():
        want = [f.report() for f in frames]
        have = reports.get(name, [])
        if have != want:
            first = next((i for i in range(min(len(have), len(want))) if have[i] != want[i]), min(len(have), len(want)))
            failures.append(f"{name}: {len(have)} frames handed up, want {len(want)}; first difference at {first}: "
                            f"{have[first] if first < len(have) else None} vs {want[first] if first < len(want) else None}")

    # --- the multicast filter, in the chip and in the record ---------------
    group = filter_image([MC_GROUP])
    want_filters = [group, [0xFF] * 8, group]
    filters = []
    for line in lines:
        m = re.match(r"^filter: chip ((?:[0-9a-f]{2} ?){8}) record ((?:[0-9a-f]{2} ?){8})$", line)
        if m:
            filters.append(([int(x, 16) for x in m[1].split()], [int(x, 16) for x in m[2].split()]))
    check(filters == [(f, f) for f in want_filters],
          f"multicast filter images {filters}, want {want_filters}", failures)

    # --- statistics ---------------------------------------------------------
    stats = [dict((k, int(v)) for k, v in re.findall(r"(\w+)=(\d+)", line))
             for line in lines if line.startswith("stats: ")]
    check(len(stats) == 2, f"two statistics reports, got {len(stats)}", failures)
    if len(stats) == 2:
        up_to = [["rx filter", "rx promiscuous"], list(sent_rx)]
        tx_before = [t for t in tx if abandoned is None or t[0] < timeout_frames[0][0]]
        for report, phases, tx_frames, lost in zip(stats, up_to, [tx_before, tx], [0, 2]):
            handed = [f for p in phases for f in sent_rx.get(p, [])]
            want = {
                "rx_packets": len(handed),
                "rx_bytes": sum(len(f.received) for f in handed),
                "multicast": sum(1 for f in handed if f.dst[0] & 1),
                "tx_packets": len(tx_frames) - lost,
                "tx_bytes": sum(max(60, n) for _, n in tx_frames),
                "tx_errors": 1 + (1 if lost else 0),
            }
            for k in ("rx_errors", "rx_dropped", "rx_over_errors", "rx_length_errors", "collisions",
                      "rx_frame_errors", "rx_crc_errors", "rx_missed_errors", "tx_aborted_errors"):
                want[k] = 0
            diffs = {k: (report.get(k), v) for k, v in want.items() if report.get(k) != v}
            check(not diffs, f"statistics (got, want): {diffs}", failures)

    # --- the core's messages: exactly the expected ones ---------------------
    printk = [line[len("printk: "):] for line in lines if line.startswith("printk: ")]
    refused_msg = "<7>eth0: No Tx buffers free! tx1=-1 tx2=60 last=-1"
    bad_len_msg = "<6>eth0: invalid multicast address length given."
    timeout_rx = re.compile(r"^<7>eth0: Tx timed out, lost interrupt\? TSR=0x1, ISR=0x2, t=(\d+)\.$")
    check(printk.count(refused_msg) == 1, f"one {refused_msg!r}", failures)
    # Filter set, promiscuous off, reopen and the timeout's re-initialisation
    # each load the list; with IFF_PROMISC the list is not walked.
    check(printk.count(bad_len_msg) == 4, f"{printk.count(bad_len_msg)} times {bad_len_msg!r}, want 4", failures)
    timeouts = [m for m in map(timeout_rx.match, printk) if m]
    check(len(timeouts) == 1 and int(timeouts[0][1]) > 20, f"one transmit timeout message after more than 20 ticks", failures)
    others = [p for p in printk if p not in (refused_msg, bad_len_msg) and not timeout_rx.match(p)]
    check(not others, f"unexpected kernel messages: {others}", failures)

    # --- a transmit completion and a received frame in one interrupt -------
    m = next((re.match(r"^interrupts: (\d+), with PTX and PRX together (\d+)$", line) for line in lines
              if line.startswith("interrupts: ")), None)
    check(m is not None and int(m[2]) > 0, "PTX and PRX handled in one interrupt", failures)

    # --- the ring wrapped, and the pcap saw every frame ---------------------
    m = next((re.match(r"^guest: ring wraps (\d+), board resets (\d+), rdc timeouts (\d+)$", line) for line in lines
              if line.startswith("guest: ring wraps")), None)
    check(m is not None and int(m[1]) > 0, "frames wrapped from the ring's end to its start", failures)
    check(m is not None and int(m[2]) == 1 and int(m[3]) == 0, "one board reset, no remote DMA time-outs", failures)
    try:
        dump = parse_pcap(guest.pcap)
        outgoing = [f for f in dump if f[6:12] == GUEST_MAC]
        check(outgoing == got, f"the pcap holds {len(outgoing)} frames from the guest, the link {len(got)}", failures)
        incoming = [f for f in dump if f[6:12] == HOST_MAC]
        check(incoming == guest.sent, f"the pcap holds {len(incoming)} frames to the guest, the host sent {len(guest.sent)}",
              failures)
    except (OSError, ScenarioError) as e:
        failures.append(f"pcap: {e}")
    return failures


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kernel", required=True, help="the guest kernel (multiboot ELF32)")
    ap.add_argument("--timeout", type=int, default=60, help="seconds before QEMU is killed")
    ap.add_argument("--show", nargs="?", const="all", choices=["all", "brief"],
                    help="print the serial console as it comes (brief: runs of per-frame lines shortened)")
    ap.add_argument("--pcap", help="keep the run's pcap under this name")
    args = ap.parse_args()
    if not os.path.isfile(args.kernel):
        # Building only the module leaves the guest unbuilt; QEMU would just
        # say it cannot open the kernel file.
        print(f"FAIL: the guest kernel {args.kernel} is not built: build the target ringnic_guest "
              "first (cmake --build <build folder> --target ringnic_guest, or the whole build)")
        return 1
    for tool in ("qemu-system-i386", "timeout"):
        if shutil.which(tool) is None:
            print(f"FAIL: {tool} not found (scripts/install-deps installs it)")
            return 1
    t0 = time.monotonic()
    rc = run(args)
    print(f"ringnic hardware scenario: {'passed' if rc == 0 else 'FAILED'} in {time.monotonic() - t0:.1f} s")
    return rc


if __name__ == "__main__":
    sys.exit(main())
