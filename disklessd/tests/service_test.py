"""Registration with the world's own portmapper, detaching, and the end of
the daemon when its file is gone."""
import bootlab

bootlab.enter()

import os  # noqa: E402
import pty  # noqa: E402
import re  # noqa: E402
import select  # noqa: E402
import signal  # noqa: E402
import socket  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402

import rpcwire  # noqa: E402
from rpcwire import u32, text  # noqa: E402


class Service(unittest.TestCase):
    def test_registered_over_udp_and_answers_null(self):
        with bootlab.World() as w:
            d = w.daemon(["-d"])
            listing = w.rpcinfo("-p").stdout
            rows = re.findall(r"^\s*100026\s+(\d+)\s+(\w+)\s+\d+", listing, re.M)
            self.assertEqual(rows, [("1", "udp")], listing)
            null = w.rpcinfo("-u", "127.0.0.1", "100026", "1")
            self.assertEqual(null.returncode, 0, null.stderr)
            self.assertEqual(null.stdout, "program 100026 version 1 ready and waiting\n")
            # Other versions are the RPC library's to refuse.
            self.assertNotEqual(w.rpcinfo("-u", "127.0.0.1", "100026", "2").returncode, 0)
            # With -d the daemon is the process we started: no fork.
            self.assertEqual(w.daemon_pids(), [d.pid])
            self.assertIsNone(d.poll())
            w.stop(d)

    def test_start_replaces_a_stale_registration(self):
        with bootlab.World() as w:
            old = w.daemon(["-d"])
            old.kill()  # no chance to unregister: its registration stays behind
            old.wait()
            self.assertTrue(w.registered())
            new = w.daemon(["-d"], wait=False)

            def settled():
                # Ended (registration refused), or the registered port answers.
                return new.poll() is not None or \
                    w.rpcinfo("-u", "127.0.0.1", "100026", "1").returncode == 0
            bootlab.wait_for(settled, what="the new daemon's registration")
            self.assertIsNone(new.poll(), new.stderr.read() if new.poll() is not None else "")
            self.assertEqual(w.client("whoami", "198.18.0.10")["client_name"], "client1")
            w.stop(new)

    def test_detaches_and_ends_when_the_file_is_gone(self):
        with bootlab.World() as w:
            started = time.monotonic()
            parent = w.run_daemon(["-f", w.params_file])
            self.assertLess(time.monotonic() - started, 3)
            self.assertEqual((parent.returncode, parent.stdout, parent.stderr), (0, "", ""))
            # The command returns only once the daemon is registered.
            self.assertTrue(w.registered(), w.rpcinfo("-p").stdout)
            [pid] = w.daemon_pids()
            for fd in (0, 1, 2):
                self.assertEqual(os.readlink(f"/proc/{pid}/fd/{fd}"), "/")
            self.assertEqual(w.client("whoami", "198.18.0.10")["client_name"], "client1")

            os.unlink(w.params_file)
            self.assertEqual(w.client("getfile", "client1", "root", timeout_ms=bootlab.NO_REPLY_MS),
                             {"status": "RPC_TIMEDOUT"})
            # Its parent has gone, so it is ours (the namespace's first process) to reap.
            _, status = os.waitpid(pid, 0)
            self.assertTrue(os.WIFEXITED(status))
            self.assertEqual(os.WEXITSTATUS(status), 1)

    def test_a_detached_daemon_keeps_no_descriptor_of_its_starter(self):
        with bootlab.World() as w:
            held = os.path.join(w.dir, "held-by-the-starter")
            fd = os.open(held, os.O_CREAT | os.O_RDWR, 0o600)
            os.dup2(fd, 7)
            os.close(fd)
            try:
                parent = w.run_daemon(["-f", w.params_file], pass_fds=(7,))
            finally:
                os.close(7)
            self.assertEqual(parent.returncode, 0, parent.stderr)
            [pid] = w.daemon_pids()
            kept = {n: os.readlink(f"/proc/{pid}/fd/{n}") for n in os.listdir(f"/proc/{pid}/fd")}
            self.assertNotIn(held, kept.values(), kept)
            self.assertEqual([kept[n] for n in ("0", "1", "2")], ["/"] * 3)
            os.kill(pid, signal.SIGTERM)
            os.waitpid(pid, 0)  # its parent has gone: ours to reap

    def test_a_start_whose_serving_process_dies_says_so(self):
        with bootlab.World() as w:
            # The portmapper stopped: the serving process waits for it, and
            # is killed before it could report anything.
            w.rpcbind.send_signal(signal.SIGSTOP)
            p = w.daemon([], wait=False)
            bootlab.wait_for(lambda: portmapper_queue() > 0,
                             what="the daemon's question to the portmapper")
            [child] = [q for q in w.daemon_pids() if q != p.pid]
            os.kill(child, signal.SIGKILL)
            _, err = p.communicate(timeout=bootlab.SLOW)
            w.rpcbind.send_signal(signal.SIGCONT)
            self.assertEqual((p.returncode, err),
                             (1, "rpc.disklessd: the serving process ended before it was "
                                 "registered\n"))

    def test_stop_by_signal_unregisters_and_exits_0(self):
        with bootlab.World() as w:
            for sig in (signal.SIGTERM, signal.SIGINT):
                with self.subTest(signal=sig.name, detached=False):
                    d = w.daemon(["-d"])
                    self.assertEqual(w.client("whoami", "198.18.0.10")["client_name"], "client1")
                    w.stop(d, sig)  # status 0, and no registration left
                    self.assertNotIn("100026", w.rpcinfo("-p").stdout)
                with self.subTest(signal=sig.name, detached=True):
                    self.assertEqual(w.run_daemon(["-f", w.params_file]).returncode, 0)
                    [pid] = w.daemon_pids()
                    os.kill(pid, sig)
                    _, status = os.waitpid(pid, 0)  # ours to reap, as above
                    self.assertEqual((os.WIFEXITED(status), os.WEXITSTATUS(status)), (True, 0))
                    self.assertNotIn("100026", w.rpcinfo("-p").stdout)

    def test_every_stop_signal_is_a_clean_stop_and_a_hang_up_is_ignored(self):
        with bootlab.World() as w:
            for sig in (signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM):
                with self.subTest(signal=sig.name):
                    d = w.daemon(["-d"])
                    w.stop(d, sig)  # status 0, and no registration left
            d = w.daemon(["-d"])
            d.send_signal(signal.SIGHUP)
            self.assertEqual(w.client("whoami", "198.18.0.10")["client_name"], "client1")
            self.assertIsNone(d.poll())
            w.stop(d)

    def test_a_trace_to_a_pipe_without_reader_loses_only_the_trace(self):
        with bootlab.World() as w:
            trace_r, trace_w = os.pipe()
            d = w.daemon(["-d"], stderr=trace_w)
            os.close(trace_w)
            os.close(trace_r)  # the reader has gone
            self.assertEqual(w.client("getfile", "client1", "root")["server_path"],
                             "/export/root/client1")
            self.assertEqual(w.client("whoami", "198.18.0.10")["client_name"], "client1")
            w.stop(d)

    def test_a_stop_leaves_a_second_instances_registration(self):
        with bootlab.World() as w:
            first = w.daemon(["-d"])
            first_port = w.port()
            second = w.daemon(["-d"], wait=False)
            bootlab.wait_for(lambda: w.port() not in (None, first_port),
                             what="the second instance's registration")
            second_port = w.port()
            first.send_signal(signal.SIGTERM)
            _, err = first.communicate(timeout=bootlab.SLOW)
            self.assertEqual((first.returncode, err), (0, ""))
            self.assertEqual(w.port(), second_port)
            self.assertEqual(w.client("whoami", "198.18.0.10")["client_name"], "client1")
            w.stop(second)

    def test_a_lost_file_ends_the_daemon_unregistered(self):
        with bootlab.World() as w:
            d = w.daemon(["-d"])
            os.unlink(w.params_file)
            self.assertEqual(w.client("getfile", "client1", "root", timeout_ms=bootlab.NO_REPLY_MS),
                             {"status": "RPC_TIMEDOUT"})
            self.assertEqual(d.wait(timeout=bootlab.SLOW), 1)
            self.assertFalse(w.registered(), w.rpcinfo("-p").stdout)

    def test_started_in_a_session_that_ends_it_keeps_serving(self):
        with bootlab.World() as w:
            # A terminal of its own, and a shell as its session's leader that
            # starts the daemon and waits; Ctrl-C on the terminal ends it.
            master, slave = pty.openpty()
            shell = subprocess.Popen(
                ["setsid", "--ctty", "sh", "-c", f"'{bootlab.DAEMON}' -f '{w.params_file}'; "
                 "echo started; exec sleep 60"],
                stdin=slave, stdout=slave, stderr=slave, env=w.env)
            os.close(slave)
            said = bytearray()

            def started():
                said.extend(read_available(master))
                return b"started" in said
            bootlab.wait_for(started, what="the start")
            [pid] = w.daemon_pids()
            os.write(master, b"\x03")  # Ctrl-C: SIGINT to the terminal's foreground group
            self.assertEqual(shell.wait(timeout=bootlab.SLOW), -signal.SIGINT)
            os.close(master)  # the terminal hangs up
            time.sleep(1)  # the kernel's SIGHUP to the session comes at once
            self.assertEqual(w.daemon_pids(), [pid])
            self.assertEqual(session_of(pid), pid)  # a session of its own
            self.assertEqual(w.client("whoami", "198.18.0.10")["client_name"], "client1")
            os.kill(pid, signal.SIGTERM)
            _, status = os.waitpid(pid, 0)  # its parent has gone: ours to reap
            self.assertEqual(os.waitstatus_to_exitcode(status), 0)
            self.assertFalse(w.registered())

    def test_a_stop_between_calls_is_taken_at_once(self):
        with bootlab.World() as w:
            d = w.daemon(["-d"])
            caller = rpcwire.Caller(w.port())
            caller.ask(rpcwire.call(1, 1, rpcwire.whoami_arg("198.18.0.10")))
            started = time.monotonic()
            w.stop(d)
            caller.close()
            # Well inside the client's own retry interval: no call had to come in first.
            self.assertLess(time.monotonic() - started, 5)

    def test_a_stop_during_start_up_is_taken_once_serving(self):
        for detached in (False, True):
            with self.subTest(detached=detached), bootlab.World() as w:
                # The portmapper stopped: the daemon's first question to it
                # waits in its queue, and the stop comes while it starts.
                w.rpcbind.send_signal(signal.SIGSTOP)
                p = w.daemon([] if detached else ["-d"], wait=False)
                bootlab.wait_for(lambda: portmapper_queue() > 0,
                                 what="the daemon's question to the portmapper")
                [pid] = [q for q in w.daemon_pids() if q != p.pid] if detached else [p.pid]
                os.kill(pid, signal.SIGTERM)
                w.rpcbind.send_signal(signal.SIGCONT)
                if not detached:
                    w.stopped(p)
                    continue
                # Registered, so the command's status is 0; then the stop.
                self.assertEqual(p.communicate(timeout=bootlab.SLOW), (None, ""))
                self.assertEqual(p.returncode, 0)
                _, status = os.waitpid(pid, 0)  # ours to reap, as above
                self.assertEqual(os.waitstatus_to_exitcode(status), 0)
                self.assertFalse(w.registered(), w.rpcinfo("-p").stdout)

    def test_a_stop_during_a_call_comes_after_its_answer(self):
        with bootlab.World() as w:
            # A trace pipe that is full: the call waits in writing its first
            # trace line until we read it.
            trace_r, trace_w = os.pipe()
            d = w.daemon(["-d"], stderr=trace_w)
            os.set_blocking(trace_w, False)
            try:
                while True:
                    os.write(trace_w, b"x" * 4096)
            except BlockingIOError:
                pass
            os.set_blocking(trace_w, True)
            os.close(trace_w)
            caller = rpcwire.Caller(w.port())
            caller.send(rpcwire.call(0x71, 2, rpcwire.getfile_arg("client1", "root")))
            bootlab.wait_for(lambda: writing_to_stderr(d.pid), what="the call's trace")
            d.send_signal(signal.SIGTERM)
            with os.fdopen(trace_r, "rb") as f:
                trace = f.read()  # up to the daemon's end
            caller.sock.settimeout(bootlab.SLOW)
            reply = rpcwire.Reply(caller.sock.recv(65536))
            caller.close()
            self.assertEqual((reply.xid, reply.accept_stat, reply.body),
                             (0x71, rpcwire.SUCCESS, text("server1") +
                              rpcwire.address("198.18.0.20") + text("/export/root/client1")))
            self.assertTrue(trace.endswith(b"address: 198.18.0.20\n"), trace[-200:])
            w.stopped(d)

    def test_replies_come_from_the_address_the_call_went_to(self):
        with bootlab.World() as w:
            subprocess.run(["ip", "link", "add", "dlsaddr", "type", "veth", "peer", "name",
                            "dlsaddrp"], check=True)
            for a in ("198.18.61.1/24", "198.18.61.2/24"):
                subprocess.run(["ip", "addr", "add", a, "dev", "dlsaddr"], check=True)
            for dev in ("dlsaddr", "dlsaddrp"):
                subprocess.run(["ip", "link", "set", dev, "up"], check=True)
            d = w.daemon(["-d"])
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("198.18.61.1", 0))
            s.settimeout(bootlab.ANSWER_MS / 1000)
            # The second address: routing alone would answer from the first.
            s.sendto(rpcwire.call(0x61, 0), ("198.18.61.2", w.port()))
            raw, sender = s.recvfrom(65536)
            s.close()
            self.assertEqual((rpcwire.Reply(raw).xid, sender), (0x61, ("198.18.61.2", w.port())))
            w.stop(d)
            subprocess.run(["ip", "link", "del", "dlsaddr"], check=True)

    def test_null_calls_do_not_read_the_file(self):
        with bootlab.World() as w:
            d = w.daemon(["-d"])
            os.unlink(w.params_file)
            self.assertEqual(w.client("null"), {"null": "ok"})
            self.assertEqual(w.client("whoami", "198.18.0.10", timeout_ms=bootlab.NO_REPLY_MS),
                             {"status": "RPC_TIMEDOUT"})
            self.assertEqual(d.wait(timeout=bootlab.SLOW), 1)
            self.assertEqual(d.stderr.read(),
                             "disklessd: whoami got question for 198.18.0.10\n"
                             "This is host client1.test.example\n"
                             f"No {w.params_file}\n")


