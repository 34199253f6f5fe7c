#!/usr/bin/env python3
"""postwire against a real news server (Cyrus's nntpd) in a test namespace.

Each article is posted with postwire and read back over NNTP; the stored
body must be exactly what was posted plus the signature, and the header
must carry the generated Path and From or Originator lines.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cyrus_server import POSTER, TIMEOUT, CyrusNews, require_cyrus  # noqa: E402
from full_names import FULL_NAMES, from_comment  # noqa: E402
from hosts import Lab, build_path, require_root  # noqa: E402
from nntp_fixture import connect_in, listen_in  # noqa: E402
from nsswrap import nss_env  # noqa: E402
from tls_fixture import TestCA  # noqa: E402

POSTWIRE = os.path.abspath(build_path("postwire", "postwire"))
GROUP = "local.test"


def split(lines):
    """(header lines, body lines) of a stored article."""
    blank = lines.index(b"")
    return lines[:blank], lines[blank + 1:]


class Relay:
    """Forwards connections to address:port to 127.0.0.1:port inside host,
    keeping every byte that the client sent: what crossed the wire."""

    def __init__(self, host, address, port):
        self.host, self.port = host, port
        self.listener = listen_in(host, address, port)
        self.captured = bytearray()
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = connect_in(self.host, "127.0.0.1", self.port)
            threading.Thread(target=self._connection, args=(client, server), daemon=True).start()

    def _connection(self, client, server):
        with client, server:
            back = threading.Thread(target=self._pump, args=(server, client, False))
            back.start()
            self._pump(client, server, True)
            back.join()

    def _pump(self, source, target, keep):
        try:
            while data := source.recv(65536):
                if keep:
                    with self.lock:
                        self.captured += data
                target.sendall(data)
            target.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.listener.close()


class NewsServerCase(unittest.TestCase):
    """One news server of its own for the class's tests, posting as pat."""
    anonymous = True
    # With TLS the server has a certificate from a test CA, and the client
    # reaches it at `address` (a relay, beside it in the namespace).
    tls = False
    address = "127.0.0.1"

    @classmethod
    def setUpClass(cls):
        # Cleanups run even when the set-up fails half-way.
        cls.tmp = tempfile.mkdtemp(prefix="postwire-cyrus-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.lab = Lab().__enter__()
        cls.addClassCleanup(cls.lab.close)
        cls.host = cls.lab.host("cyrus")
        cls.home = os.path.join(cls.tmp, "home")
        os.makedirs(cls.home)
        tls = None
        if cls.tls:
            ca = TestCA(os.path.join(cls.tmp, "ca"))
            cls.ca_file = ca.file
            tls = ca.issue("news.test")
        cls.news = CyrusNews(cls.host, os.path.join(cls.tmp, "server"), anonymous=cls.anonymous,
                             tls=tls)
        cls.news.start()
        if cls.address != "127.0.0.1":
            cls.host.add_addr("lo", f"{cls.address}/32")
            cls.relays = [Relay(cls.host, cls.address, port) for port in (119, 563)]
            for relay in cls.relays:
                cls.addClassCleanup(relay.close)
        cls.news.create_group(GROUP)
        cls.posted = 0

    def run_postwire(self, article, signature=None, env=None):
        """Runs postwire on article; returns the finished process."""
        sig = os.path.join(self.home, ".signature")
        if signature is None:
            if os.path.exists(sig):
                os.remove(sig)
        else:
            with open(sig, "wb") as f:
                f.write(signature)
        base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "NNTPSERVER": "news.test"}
        if self.tls:
            base["SSL_CERT_FILE"] = self.ca_file
        if "ASAN_OPTIONS" in os.environ:
            base["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"]
            # nss_wrapper hands names it does not know to the C library's own
            # resolver, loaded with a flag that the sanitizers refuse.
            base["NSS_WRAPPER_DISABLE_DEEPBIND"] = "1"
        base.update(env or {})
        run_env = nss_env(os.path.join(self.tmp), base=base,
                          passwd=[f"pat:x:0:0:& Example,Room 4:{self.home}:/bin/sh"],
                          hosts=[f"{self.address} news.test news", "198.18.5.5 client.test client"],
                          hostname="client")
        return subprocess.run(self.host.cmd([POSTWIRE]), input=article, capture_output=True,
                              env=run_env, timeout=TIMEOUT)

    def post(self, article, signature=None, env=None):
        """Posts article; returns the stored article's lines."""
        p = self.run_postwire(article, signature, env)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, b"", b""))
        type(self).posted += 1
        return self.news.article(GROUP, self.posted)


