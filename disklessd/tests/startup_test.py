"""Start-up: the failures with their messages, and where WHOAMI's router
address comes from."""
import bootlab

bootlab.enter()

import os  # noqa: E402
import subprocess  # noqa: E402
import unittest  # noqa: E402

USAGE = "Usage: {} [-d] [-s] [-r router] [-f bootparmsfile]\n"


class Failures(unittest.TestCase):
    def test_failures(self):
        with bootlab.World() as w:
            relative = os.path.relpath(bootlab.DAEMON)
            cases = [
                # (argv0 as typed, arguments, expected stderr)
                (bootlab.DAEMON, ["-x"], USAGE.format(bootlab.DAEMON)),
                (relative, ["-d", "-q"], USAGE.format(relative)),
                (bootlab.DAEMON, ["-d", "-f"], USAGE.format(bootlab.DAEMON)),
                (bootlab.DAEMON, ["-r"], USAGE.format(bootlab.DAEMON)),
                # The short name, and before the file is looked at.
                (bootlab.DAEMON, ["-d", "-r", "nosuchhost", "-f", "/nonexistent/bp"],
                 "rpc.disklessd: No such host nosuchhost\n"),
                (bootlab.DAEMON, ["-d", "-f", "/nonexistent/bp"],
                 "rpc.disklessd: /nonexistent/bp: No such file or directory\n"),
                (bootlab.DAEMON, ["-f", "/nonexistent/bp"],
                 "rpc.disklessd: /nonexistent/bp: No such file or directory\n"),
                # The last -f counts.
                (bootlab.DAEMON, ["-d", "-f", w.params_file, "-f", "/nonexistent/last"],
                 "rpc.disklessd: /nonexistent/last: No such file or directory\n"),
            ]
            for argv0, args, stderr in cases:
                with self.subTest(args=args):
                    r = w.run_daemon(args, argv0=argv0)
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", stderr))
            self.assertFalse(w.registered())

    def test_bad_cache_times(self):
        with bootlab.World() as w:
            for value in ("-1", "x", "5s", "", "31622401", "99999999999999999999"):
                with self.subTest(value=value):
                    r = w.run_daemon(["-d", "-c", value, "-f", w.params_file])
                    self.assertEqual((r.returncode, r.stderr), (1, USAGE.format(bootlab.DAEMON)))
            self.assertFalse(w.registered())

    def test_another_owners_registration_is_named_and_ends_the_start(self):
        with bootlab.World() as w:
            # A user who is not root takes the program over the portmapper's
            # local socket, as rpcb_set does, at UDP port 1025.
            self.assertTrue(register_as("65534", "udp", "127.0.0.1.4.1"))
            said = ("rpc.disklessd: program 100026 version 1 is registered by another owner "
                    "(65534) at udp port 1025\n")
            for args in (["-d"], []):
                with self.subTest(args=args):
                    r = w.run_daemon(args + ["-f", w.params_file])
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", said))
                    bootlab.wait_for(lambda: w.daemon_pids() == [], what="its end")
                    self.assertEqual(w.port(), 1025)  # theirs, left as it was

    def test_default_file(self):
        if os.path.exists("/etc/bootparams"):
            self.skipTest("this machine has an /etc/bootparams")
        with bootlab.World() as w:
            r = w.run_daemon(["-d"])
            self.assertEqual((r.returncode, r.stderr),
                             (1, "rpc.disklessd: /etc/bootparams: No such file or directory\n"))

    def test_no_portmapper(self):
        with bootlab.World() as w:
            w.rpcbind.kill()
            w.rpcbind.wait()
            refused = "unable to register (BOOTPARAMPROG, BOOTPARAMVERS, udp).\n"
            # In the foreground, and detached, where the command waits for the
            # outcome and reports it.
            for args in (["-d"], []):
                with self.subTest(args=args):
                    r = w.run_daemon(args + ["-f", w.params_file])
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", refused))
                    # The serving process has said why; its exit follows.
                    bootlab.wait_for(lambda: w.daemon_pids() == [], what="its end")


class Router(unittest.TestCase):
    def router(self, w, args):
        d = w.daemon(["-d"] + args)
        try:
            return w.client("whoami", "198.18.0.10").get("router_address")
        finally:
            w.stop(d)

    def test_router_address(self):
        with bootlab.World() as w:
            # Only loopback: 127.0.0.1.
            self.assertEqual(self.router(w, []), "127.0.0.1")
            self.assertEqual(self.router(w, ["-r", "1abc"]), "127.0.0.1")
            # An interface that is down does not count; the first that is up does.
            for name, peer, addr in (("dlsdown", "dlsdownp", "198.18.6.1/24"),
                                     ("dlsup", "dlsupp", "198.18.7.1/24"),
                                     ("dlslater", "dlslaterp", "198.18.8.1/24")):
                subprocess.run(["ip", "link", "add", name, "type", "veth", "peer", "name", peer],
                               check=True)
                subprocess.run(["ip", "addr", "add", addr, "dev", name], check=True)
                if name != "dlsdown":
                    subprocess.run(["ip", "link", "set", name, "up"], check=True)
            self.assertEqual(self.router(w, []), "198.18.7.1")
            self.assertEqual(self.router(w, ["-r", "1abc"]), "198.18.7.1")
            self.assertEqual(self.router(w, ["-r", "198.18.9.9"]), "198.18.9.9")
            self.assertEqual(self.router(w, ["-r", "server1"]), "198.18.0.20")
            # The last -r counts; arguments that are not options change nothing.
            self.assertEqual(self.router(w, ["-r", "198.18.9.9", "stray", "-rserver1"]),
                             "198.18.0.20")


def register_as(uid, netid, universal_address):
    """RPCBPROC_SET of program 100026 version 1 by another user, through
    the portmapper's local socket (which names the caller's uid as owner)."""
    import socket
    import struct
    from rpcwire import text, u32
    args = u32(100026) + u32(1) + text(netid) + text(universal_address) + text("")
    message = (u32(0x2a2a) + u32(0) + u32(2) + u32(100000) + u32(3) + u32(1) +
               u32(0) + u32(0) + u32(0) + u32(0) + args)
    r, wr = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            os.setgid(65534)
            os.setuid(int(uid))
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect("/run/rpcbind.sock")
            s.sendall(struct.pack(">I", 0x80000000 | len(message)) + message)
            reply = b""
            while len(reply) < 4 + 28:
                reply += s.recv(4096)
            os.write(wr, reply[-4:])
        finally:
            os._exit(0)
    os.close(wr)
    answer = os.read(r, 4)
    os.close(r)
    os.waitpid(pid, 0)
    return answer == u32(1)


if __name__ == "__main__":
    unittest.main()
