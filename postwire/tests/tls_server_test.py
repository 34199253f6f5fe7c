#!/usr/bin/env python3
"""postwire over TLS against scripted servers (Python's ssl module).

Servers named nntps:// and nntp:// in a test namespace: certificates from a
test CA made here (SSL_CERT_FILE points the client's trust store at it),
every way a certificate or a handshake can fail, STARTTLS refused or
tampered with, and the password kept from the wire. Each case checks what
the session carried and what crossed the wire in clear.
"""
import os
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hosts import Lab, build_path, require_root  # noqa: E402
from nntp_fixture import ScriptedServer, endless, listen_in, pending_connection, run_in, trickle  # noqa: E402
from nsswrap import nss_env  # noqa: E402
from tls_fixture import TestCA, self_signed, server_context  # noqa: E402

POSTWIRE = os.path.abspath(build_path("postwire", "postwire"))
SHORT_TIMEOUT = os.path.abspath(build_path("postwire", "tests", "postwire_short_timeout"))
WITHOUT_TLS = build_path("postwire", "tests", "postwire_without_tls")
# 198.18.7.1 is on the namespace's loopback device, but no loopback address.
FAR = "198.18.7.1"
# Where a server with a small receive window listens.
SMALL_WINDOW = "127.0.0.6"
HOSTS = ["127.0.0.1 news.test", f"{FAR} far.test", "198.18.5.5 client.test client"]
ARTICLE = b"Subject: secret s\n\nsecret body\n"
POSTED = (b"Subject: secret s\r\nPath: client.test!pat\r\nFrom: pat@client.test (Pat Example)\r\n"
          b"\r\nsecret body\r\n.\r\n")
CAPABILITIES = [b"VERSION 2", b"READER", b"STARTTLS", b"POST"]
ASK = b"CAPABILITIES\r\n"


def slow_lines(first, line, every=0.3):
    """A reply that sends first, then line every `every` seconds, never its end."""
    def send(conn, released):
        conn.sendall(first)
        while not released.wait(every):
            conn.sendall(line)
    return send