class RealServer(NewsServerCase):
    def test_generated_lines_and_signature(self):
        body = [b"First line.", b".", b".hidden", b"", b"after an empty line", b"  indented"]
        article = (b"\n\nNewsgroups: local.test\nSubject: from postwire\n\n"
                   + b"\n".join(body) + b"\n")
        stored = self.post(article, signature=b"Pat\n.sig line\n")
        header, stored_body = split(stored)
        self.assertIn(b"Subject: from postwire", header)
        self.assertIn(b"From: pat@client.test (Pat Example)", header)
        paths = [h for h in header if h.startswith(b"Path: ")]
        self.assertEqual(len(paths), 1)
        # The server puts its own name in front of ours.
        self.assertTrue(paths[0].endswith(b"client.test!pat"), paths[0])
        self.assertEqual(stored_body, body + [b"-- ", b"Pat", b".sig line"])

    def test_own_from_gets_originator(self):
        article = (b"From: Someone <someone@elsewhere.test>\nNewsgroups: local.test\n"
                   b"Subject: own From\n\nbody\n")
        header, stored_body = split(self.post(article, env={"NAME": "Not Used"}))
        self.assertIn(b"From: Someone <someone@elsewhere.test>", header)
        self.assertIn(b"Originator: pat@client.test", header)
        self.assertFalse([h for h in header if b"Not Used" in h])
        self.assertEqual(stored_body, [b"body"])

    def test_long_lines_crlf_and_last_line_without_line_feed(self):
        long_header = b"X-Long: " + b"h" * 592
        article = (b"Newsgroups: local.test\r\nSubject: long\r\n" + long_header + b"\r\n\r\n"
                   + b"." + b"x" * 599 + b"\r\n" + b"y" * 100000 + b"\n\r\nlast")
        header, stored_body = split(self.post(article, signature=b""))
        self.assertIn(long_header, header)
        self.assertIn(b"From: pat@client.test (Pat Example)", header)
        self.assertEqual(stored_body, [b"." + b"x" * 599, b"y" * 100000, b"", b"last", b"-- "])


    def test_full_names_read_back(self):
        # The server stores the From line as it came: a reader of the stored
        # article sees each name as the user wrote it.
        article = b"Newsgroups: local.test\nSubject: a name\n\nbody\n"
        for what, name, shown in FULL_NAMES:
            with self.subTest(what):
                header, stored_body = split(self.post(article, env={"NAME": name}))
                self.assertEqual(from_comment(b"\r\n".join(header)), shown)
                self.assertEqual(stored_body, [b"body"])


    def test_article_without_an_empty_line(self):
        header, stored_body = split(self.post(b"Newsgroups: local.test\nSubject: no body"))
        self.assertIn(b"Subject: no body", header)
        self.assertIn(b"From: pat@client.test (Pat Example)", header)
        paths = [h for h in header if h.startswith(b"Path: ")]
        self.assertEqual(len(paths), 1)
        self.assertTrue(paths[0].endswith(b"client.test!pat"), paths[0])
        self.assertEqual(stored_body, [])

    def test_tab_after_the_colon(self):
        header, stored_body = split(self.post(b"Newsgroups:\tlocal.test\nSubject:\ttabbed\n\nbody\n"))
        self.assertIn(b"Subject:\ttabbed", header)
        self.assertEqual(stored_body, [b"body"])

    def test_refused_header_lines_store_nothing(self):
        refused = "postwire: line {} of the header part holds {}; the article is not posted.\n"
        cases = [
            ("a bare CR", b"Newsgroups: local.test\nSubject: a\rX-Injected: yes\n\nbody\n", 2,
             "a CR that ends no line"),
            ("a NUL", b"Newsgroups: local.test\nSubject: a\x00b\n\nbody\n", 2, "a NUL byte"),
        ]
        for what, article, line, fault in cases:
            with self.subTest(what):
                p = self.run_postwire(article)
                self.assertEqual((p.returncode, p.stdout, p.stderr.decode()),
                                 (1, b"", refused.format(line, fault)))
                # The next article takes the next number: nothing was stored.
                header, _ = split(self.post(b"Newsgroups: local.test\nSubject: after " + what.encode()
                                            + b"\n\nbody\n"))
                self.assertIn(b"Subject: after " + what.encode(), header)
                self.assertFalse([h for h in header if b"X-Injected" in h])

    def test_nul_in_the_body_is_the_servers_to_judge(self):
        p = self.run_postwire(b"Newsgroups: local.test\nSubject: nul\n\nbo\x00dy\n")
        self.assertEqual((p.returncode, p.stderr), (1, b""))
        self.assertRegex(p.stdout, rb"^Article not accepted by server; not posted\.\n.+")