def portmapper_queue():
    """Connections waiting in the listen queue of the portmapper's socket."""
    out = subprocess.run(["ss", "-xlnH", "src", "/run/rpcbind.sock"], capture_output=True,
                         text=True, check=True).stdout.split()
    return int(out[2])


def read_available(fd):
    """What the terminal has to read now, or b"" """
    ready, _, _ = select.select([fd], [], [], 0)
    return os.read(fd, 4096) if ready else b""


def session_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    return int(stat[stat.rindex(")") + 2:].split()[3])


def writing_to_stderr(pid):
    """One of the process's threads waits in a write(2) to its descriptor 2."""
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/syscall") as f:
                fields = f.read().split()
        except OSError:
            continue
        if fields[:2] == ["1", "0x2"]:
            return True
    return False


class Broadcast(unittest.TestCase):
    """A diskless client that knows no server broadcasts WHOAMI to the
    portmapper's remote-call procedure (program 100000 version 2 procedure
    5, CALLIT); the portmapper forwards it to the daemon and relays the
    answer with the daemon's port."""

    CALLIT = 5

    def broadcast_whoami(self, w, wait):
        # An interface with a broadcast address: broadcasts to it are also
        # delivered to this host's own sockets, the portmapper's among them.
        subprocess.run(["ip", "link", "add", "dlsbc", "type", "veth", "peer", "name", "dlsbcp"],
                       check=True)
        subprocess.run(["ip", "addr", "add", "198.18.60.1/24", "brd", "+", "dev", "dlsbc"],
                       check=True)
        for dev in ("dlsbc", "dlsbcp"):
            subprocess.run(["ip", "link", "set", dev, "up"], check=True)
        whoami = rpcwire.whoami_arg("198.18.0.10")
        call = rpcwire.call(0x5eed, self.CALLIT,
                            u32(rpcwire.PROG) + u32(rpcwire.VERS) + u32(1) + text(whoami),
                            prog=100000, vers=2, cred=(rpcwire.AUTH_SYS, rpcwire.sys_cred("diskless")))
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.bind(("198.18.60.1", 0))
        s.settimeout(wait)
        try:
            s.sendto(call, ("198.18.60.255", 111))
            raw, sender = s.recvfrom(65536)
        except socket.timeout:
            return None
        finally:
            s.close()
            subprocess.run(["ip", "link", "del", "dlsbc"], check=True)
        return rpcwire.Reply(raw), sender

    def test_broadcast_whoami_through_the_portmapper(self):
        with bootlab.World(rpcbind_args=["-r"]) as w:
            d = w.daemon(["-d", "-r", "198.18.60.1"])
            got = self.broadcast_whoami(w, bootlab.ANSWER_MS / 1000)
            self.assertIsNotNone(got, "no answer to the broadcast")
            reply, sender = got
            self.assertEqual((reply.xid, reply.reply_stat, reply.accept_stat), (0x5eed, 0, 0))
            answer = (text("client1") + text(bootlab.DOMAIN) + rpcwire.address("198.18.60.1"))
            # CALLIT's result: the daemon's port, then its answer as opaque bytes.
            self.assertEqual(reply.body, u32(w.port()) + text(answer))
            self.assertEqual(w.stop(d).splitlines(), [
                "disklessd: whoami got question for 198.18.0.10",
                "This is host client1.test.example",
                "Returning client1   test.example    198.18.60.1"])

    def test_without_remote_calls_the_portmapper_forwards_nothing(self):
        with bootlab.World() as w:
            d = w.daemon(["-d"])
            self.assertIsNone(self.broadcast_whoami(w, bootlab.NO_REPLY_MS / 1000))
            self.assertEqual(w.stop(d), "")


if __name__ == "__main__":
    unittest.main()