class TlsPoster(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="postwire-tls-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.lab = Lab().__enter__()
        cls.addClassCleanup(cls.lab.close)
        cls.host = cls.lab.host("tls")
        cls.host.add_addr("lo", f"{FAR}/32")
        cls.listeners = {}
        for address in ("127.0.0.1", FAR):
            for port in (119, 563):
                s = listen_in(cls.host, address, port)
                cls.addClassCleanup(s.close)
                cls.listeners[address, port] = s
        cls.home = os.path.join(cls.tmp, "home")
        os.makedirs(cls.home)
        ca = TestCA(os.path.join(cls.tmp, "ca"))
        cls.ca_file = ca.file
        cls.good = server_context(*ca.issue("news.test"))
        cls.far = server_context(*ca.issue("far.test"))
        cls.by_address = server_context(*ca.issue("news.test", ips=["127.0.0.1"]))
        cls.small_window = server_context(*ca.issue("window.test", ips=[SMALL_WINDOW]))
        cls.other_name = server_context(*ca.issue("other.test"))
        cls.expired = server_context(*ca.issue("news.test", expired=True))
        cls.self_signed = server_context(*self_signed(cls.tmp, "news.test"))
        cls.password = secrets.token_hex(10)   # a test-only value

    def setUp(self):
        path = os.path.join(self.home, ".netrc")
        if os.path.exists(path):
            os.remove(path)

    def set_netrc(self, machine):
        path = os.path.join(self.home, ".netrc")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(f"machine {machine} login pat-test password {self.password}\n")

    def post(self, server_name, script=None, address="127.0.0.1", port=563, program=POSTWIRE,
             article=ARTICLE, listener=None):
        """Runs postwire with NNTPSERVER=server_name against a scripted server
        (script None: none; the listeners must then be left alone) on the
        class's listener at address:port, or on `listener`; returns (status,
        stdout, stderr, server). self.ended is when postwire ended."""
        base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "NNTPSERVER": server_name,
                "SSL_CERT_FILE": self.ca_file, "SSL_CERT_DIR": os.path.join(self.tmp, "no-such-dir")}
        if "ASAN_OPTIONS" in os.environ:
            base["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"]
            base["NSS_WRAPPER_DISABLE_DEEPBIND"] = "1"
        run_env = nss_env(os.path.join(self.tmp), base=base, hosts=HOSTS, hostname="client",
                          passwd=[f"pat:x:0:0:& Example,Room 4:{self.home}:/bin/sh"])
        argv = self.host.cmd([program])
        if script is None:
            p = subprocess.run(argv, input=article, capture_output=True, env=run_env, timeout=30)
            for sock in self.listeners.values():
                self.assertFalse(pending_connection(sock), "postwire connected")
            return p.returncode, p.stdout.decode(), p.stderr.decode(), None
        with ScriptedServer(listener or self.listeners[address, port], **script) as s:
            started = time.monotonic()
            p = subprocess.run(argv, input=article, capture_output=True, env=run_env, timeout=30)
            self.ended = time.monotonic()
            self.elapsed = self.ended - started
        return p.returncode, p.stdout.decode(), p.stderr.decode(), s

    def assert_nothing_in_clear(self, server):
        """Neither the article nor the password crossed the wire in clear."""
        for secret in (b"secret", self.password.encode(), b"AUTHINFO"):
            self.assertNotIn(secret, bytes(server.wire))

    def test_posts(self):
        cases = [
            ("nntps://", "nntps://news.test", {"tls": self.good}, 563,
             ASK + b"POST\r\n" + POSTED + b"QUIT\r\n"),
            ("nntps:// and a port", "nntps://news.test:119", {"tls": self.good}, 119,
             ASK + b"POST\r\n" + POSTED + b"QUIT\r\n"),
            ("nntps:// by address: the certificate names it", "nntps://127.0.0.1",
             {"tls": self.by_address}, 563, ASK + b"POST\r\n" + POSTED + b"QUIT\r\n"),
            ("nntp:// with STARTTLS", "nntp://news.test",
             {"capabilities": CAPABILITIES, "starttls": self.good}, 119,
             ASK + b"STARTTLS\r\n" + ASK + b"POST\r\n" + POSTED + b"QUIT\r\n"),
            # Capability labels in any case, with arguments or without.
            ("nntp:// to a mode-switching server", "nntp://news.test",
             {"capabilities": [b"VERSION 2", b"Mode-Reader", b"starttls"],
              "capabilities_tls": [b"VERSION 2", b"MODE-READER", b"SASL PLAIN"], "starttls": self.good}, 119,
             ASK + b"STARTTLS\r\n" + ASK + b"MODE READER\r\nPOST\r\n" + POSTED + b"QUIT\r\n"),
            # What was listed in clear counts for nothing once TLS is on.
            ("nntp:// where only the list in clear has MODE-READER", "nntp://news.test",
             {"capabilities": [b"MODE-READER", b"STARTTLS"], "capabilities_tls": [b"VERSION 2"],
              "starttls": self.good}, 119,
             ASK + b"STARTTLS\r\n" + ASK + b"POST\r\n" + POSTED + b"QUIT\r\n"),
        ]
        for what, name, script, port, received in cases:
            with self.subTest(what):
                status, out, err, s = self.post(name, script, port=port)
                self.assertEqual((status, out, err), (0, "", ""))
                self.assertEqual(bytes(s.received), received)
                self.assert_nothing_in_clear(s)
                self.assertTrue(s.channel.close_notify, "the session ended without close_notify")

    def test_login_over_tls(self):
        self.set_netrc("far.test")
        auth = {"AUTHINFO USER": b"381 more\r\n", "AUTHINFO PASS": b"281 ok\r\n"}
        login = f"AUTHINFO USER pat-test\r\nAUTHINFO PASS {self.password}\r\n".encode()
        cases = [
            ("nntps://", "nntps://far.test", {"tls": self.far}, 563, ASK),
            ("STARTTLS", "nntp://far.test", {"capabilities": CAPABILITIES, "starttls": self.far}, 119,
             ASK + b"STARTTLS\r\n" + ASK),
        ]
        for what, name, script, port, before in cases:
            with self.subTest(what):
                status, out, err, s = self.post(name, {**script, "auth_replies": auth, "post_reply": [
                    b"480 login first\r\n", b"340 go\r\n"]}, address=FAR, port=port)
                self.assertEqual((status, out, err), (0, "", ""))
                self.assertEqual(bytes(s.received), before + b"POST\r\n" + login + b"POST\r\n" + POSTED
                                 + b"QUIT\r\n")
                self.assert_nothing_in_clear(s)

    def test_no_password_in_clear(self):
        refusal = ("postwire: the far.test news server asks for a login, and the connection is not "
                   "encrypted: the password is not sent in clear. Name the server nntps://far.test "
                   "to log in over TLS.\n")
        self.set_netrc("far.test")
        script = {"post_reply": b"480 login first\r\n", "auth_replies": {"AUTHINFO USER": b"381 more\r\n"}}
        for what, listed in (("STARTTLS not listed", [b"VERSION 2", b"READER"]),
                             ("no CAPABILITIES at all", None)):
            with self.subTest(what):
                status, out, err, s = self.post("nntp://far.test", {**script, "capabilities": listed},
                                                address=FAR, port=119)
                self.assertEqual((status, out, err), (1, "", refusal))
                self.assertEqual(bytes(s.wire), ASK + b"POST\r\nQUIT\r\n")
        with self.subTest("on this host's loopback the login may go in clear"):
            self.set_netrc("news.test")
            status, out, err, s = self.post("nntp://news.test", {
                "post_reply": [b"480 login first\r\n", b"340 go\r\n"],
                "auth_replies": {"AUTHINFO USER": b"281 ok\r\n"}, "capabilities": [b"READER"]}, port=119)
            self.assertEqual((status, out, err), (0, "", ""))
            self.assertEqual(bytes(s.wire), ASK + b"POST\r\nAUTHINFO USER pat-test\r\nPOST\r\n" + POSTED
                             + b"QUIT\r\n")
        with self.subTest("a bare name logs in in clear, as it always has"):
            self.set_netrc("far.test")
            status, out, err, s = self.post("far.test", {
                "post_reply": [b"480 login first\r\n", b"340 go\r\n"],
                "auth_replies": {"AUTHINFO USER": b"281 ok\r\n"}}, address=FAR, port=119)
            self.assertEqual((status, out, err), (0, "", ""))
            self.assertEqual(bytes(s.wire), b"POST\r\nAUTHINFO USER pat-test\r\nPOST\r\n" + POSTED
                             + b"QUIT\r\n")

    def test_failures(self):
        """Each ends the run with status 1 and its message; nothing of the article
        or the login leaves, in clear or at all."""
        self.set_netrc("news.test")
        verify = "postwire: news.test: certificate verify failed: {}\n"
        starttls = {"capabilities": CAPABILITIES, "starttls": self.good}
        cases = [
            ("a certificate for another name", "nntps://news.test", {"tls": self.other_name}, 563,
             POSTWIRE, verify.format("hostname mismatch"), b""),
            ("a certificate that does not name the address", "nntps://127.0.0.1",
             {"tls": self.good}, 563, POSTWIRE,
             "postwire: 127.0.0.1: certificate verify failed: IP address mismatch\n", b""),
            ("an expired certificate", "nntps://news.test", {"tls": self.expired}, 563, POSTWIRE,
             verify.format("certificate has expired"), b""),
            ("a self-signed certificate not in the store", "nntps://news.test",
             {"tls": self.self_signed}, 563, POSTWIRE, verify.format("self-signed certificate"), b""),
            ("a certificate for another name after STARTTLS", "nntp://news.test",
             {**starttls, "starttls": self.other_name}, 119, POSTWIRE,
             verify.format("hostname mismatch"), ASK + b"STARTTLS\r\n"),
            ("a handshake that stalls", "nntps://news.test", {"tls": self.good, "handshake": "stall"},
             563, SHORT_TIMEOUT,
             "postwire: news.test: the TLS handshake did not end within 1 seconds; giving up.\n", b""),
            ("a server that closes in the handshake", "nntps://news.test",
             {"tls": self.good, "handshake": "close"}, 563, POSTWIRE,
             "postwire: news.test: the server closed the connection in the TLS handshake\n", b""),
            ("a server that closes in the handshake after STARTTLS", "nntp://news.test",
             {**starttls, "handshake": "close"}, 119, POSTWIRE,
             "postwire: news.test: the server closed the connection in the TLS handshake\n",
             ASK + b"STARTTLS\r\n"),
            ("STARTTLS answered 580", "nntp://news.test",
             {**starttls, "starttls_reply": b"580 can not initiate TLS\r\n"}, 119, POSTWIRE,
             "postwire: the news.test news server refused STARTTLS: 580 can not initiate TLS\n",
             ASK + b"STARTTLS\r\nQUIT\r\n"),
            ("a server that speaks in clear on the TLS port", "nntps://news.test", {}, 563, POSTWIRE,
             "postwire: news.test: TLS handshake failed: wrong version number\n", b""),
        ]
        with self.subTest("MODE READER answered 502"):
            status, out, err, s = self.post("nntp://news.test", {
                **starttls, "capabilities_tls": [b"MODE-READER"],
                "mode_reader_reply": b"502 not you\r\n"}, port=119)
            self.assertEqual((status, out, err), (
                1, "This machine does not have permission to use the news.test news server.\n", ""))
            self.assertEqual(bytes(s.received), ASK + b"STARTTLS\r\n" + ASK + b"MODE READER\r\nQUIT\r\n")
        for what, name, script, port, program, err, clear in cases:
            with self.subTest(what):
                status, out, got_err, s = self.post(name, script, port=port, program=program)
                self.assertEqual((status, out, got_err), (1, "", err))
                self.assertTrue(s.connected)
                # What the client sent in clear: the commands before TLS, and the handshake.
                self.assertTrue(bytes(s.wire).startswith(clear), bytes(s.wire))
                self.assertNotIn(b"POST", bytes(s.received))
                self.assert_nothing_in_clear(s)
                if program == SHORT_TIMEOUT:
                    # The handshake's wait lasts its second, not less and not for ever.
                    self.assertGreaterEqual(self.elapsed, 1.0)
                    self.assertLess(self.elapsed, 4.0)

    def test_nothing_in_clear_is_trusted_after_starttls(self):
        """A man in the middle answers in clear for the server: whatever came with
        the 382 or after it is never a reply, once TLS is on."""
        injected = (b"101 Capability list:\r\nMODE-READER\r\n.\r\n200 reader\r\n340 go\r\n"
                    b"240 article posted\r\n")
        status, out, err, s = self.post("nntp://news.test", {
            "capabilities": CAPABILITIES, "starttls": self.good,
            "starttls_reply": b"382 Continue with TLS\r\n" + injected,
            "article_reply": b"441 refused\r\n"}, port=119)
        self.assertEqual((status, out, err), (1, "Article not accepted by server; not posted.\nrefused", ""))
        self.assertEqual(bytes(s.received), ASK + b"STARTTLS\r\n" + ASK + b"POST\r\n" + POSTED + b"QUIT\r\n")

    def test_rules_hold_over_tls(self):
        late = "postwire: the news.test news server sent no whole reply line within 1 seconds; giving up.\n"
        too_long = "postwire: the news.test news server sent a reply line longer than 4096 bytes; giving up.\n"
        early = "postwire: the news.test news server replied before the end of the article; giving up.\n"
        cases = [
            ("a trickled greeting", {"greeting": trickle(b"200 ")}, SHORT_TIMEOUT, 1, "", late, b""),
            ("no verdict", {"hold": "article"}, SHORT_TIMEOUT, 1, "", late,
             ASK + b"POST\r\n" + POSTED),
            ("an endless answer to POST", {"post_reply": endless(b"340 ")}, POSTWIRE, 1, "", too_long,
             ASK + b"POST\r\n"),
            ("an early verdict", {"post_reply": b"340 go\r\n240 early\r\n",
                                  "article_reply": b"441 refused\r\n"}, POSTWIRE, 1, "", early,
             ASK + b"POST\r\n" + POSTED[:-3]),
            ("escaped server text", {"post_reply": b"500 \x1b[2J%s what?\r\n"}, POSTWIRE, 1, "",
             "Remote error: 500 \\033[2J%s what?\n", ASK + b"POST\r\nQUIT\r\n"),
            ("the capability list has an end", {"capabilities": [b"READER"] * 1001}, POSTWIRE, 1, "",
             "postwire: the news.test news server listed more than 1000 capabilities; giving up.\n",
             ASK + b"QUIT\r\n"),
            ("the capability list is whole in time, not only its lines",
             {"capabilities": slow_lines(b"101 Capability list:\r\n", b"READER\r\n")}, SHORT_TIMEOUT, 1,
             "", "postwire: the news.test news server sent no whole capability list within 1 seconds;"
             " giving up.\n", ASK),
        ]
        for what, script, program, status, out, err, received in cases:
            with self.subTest(what):
                got = self.post("nntps://news.test", {"tls": self.good, **script}, program=program)
                self.assertEqual(got[:3], (status, out, err))
                self.assertEqual(bytes(got[3].received), received)
                self.assertNotIn(b"secret", bytes(got[3].wire))
        with self.subTest("a long article, dot-stuffed, in whole lines"):
            body = b"".join(b"." * (i % 3) + b"x" * (i * 37 % 5000) + b"\n" for i in range(3000))
            status, out, err, s = self.post("nntps://news.test", {"tls": self.good},
                                            article=b"Subject: s\n\n" + body)
            self.assertEqual((status, out, err), (0, "", ""))
            stuffed = b"".join(b"." + line + b"\r\n" if line.startswith(b".") else line + b"\r\n"
                               for line in body.split(b"\n")[:-1])
            self.assertEqual(bytes(s.received), ASK + b"POST\r\nSubject: s\r\nPath: client.test!pat\r\n"
                             b"From: pat@client.test (Pat Example)\r\n\r\n" + stuffed + b".\r\nQUIT\r\n")

    @staticmethod
    def _small_window_listener():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # A receive window that an 8 MB article fills, with all the client's
        # own buffers.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.bind((SMALL_WINDOW, 563))
        s.listen(1)
        return s

    def test_server_closes_while_the_article_is_sent(self):
        """The server answers POST and the article in one record, reads nothing
        more, and closes its side once postwire waits for room to write: no
        verdict can come, so postwire gives up at once, not after its 60
        seconds without progress."""
        big = b"Subject: s\n\n" + b"a line of the body, eight megabytes of it\n" * 200000
        closed = {}

        def answer_then_close(conn, released):
            conn.sendall(b"340 go\r\n240 article posted\r\n")
            time.sleep(1.0)   # postwire fills the window meanwhile
            closed["at"] = time.monotonic()
            conn.sock.shutdown(socket.SHUT_WR)
            released.wait(60)

        listener = run_in(self.host, self._small_window_listener)
        try:
            status, out, err, s = self.post(f"nntps://{SMALL_WINDOW}", {
                "tls": self.small_window, "post_reply": answer_then_close}, article=big,
                listener=listener)
        finally:
            listener.close()
        self.assertEqual((status, out, err), (
            1, "", f"postwire: the {SMALL_WINDOW} news server closed the connection before the end of"
                   " the article.\n"))
        self.assertEqual(bytes(s.received), ASK + b"POST\r\n")
        self.assertLess(self.ended - closed["at"], 2.0)

    def test_names_refused(self):
        cases = [
            ("a port out of range", "nntps://news.test:65536", POSTWIRE,
             "postwire: the news server nntps://news.test:65536 can't be reached: its port is not a "
             "number from 1 to 65535.\n"),
            ("control characters are shown escaped", "nntps://news\x1b[2J", POSTWIRE,
             "postwire: the news server nntps://news\\033[2J can't be reached: its host is neither a "
             "name nor an address in brackets.\n"),
            ("a build without TLS", "nntps://news.test", WITHOUT_TLS,
             "postwire: this postwire was built without TLS; it can't reach nntps://news.test.\n"),
            ("a build without TLS, nntp://", "nntp://news.test", WITHOUT_TLS,
             "postwire: this postwire was built without TLS; it can't reach nntp://news.test.\n"),
        ]
        for what, name, program, err in cases:
            with self.subTest(what):
                self.assertEqual(self.post(name, program=program)[:3], (1, "", err))
        with self.subTest("a build without TLS posts to a bare name as before"):
            status, out, err, s = self.post("news.test", {}, port=119, program=WITHOUT_TLS)
            self.assertEqual((status, out, err), (0, "", ""))
            self.assertEqual(bytes(s.wire), b"POST\r\n" + POSTED + b"QUIT\r\n")


if __name__ == "__main__":
    require_root("postwire's TLS test")
    if not os.path.exists(WITHOUT_TLS):
        print(f"FAILED: {WITHOUT_TLS} is not built (configure with POSTWIRE_TLS=ON)", file=sys.stderr)
        sys.exit(1)
    unittest.main(verbosity=1)