class LoginFirst(NewsServerCase):
    """A server that lets only a logged-in user post."""
    anonymous = False

    def test_posts_only_after_login(self):
        netrc = os.path.join(self.home, ".netrc")
        article = b"Newsgroups: local.test\nSubject: logged in\n\n.body\n"
        with self.subTest("no login: the server's 480 is the verdict"):
            p = self.run_postwire(article)
            self.assertEqual((p.returncode, p.stdout), (1, b""))
            self.assertRegex(p.stderr, rb"^Remote error: 480 [^\n]*\n$")
        with self.subTest("a wrong password"):
            with open(os.open(netrc, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
                f.write(f"machine news.test login {POSTER} password not-{self.news.passwords[POSTER]}\n")
            p = self.run_postwire(article)
            self.assertEqual((p.returncode, p.stdout), (1, b""))
            self.assertRegex(p.stderr, rb"^postwire: login to the news.test news server failed: 481 [^\n]*\n$")
        with self.subTest("the login from .netrc"):
            with open(os.open(netrc, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
                f.write(f"machine news.test\n  login {POSTER}\n  password {self.news.passwords[POSTER]}\n")
            header, stored_body = split(self.post(article))
            self.assertIn(b"Subject: logged in", header)
            self.assertEqual(stored_body, [b".body"])


@unittest.skipUnless(os.environ.get("POSTWIRE_TLS", "ON") == "ON", "postwire is built without TLS")
class LoginOverTls(NewsServerCase):
    """A server that lets only a logged-in user post, reached over TLS at an
    address that is not this host's loopback: the login goes only inside TLS."""
    anonymous = False
    tls = True
    address = "198.18.7.1"

    def test_posts_over_tls(self):
        netrc = os.path.join(self.home, ".netrc")
        password = self.news.passwords[POSTER]
        with open(os.open(netrc, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(f"machine news.test login {POSTER} password {password}\n")
        body = [b"over TLS", b".", b".hidden", b"", b"x" * 5000]
        for name in ("nntps://news.test", "nntp://news.test"):
            with self.subTest(name):
                article = (b"Newsgroups: local.test\nSubject: " + name.encode() + b"\n\n"
                           + b"\n".join(body) + b"\n")
                header, stored_body = split(self.post(article, env={"NNTPSERVER": name}))
                self.assertIn(b"Subject: " + name.encode(), header)
                self.assertIn(b"From: pat@client.test (Pat Example)", header)
                self.assertEqual(stored_body, body)
        captured = b"".join(bytes(r.captured) for r in self.relays)
        # The STARTTLS session began in clear, and nothing else did.
        self.assertIn(b"CAPABILITIES\r\nSTARTTLS\r\n", captured)
        for secret in (b"AUTHINFO", password.encode(), b"over TLS", b"Subject"):
            self.assertNotIn(secret, captured)
        with self.subTest("a bare name: the login in clear, as always"):
            before = len(self.relays[0].captured)
            article = b"Newsgroups: local.test\nSubject: in clear\n\nbody\n"
            header, stored_body = split(self.post(article))
            self.assertEqual(stored_body, [b"body"])
            self.assertIn(f"AUTHINFO PASS {password}".encode(), bytes(self.relays[0].captured[before:]))


if __name__ == "__main__":
    require_root("postwire's real news server test")
    require_cyrus("postwire's real news server test")
    unittest.main(verbosity=1)
