#!/usr/bin/env python3
"""postwire run as a user runs it, against a scripted NNTP server.

The server listens on 127.0.0.1:119 inside a namespace made for this test
and records every byte it receives; identities and host names come from
nss_wrapper. Each case checks the exact bytes on the wire, the exact
standard output and error, and the exit status.
"""
import os
import re
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from full_names import FULL_NAMES, from_comment  # noqa: E402
from hosts import Lab, build_path, require_root  # noqa: E402
from nntp_fixture import (ScriptedServer, connect_in, endless, listen_in, pending_connection,  # noqa: E402
                          run_in, trickle)
from nsswrap import nss_env  # noqa: E402

POSTWIRE = os.path.abspath(build_path("postwire", "postwire"))
# The same program with a time-out of 1 second on the server instead of 60.
SHORT_TIMEOUT = os.path.abspath(build_path("postwire", "tests", "postwire_short_timeout"))

HOSTS = [
    "127.0.0.1 news.test news",
    "127.0.0.2 one.test",
    "127.0.0.2 two.test",
    "127.0.0.3 two.test",
    "127.0.0.2 second.test",
    "127.0.0.1 second.test",
    "198.18.5.5 client.test client",
    "127.0.0.5 stuck.test",
    "::1 six.test",
    "fd00:5::2 mixed.test",
    "127.0.0.2 mixed.test",
    "fd00:5::2 second6.test",
    "127.0.0.1 second6.test",
]
PATH_LINE = b"Path: client.test!pat\r\n"
FROM_LINE = b"From: pat@client.test (Pat Example)\r\n"
ORIGINATOR = b"Originator: pat@client.test\r\n"
SENDER = PATH_LINE + FROM_LINE
NOT_CONNECTED = "Couldn't connect to {} news server, try again later.\n"


def wire(article):
    """What the server receives for an accepted POST of article."""
    return b"POST\r\n" + article + b".\r\n" + b"QUIT\r\n"


class Poster(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Cleanups run even when the set-up fails half-way.
        cls.tmp = tempfile.mkdtemp(prefix="postwire-test-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.lab = Lab().__enter__()
        cls.addClassCleanup(cls.lab.close)
        cls.host = cls.lab.host("news")
        cls.sock = listen_in(cls.host, "127.0.0.1", 119)
        cls.addClassCleanup(cls.sock.close)
        cls.home = os.path.join(cls.tmp, "home")
        os.makedirs(cls.home)

    def setUp(self):
        self.set_signature(None)
        self.set_netrc(None)

    def set_netrc(self, text, mode=0o600):
        path = os.path.join(self.home, ".netrc")
        if os.path.lexists(path):
            os.remove(path)
        if text is not None:
            with open(os.open(path, os.O_WRONLY | os.O_CREAT, mode), "w") as f:
                f.write(text)
            os.chmod(path, mode)
        return path

    def set_signature(self, text, folder=None):
        path = os.path.join(folder or self.home, ".signature")
        if text is None:
            if os.path.exists(path):
                os.remove(path)
            return
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text)

    def command(self, args=(), env=None, passwd=None, hostname="client", etc=None, login_uid=None,
                program=POSTWIRE, redirect=None, real_identity=False):
        """The argument vector and environment that run postwire in the test host.

        etc: files laid over /etc. login_uid: the kernel's login user id for
        the run (what getlogin reads). program: the build of postwire to run.
        redirect: shell redirections for postwire itself, such as "2>&-".
        real_identity: the system's own password database and resolver, not
        nss_wrapper's (which keeps its files open on low descriptors).
        """
        passwd = passwd or [f"pat:x:0:0:& Example,Room 4:{self.home}:/bin/sh"]
        base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "NNTPSERVER": "news.test"}
        # Lets the tests run a sanitizer build too (with verify_asan_link_order=0).
        if "ASAN_OPTIONS" in os.environ:
            base["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"]
            # nss_wrapper hands names it does not know to the C library's own
            # resolver, loaded with a flag that the sanitizers refuse.
            base["NSS_WRAPPER_DISABLE_DEEPBIND"] = "1"
        nss = os.path.join(self.tmp, "nss")
        os.makedirs(nss, exist_ok=True)
        run_env = base if real_identity else nss_env(nss, passwd=passwd, hosts=HOSTS, hostname=hostname,
                                                     base=base)
        for key, value in (env or {}).items():
            if value is None:
                run_env.pop(key, None)
            else:
                run_env[key] = value
        argv = [program, *args]
        if redirect is not None:
            argv = ["sh", "-c", f'exec "$@" {redirect}', "sh", *argv]
        if login_uid is not None:
            argv = ["sh", "-c", 'echo "$0" >/proc/self/loginuid && exec "$@"', str(login_uid), *argv]
        if etc is not None:
            upper, work = os.path.join(self.tmp, "etc-up"), os.path.join(self.tmp, "etc-work")
            for d in (upper, work):
                shutil.rmtree(d, ignore_errors=True)
                os.makedirs(d)
            for name, text in etc.items():
                with open(os.path.join(upper, name), "wb") as f:
                    f.write(text)
            # A private mount namespace: the host's /etc is not touched.
            argv = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                    'mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1,workdir=$2" /etc'
                    ' && shift 2 && exec "$@"', "sh", upper, work, *argv]
        return self.host.cmd(argv), run_env

    def post(self, article=b"", server=None, **how):
        """Runs postwire; returns (status, stdout, stderr, bytes the server got).

        server: the ScriptedServer's script, or False to run without one (and
        check that postwire did not even connect). The rest: as for command.
        """
        argv, run_env = self.command(**how)

        def run():
            started = time.monotonic()
            try:
                return subprocess.run(argv, input=article, capture_output=True, env=run_env,
                                      cwd=self.tmp, timeout=30)
            finally:
                self.elapsed = time.monotonic() - started

        if server is False:
            p = run()
            self.assertFalse(pending_connection(self.sock), "postwire connected")
            return p.returncode, p.stdout.decode(), p.stderr.decode(), None
        with ScriptedServer(self.sock, **(server or {})) as s:
            p = run()
        return p.returncode, p.stdout.decode(), p.stderr.decode(), bytes(s.received)

    def post_measured(self, args):
        """Posts the article file in args; (status, stdout, stderr, bytes the server
        got, postwire's peak resident memory in kB)."""
        argv, run_env = self.command(args=args)
        started = threading.Event()
        peak = {}

        def measure():
            # postwire waits for the verdict: all of the article has gone
            # through it. "ip netns exec" has become postwire, with a memory
            # of its own since then.
            started.wait(10)
            with open(f"/proc/{peak['pid']}/status") as f:
                peak["kb"] = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))

        with ScriptedServer(self.sock, before_verdict=measure) as s:
            p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=run_env, cwd=self.tmp)
            peak["pid"] = p.pid
            started.set()
            out, err = p.communicate(timeout=30)
        return p.returncode, out, err, bytes(s.received), peak.get("kb")

    def check(self, result, status=0, out="", err="", received=None):
        got_status, got_out, got_err, got_received = result
        self.assertEqual(got_received, received)
        self.assertEqual(got_out, out)
        self.assertEqual(got_err, err)
        self.assertEqual(got_status, status)

    def test_header_part(self):
        dropped = "postwire: line {} of the header part is not a header line and is not sent: {}\n"
        cases = [
            ("generated lines go before the separator",
             b"Subject: hi\nNewsgroups: local.test\n\nbody\n",
             b"Subject: hi\r\nNewsgroups: local.test\r\n" + SENDER + b"\r\nbody\r\n", ""),
            ("leading empty lines are not sent, and not named",
             b"\n\n\nSubject: hi\n\nbody\n\n\n",
             b"Subject: hi\r\n" + SENDER + b"\r\nbody\r\n\r\n\r\n", ""),
            ("text before any header is dropped, and named",
             b"hello there\n\nSubject: hi\nnot a header\n\nbody\n",
             b"Subject: hi\r\n" + SENDER + b"\r\nbody\r\n",
             dropped.format(1, "hello there") + dropped.format(4, "not a header")),
            ("text and no header at all sends nothing",
             b"just text\n\nmore text\n", b"",
             dropped.format(1, "just text") + dropped.format(3, "more text")),
            ("from: in small letters counts as From",
             b"from: someone@x.test (S)\nSubject: hi\n\nb\n",
             b"from: someone@x.test (S)\r\nSubject: hi\r\n" + PATH_LINE + ORIGINATOR + b"\r\nb\r\n", ""),
            ("From:someone counts but is dropped",
             b"From:someone\nSubject: hi\n\nb\n",
             b"Subject: hi\r\n" + PATH_LINE + ORIGINATOR + b"\r\nb\r\n", dropped.format(1, "From:someone")),
            ("From and Path present: only Originator",
             b"Path: up!them\nFrom: them@x.test\nSubject: s\n\nb\n",
             b"Path: up!them\r\nFrom: them@x.test\r\nSubject: s\r\n" + ORIGINATOR + b"\r\nb\r\n", ""),
            ("a continuation line first is a header",
             b" folded\n\nb\n", b" folded\r\n" + SENDER + b"\r\nb\r\n", ""),
            ("a tab continuation among headers",
             b"Subject: s\n\tmore\n\nb\n", b"Subject: s\r\n\tmore\r\n" + SENDER + b"\r\nb\r\n", ""),
            ("a tab after the colon is a header line",
             b"Newsgroups:\tlocal.test\r\nSubject:\ts\n\nb\n",
             b"Newsgroups:\tlocal.test\r\nSubject:\ts\r\n" + SENDER + b"\r\nb\r\n", ""),
            ("dot lines: dropped in the header, stuffed in the body",
             b".hidden: x\nSubject: s\n.\n\n.\n.hidden\n..\nplain.\n",
             b"Subject: s\r\n" + SENDER + b"\r\n..\r\n..hidden\r\n...\r\nplain.\r\n",
             dropped.format(1, ".hidden: x") + dropped.format(3, ".")),
            ("a last line without a line feed",
             b"Subject: s\n\nfirst\nlast", b"Subject: s\r\n" + SENDER + b"\r\nfirst\r\nlast\r\n", ""),
            ("input ending in the header part still gets its Path and From",
             b"Subject: s\nNewsgroups: g\n", b"Subject: s\r\nNewsgroups: g\r\n" + SENDER + b"\r\n", ""),
            ("... and the Originator, with a From of its own, and no line feed at the end",
             b"From: them@x.test\r\nSubject: s", b"From: them@x.test\r\nSubject: s\r\n" + PATH_LINE
             + ORIGINATOR + b"\r\n", ""),
            ("names that only begin like From or Path, a colon without a blank",
             b"From-Agent: a\nPath-Info: b\nX-Note:tight\nSubject: s\n\nb\n",
             b"From-Agent: a\r\nPath-Info: b\r\nSubject: s\r\n" + SENDER + b"\r\nb\r\n",
             dropped.format(3, "X-Note:tight")),
            ("a dropped line is named by its first 80 characters, shown safely",
             b"Subject: s\n\x1b[2J\x7fJ\xc3\xbcrgen \xff" + b"x" * 100 + b"\r\n\nb\n",
             b"Subject: s\r\n" + SENDER + b"\r\nb\r\n",
             dropped.format(2, "\\033[2J\\177J\u00fcrgen \\377" + "x" * 67)),
            ("empty input", b"", b"", ""),
        ]
        for what, article, sent, err in cases:
            with self.subTest(what):
                self.check(self.post(article), err=err, received=wire(sent))

    def test_header_lines_that_are_refused(self):
        # A CR inside a header-part line would let a reader take what follows
        # it for a header field of its own; a NUL cuts the line for many.
        # Either ends the run before the end line: nothing is posted.
        refused = "postwire: line {} of the header part holds {}; the article is not posted.\n"
        bare_cr = "a CR that ends no line"
        nul = "a NUL byte"
        cases = [
            ("a bare CR in a header line", b"Subject: a\rX-Injected: yes\nNewsgroups: g\n\nb\n", 1, bare_cr),
            ("a CR LF and then a bare CR", b"Newsgroups: g\r\nSubject: a\r\rX: y\r\n\r\nb\r\n", 2, bare_cr),
            ("a bare CR in a line that would be dropped", b"\n\nSubject: s\njunk\rX: y\n\nb\n", 4, bare_cr),
            ("a CR that ends the input", b"Subject: s\nNewsgroups: g\r", 2, bare_cr),
            ("a NUL in a header line", b"Subject: s\nNewsgroups: g\nX-Note: a\x00b\n\nb\n", 3, nul),
            ("a NUL that begins a line", b"Subject: s\n\x00\n\nb\n", 2, nul),
        ]
        for what, article, line, fault in cases:
            with self.subTest(what):
                self.check(self.post(article), status=1, err=refused.format(line, fault),
                           received=b"POST\r\n")
        with self.subTest("in the body both go to the server, which judges"):
            self.check(self.post(b"Subject: s\n\na\rb\nc\x00d\n"),
                       received=wire(b"Subject: s\r\n" + SENDER + b"\r\na\rb\r\nc\x00d\r\n"))

    def test_lines_whole(self):
        dot600 = b"." + b"a" * 599
        dot100k = b"." + b"b" * 99999
        header600 = (b"References: " + b"<r@x.test> " * 60)[:588] + b"<end@x.test>"
        self.assertEqual(len(header600), 600)
        cases = [
            ("a 600-character body line", b"Subject: s\n\n" + dot600 + b"\n",
             b"Subject: s\r\n" + SENDER + b"\r\n." + dot600 + b"\r\n"),
            ("a 100 000-character body line", b"Subject: s\n\n" + dot100k + b"\nend\n",
             b"Subject: s\r\n" + SENDER + b"\r\n." + dot100k + b"\r\nend\r\n"),
            ("a 600-character header line", b"Subject: s\n" + header600 + b"\n\n.\n",
             b"Subject: s\r\n" + header600 + b"\r\n" + SENDER + b"\r\n..\r\n"),
            ("a CRLF article", b"\r\nSubject: s\r\nFrom: them@x.test\r\n\r\n.dot\r\n\r\nlast\r\n",
             b"Subject: s\r\nFrom: them@x.test\r\n" + PATH_LINE + ORIGINATOR
             + b"\r\n..dot\r\n\r\nlast\r\n"),
        ]
        for what, article, sent in cases:
            with self.subTest(what):
                self.check(self.post(article), received=wire(sent))
        with self.subTest("a 10 MB line streams in bounded memory"):
            path = os.path.join(self.tmp, "ten-megabytes")
            line = b"." + b"m" * (10 * 1000 * 1000)
            with open(path, "wb") as f:
                f.write(b"Subject: s\n\n" + line + b"\n")
            status, out, err, received, peak_kb = self.post_measured([path])
            self.assertEqual((status, out, err), (0, b"", b""))
            self.assertEqual(received, wire(b"Subject: s\r\n" + SENDER + b"\r\n." + line + b"\r\n"))
            # The sanitizers' own bookkeeping is no measure of postwire's buffers.
            if "ASAN_OPTIONS" not in os.environ:
                self.assertLess(peak_kb, 8 * 1024, "postwire held the line in memory")

    def test_signature(self):
        article = b"Subject: s\n\nbody\n"
        posted = b"Subject: s\r\n" + SENDER + b"\r\nbody\r\n"
        warning = ("Warning: .signature files should be no longer than 4 lines.\n"
                   "(Only 4 lines of your .signature were posted.)\n")
        deep = os.path.join(self.home, "d" * 100, "e" * 100, "f" * 100)
        cases = [
            ("four lines, no warning", b"one\ntwo\nthree\nfour\n", {}, None,
             b"-- \r\none\r\ntwo\r\nthree\r\nfour\r\n", ""),
            ("a fifth, empty line warns", b"one\ntwo\nthree\nfour\n\nsix\n", {}, None,
             b"-- \r\none\r\ntwo\r\nthree\r\nfour\r\n", warning),
            ("an empty file sends the separator alone", b"", {}, None, b"-- \r\n", ""),
            ("a dot line is stuffed", b".\n.x\n", {}, None, b"-- \r\n..\r\n..x\r\n", ""),
            ("CR LF lines; a CR not before a line feed stays", b"one\r\n.two\r\nthree\rfour\n", {}, None,
             b"-- \r\none\r\n..two\r\nthree\rfour\r\n", ""),
            ("a 300-byte line is two lines", b"s" * 300 + b"\nend", {}, None,
             b"-- \r\n" + b"s" * 255 + b"\r\n" + b"s" * 45 + b"\r\nend\r\n", ""),
            ("DOTDIR with ~", b"from news\n", {"DOTDIR": "~/news"},
             os.path.join(self.home, "news"), b"-- \r\nfrom news\r\n", ""),
            ("DOTDIR elsewhere", b"elsewhere\n", {"DOTDIR": os.path.join(self.tmp, "dots")},
             os.path.join(self.tmp, "dots"), b"-- \r\nelsewhere\r\n", ""),
            ("DOTDIR longer than 256 bytes", b"deep\n", {"DOTDIR": deep}, deep, b"-- \r\ndeep\r\n", ""),
            ("DOTDIR without a signature", None, {"DOTDIR": "~/none"}, None, b"", ""),
        ]
        for what, text, env, folder, sent, err in cases:
            with self.subTest(what):
                self.set_signature(None)
                self.set_signature(text, folder)
                self.check(self.post(article, env=env), err=err, received=wire(posted + sent))
                self.set_signature(None, folder)
        with self.subTest("input ending in the header part: the signature begins the body"):
            self.set_signature(b"sig\n")
            self.check(self.post(b"Subject: s\n"),
                       received=wire(b"Subject: s\r\n" + SENDER + b"\r\n-- \r\nsig\r\n"))

    def test_sender_lines(self):
        article = b"Subject: s\n\nb\n"
        cases = [
            ("the full name from NAME", {"NAME": "Dr. & Co, Ltd"}, "client", None,
             PATH_LINE + b"From: pat@client.test (Dr. Pat Co, Ltd)\r\n"),
            ("a host name that does not resolve", {}, "lonely", None,
             b"Path: lonely!pat\r\nFrom: pat@lonely (Pat Example)\r\n"),
            ("an empty comment field", {}, "client", ["pat:x:0:0::/nonexistent:/bin/sh"],
             PATH_LINE + b"From: pat@client.test ()\r\n"),
        ]
        for what, env, hostname, passwd, sender in cases:
            with self.subTest(what):
                self.check(self.post(article, env=env, hostname=hostname, passwd=passwd),
                           received=wire(b"Subject: s\r\n" + sender + b"\r\nb\r\n"))

    def test_full_names(self):
        # Every full name gives a From line that a reader parses without a
        # defect and shows as the name the user wrote.
        article = b"Subject: s\n\nb\n"
        for what, name, shown in FULL_NAMES:
            with self.subTest(what):
                status, out, err, sent = self.post(article, env={"NAME": name})
                self.assertEqual((status, out, err), (0, "", ""))
                head = b"POST\r\nSubject: s\r\n" + PATH_LINE + b"From: pat@client.test ("
                self.assertTrue(sent.startswith(head), sent)
                header, body = sent[len(b"POST\r\n"):].split(b"\r\n\r\n", 1)
                self.assertEqual(body, b"b\r\n.\r\nQUIT\r\n")
                self.assertEqual(from_comment(header), shown)

    def test_greetings(self):
        article = b"Subject: s\n\nb\n"
        posted = wire(b"Subject: s\r\n" + SENDER + b"\r\nb\r\n")
        cases = [
            ("200 alone", b"200\r\n", 0, "", posted),
            ("201", b"201 no posting\r\n", 1,
             "NOTE: This machine does not have permission to post articles.\n"
             "      Please don't waste your time trying.\n\n", b"QUIT\r\n"),
            ("502", b"502 go away\r\n", 1,
             "This machine does not have permission to use the news.test news server.\n", b"QUIT\r\n"),
            ("another code", b"400 %s%n busy\r\n", 1,
             "Unexpected response code from news.test news server: 400\n", b"QUIT\r\n"),
            ("no number", b"hello %s\r\n", 1,
             "Unexpected response code from news.test news server: 0\n", b"QUIT\r\n"),
            ("more than 255 characters", b"200 " + b"x" * 400 + b"\r\n", 0, "", posted),
            ("more than 255 characters, refusing", b"502 " + b"x" * 400 + b"\r\n", 1,
             "This machine does not have permission to use the news.test news server.\n", b"QUIT\r\n"),
        ]
        for what, greeting, status, out, sent in cases:
            with self.subTest(what):
                self.check(self.post(article, server={"greeting": greeting}),
                           status=status, out=out, received=sent)
        with self.subTest("no greeting at all"):
            self.check(self.post(article, server={"greeting": None}), status=1,
                       out=NOT_CONNECTED.format("news.test"), received=b"")

    def test_replies(self):
        article = b"Subject: s\n\nb\n"
        posted = wire(b"Subject: s\r\n" + SENDER + b"\r\nb\r\n")
        refused = "Article not accepted by server; not posted.\n"
        long_go_ahead = b"340 " + b"g" * 600 + b"\r\n"
        long_refusal = b"500 " + b"r" * 600 + b"\r\n"
        cases = [
            ("POST refused with 440", {"post_reply": b"440 posting not allowed\r\n"}, 1, "",
             "Sorry, you can't post from this machine.\n", b"POST\r\nQUIT\r\n"),
            ("POST refused otherwise", {"post_reply": b"500 %s%n%x what?\r\n"}, 1, "",
             "Remote error: 500 %s%n%x what?\n", b"POST\r\nQUIT\r\n"),
            ("POST answered by a hang-up", {"post_reply": None}, 1, "", "Remote error: \n",
             b"POST\r\n"),
            # The rest of an over-long POST reply is not taken for the article's verdict.
            ("a go-ahead longer than the reply buffer", {"post_reply": long_go_ahead}, 0, "", "",
             posted),
            ("a refusal longer than the reply buffer", {"post_reply": long_refusal}, 1, "",
             "Remote error: " + long_refusal[:511].decode() + "\n", b"POST\r\nQUIT\r\n"),
            ("240", {}, 0, "", "", posted),
            ("240 alone", {"article_reply": b"240\r\n"}, 0, "", "", posted),
            ("another 2xx", {"article_reply": b"299 fine\r\n"}, 0, "", "", posted),
            ("441 with backslashes", {"article_reply": b"441 bad\\header %s\\\r\n"}, 1,
             refused + "bad\nheader %s\n", "", posted),
            ("441 alone", {"article_reply": b"441\r\n"}, 1, refused, "", posted),
            ("another code", {"article_reply": b"500 %n oops\r\n"}, 1, "",
             "Remote error: 500 %n oops\n", posted),
            ("article answered by a hang-up", {"article_reply": None}, 1, "", "Remote error: \n",
             posted[:-len(b"QUIT\r\n")]),
        ]
        for what, script, status, out, err, sent in cases:
            with self.subTest(what):
                self.check(self.post(article, server=script), status=status, out=out, err=err,
                           received=sent)
        with self.subTest("hang-up in the middle of a long article"):
            big = b"Subject: s\n\n" + b"line of the body\n" * 200000
            status, out, err, _ = self.post(big, server={"hang_up_after_post": True})
            self.assertEqual((status, out), (1, ""))
            # A reset tells the write; a close whose FIN comes before the
            # reset ends the wait for room.
            self.assertRegex(err, r"^postwire: (sending to the news.test news server: "
                                  r"(Broken pipe|Connection reset by peer)|the news.test news server "
                                  r"closed the connection before the end of the article\.)\n$")

    def test_login(self):
        password = secrets.token_hex(8)   # a test-only value
        login = "pat-test"
        netrc = f"machine news.test login {login} password {password}\n"
        article = b"Subject: s\n\nb\n"
        posted = wire(b"Subject: s\r\n" + SENDER + b"\r\nb\r\n")
        required = b"480 login first\r\n"
        user = f"AUTHINFO USER {login}\r\n".encode()
        pass_ = f"AUTHINFO PASS {password}\r\n".encode()
        asked = {"post_reply": [required, b"340 go\r\n"]}
        failed = "postwire: login to the news.test news server failed: {}\n"
        cases = [
            ("user and password", netrc, {"AUTHINFO USER": b"381 more\r\n", "AUTHINFO PASS": b"281 ok\r\n"},
             0, "", b"POST\r\n" + user + pass_ + posted),
            ("the user alone is enough", netrc, {"AUTHINFO USER": b"281 ok\r\n"}, 0, "",
             b"POST\r\n" + user + posted),
            ("the default entry", f"machine other.test login x password y\ndefault login {login} password {password}\n",
             {"AUTHINFO USER": b"381 more\r\n", "AUTHINFO PASS": b"281 ok\r\n"}, 0, "",
             b"POST\r\n" + user + pass_ + posted),
            ("481 to the password", netrc, {"AUTHINFO USER": b"381 more\r\n", "AUTHINFO PASS": b"481 no %s\r\n"},
             1, failed.format("481 no %s"), b"POST\r\n" + user + pass_ + b"QUIT\r\n"),
            ("482 to the user", netrc, {"AUTHINFO USER": b"482 out of sequence\r\n"}, 1,
             failed.format("482 out of sequence"), b"POST\r\n" + user + b"QUIT\r\n"),
            ("502 to the password", netrc, {"AUTHINFO USER": b"381 more\r\n", "AUTHINFO PASS": b"502 never\r\n"},
             1, failed.format("502 never"), b"POST\r\n" + user + pass_ + b"QUIT\r\n"),
            ("another code", netrc, {"AUTHINFO USER": b"500 what?\r\n"}, 1, failed.format("500 what?"),
             b"POST\r\n" + user + b"QUIT\r\n"),
            ("a hang-up instead", netrc, {}, 1, failed.format(""), b"POST\r\n" + user),
            ("no login for this server", "machine other.test login x password y\n", {}, 1,
             "Remote error: 480 login first\n", b"POST\r\nQUIT\r\n"),
            ("no .netrc", None, {}, 1, "Remote error: 480 login first\n", b"POST\r\nQUIT\r\n"),
        ]
        for what, text, auth, status, err, sent in cases:
            with self.subTest(what):
                self.set_netrc(text)
                self.check(self.post(article, server={**asked, "auth_replies": auth}), status=status,
                           err=err, received=sent)
        with self.subTest("still 480 after the login"):
            self.set_netrc(netrc)
            self.check(self.post(article, server={"post_reply": required, "auth_replies": {
                "AUTHINFO USER": b"281 ok\r\n"}}), status=1, err="Remote error: 480 login first\n",
                received=b"POST\r\n" + user + b"POST\r\nQUIT\r\n")
        for what, mode in (("a .netrc others may read", 0o604), ("a .netrc the group may read", 0o640)):
            with self.subTest(what):
                path = self.set_netrc(netrc, mode)
                self.check(self.post(article, server=asked), status=1,
                           err=f"postwire: {path} may be read by others than its owner; no login is taken"
                               " from it.\nRemote error: 480 login first\n",
                           received=b"POST\r\nQUIT\r\n")

    def test_hangs_end_in_time(self):
        article = b"Subject: s\n\nb\n"
        posted = wire(b"Subject: s\r\n" + SENDER + b"\r\nb\r\n")
        silent = "postwire: the news.test news server sent no whole reply line within 1 seconds; giving up.\n"
        cases = [
            ("no greeting", {"greeting": b"", "hold": "greeting"}, article, 1, silent, b""),
            ("a greeting with no line end", {"greeting": b"200 ready", "hold": "greeting"}, article, 1,
             silent, b""),
            ("no answer to POST", {"hold": "post"}, article, 1, silent, b"POST\r\n"),
            ("no verdict on the article", {"hold": "article"}, article, 1, silent,
             posted[:-len(b"QUIT\r\n")]),
            # The verdict is in: a server that does not answer QUIT leaves it.
            ("no answer to QUIT", {"hold": "quit"}, article, 0, silent, posted),
        ]
        for what, script, text, status, err, sent in cases:
            with self.subTest(what):
                self.check(self.post(text, server=script, program=SHORT_TIMEOUT), status=status, err=err,
                           received=sent)
                # The wait lasts its second, not less.
                self.assertGreaterEqual(self.elapsed, 1.0)
                self.assertLess(self.elapsed, 4.0)
        with self.subTest("the shipped build still waits at 6 seconds"):
            argv, run_env = self.command()
            with ScriptedServer(self.sock, greeting=b"", hold="greeting"):
                p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=run_env, cwd=self.tmp)
                try:
                    time.sleep(6)
                    self.assertIsNone(p.poll(), "the shipped build gave up before 6 seconds")
                finally:
                    p.kill()
                    p.communicate()
        with self.subTest("the server stops reading in mid-article"):
            big = b"Subject: s\n\n" + b"a line of the body that the server never reads\n" * 700000
            status, out, err, sent = self.post(big, server={"hold": "reading"}, program=SHORT_TIMEOUT)
            self.assertEqual((status, out, err), (
                1, "", "postwire: the news.test news server took nothing for 1 seconds; giving up.\n"))
            self.assertEqual(sent, b"POST\r\n")   # all the server read
        with self.subTest("a connection that is never taken"):
            # A listener whose queue is full drops the next handshake.
            stuck = run_in(self.host, self._full_listener, "127.0.0.5")
            try:
                filler = connect_in(self.host, "127.0.0.5", 119)
                try:
                    self.check(self.post(article, env={"NNTPSERVER": "stuck.test"}, server=False,
                                         program=SHORT_TIMEOUT),
                               status=1, out=NOT_CONNECTED.format("stuck.test"),
                               err="connection to 127.0.0.5: Connection timed out\ngiving up...\n")
                finally:
                    filler.close()
            finally:
                stuck.close()
        with self.subTest("a signature that is a FIFO"):
            path = os.path.join(self.home, ".signature")
            os.mkfifo(path)
            try:
                self.check(self.post(article, program=SHORT_TIMEOUT),
                           err=f"postwire: {path} is not a regular file; it was not posted as your signature.\n",
                           received=posted)
            finally:
                os.remove(path)

    def test_every_reply_has_an_end(self):
        article = b"Subject: s\n\nb\n"
        sent_article = wire(b"Subject: s\r\n" + SENDER + b"\r\nb\r\n")[:-len(b"QUIT\r\n")]
        late = "postwire: the news.test news server sent no whole reply line within 1 seconds; giving up.\n"
        # A byte now and then keeps the connection busy but never ends the
        # line: the line's deadline ends the wait, not a gap between bytes.
        cases = [
            ("a trickled greeting", {"greeting": trickle(b"200 ")}, b""),
            ("a trickled answer to POST", {"post_reply": trickle(b"340 ")}, b"POST\r\n"),
            ("a trickled verdict", {"article_reply": trickle(b"240 ")}, sent_article),
        ]
        for what, script, sent in cases:
            with self.subTest(what):
                self.check(self.post(article, server=script, program=SHORT_TIMEOUT), status=1, err=late,
                           received=sent)
                self.assertGreaterEqual(self.elapsed, 1.0)
                self.assertLess(self.elapsed, 4.0, "the deadline did not hold")
        with self.subTest("a trickled verdict: QUIT follows the give-up"):
            heard = bytearray()

            def trickle_and_listen(conn, released):
                # Trickles like trickle(), and keeps what comes after the article.
                conn.sendall(b"240 ")
                conn.settimeout(0.25)
                while not released.is_set():
                    try:
                        got = conn.recv(4096)
                    except socket.timeout:
                        conn.sendall(b"x")
                        continue
                    if not got:
                        break
                    heard.extend(got)

            self.check(self.post(article, server={"article_reply": trickle_and_listen},
                                 program=SHORT_TIMEOUT), status=1, err=late, received=sent_article)
            self.assertEqual(bytes(heard), b"QUIT\r\n")
        # The shipped build, with its 60 seconds: the line's length ends it.
        too_long = "postwire: the news.test news server sent a reply line longer than 4096 bytes; giving up.\n"
        netrc = "machine news.test login pat-test password pw\n"
        cases = [
            ("an endless greeting", {"greeting": endless(b"200 ")}, b""),
            ("an endless answer to POST", {"post_reply": endless(b"340 ")}, b"POST\r\n"),
            ("an endless answer to AUTHINFO USER",
             {"post_reply": b"480 login\r\n", "auth_replies": {"AUTHINFO USER": endless(b"381 ")}},
             b"POST\r\nAUTHINFO USER pat-test\r\n"),
            ("an endless verdict", {"article_reply": endless(b"240 ")}, sent_article),
        ]
        self.set_netrc(netrc)
        for what, script, sent in cases:
            with self.subTest(what):
                self.check(self.post(article, server=script), status=1, err=too_long, received=sent)
                self.assertLess(self.elapsed, 20.0)
        with self.subTest("a reply line of 4096 bytes is a reply"):
            self.check(self.post(article, server={"greeting": b"200 " + b"g" * 4090 + b"\r\n"}),
                       received=wire(b"Subject: s\r\n" + SENDER + b"\r\nb\r\n"))

    def test_no_verdict_before_the_article_is_sent(self):
        small = b"Subject: s\n\nb\n"
        big = b"Subject: s\n\n" + b"a line of the body, eight megabytes of it\n" * 200000
        early = re.compile(r"^postwire: (the news.test news server (replied before the end of the article; giving up|"
                           r"closed the connection before the end of the article)\.|sending to the news.test news "
                           r"server: (Broken pipe|Connection reset by peer))\n$")
        for what, article in (("a small article", small), ("an 8 MB article", big)):
            with self.subTest("an early 240, and the server closes: " + what):
                status, out, err, sent = self.post(article, server={
                    "post_reply": b"340 go\r\n240 article posted\r\n", "hang_up_after_post": True})
                self.assertEqual((status, out), (1, ""))
                self.assertRegex(err, early)
        with self.subTest("an early 240 before a real 441"):
            self.check(self.post(small, server={"post_reply": b"340 go\r\n240 early\r\n",
                                                "article_reply": b"441 refused\r\n"}), status=1,
                       err="postwire: the news.test news server replied before the end of the article;"
                           " giving up.\n",
                       received=b"POST\r\nSubject: s\r\n" + SENDER + b"\r\nb\r\n")
        with self.subTest("an early 240, with a signature still to go out: one message"):
            self.set_signature(b"sig\n")
            self.check(self.post(small, server={"post_reply": b"340 go\r\n240 early\r\n",
                                                "article_reply": b"441 refused\r\n"}), status=1,
                       err="postwire: the news.test news server replied before the end of the article;"
                           " giving up.\n",
                       received=b"POST\r\nSubject: s\r\n" + SENDER + b"\r\nb\r\n")

    @staticmethod
    def _small_window_listener(address):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # A receive window that an 8 MB article fills, with all the client's
        # own buffers.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.bind((address, 119))
        s.listen(1)
        return s

    def test_server_closes_while_the_article_is_sent(self):
        # The server answers POST and the article at once, reads nothing
        # more, and closes its side once postwire waits for room to write:
        # no verdict can come, so postwire gives up at once, not after its
        # 60 seconds without progress.
        big = b"Subject: s\n\n" + b"a line of the body, eight megabytes of it\n" * 200000
        closed = {}

        def answer_then_close(conn, released):
            conn.sendall(b"340 go\r\n240 article posted\r\n")
            time.sleep(1.0)   # postwire fills the window meanwhile
            closed["at"] = time.monotonic()
            conn.shutdown(socket.SHUT_WR)
            released.wait(60)

        listener = run_in(self.host, self._small_window_listener, "127.0.0.6")
        try:
            argv, run_env = self.command(env={"NNTPSERVER": "127.0.0.6"})
            with ScriptedServer(listener, post_reply=answer_then_close) as s:
                p = subprocess.run(argv, input=big, capture_output=True, env=run_env, cwd=self.tmp,
                                   timeout=30)
                ended = time.monotonic()
        finally:
            listener.close()
        self.assertEqual((p.returncode, p.stdout, p.stderr.decode()), (
            1, b"", "postwire: the 127.0.0.6 news server closed the connection before the end of the"
                    " article.\n"))
        self.assertEqual(bytes(s.received), b"POST\r\n")
        self.assertLess(ended - closed["at"], 2.0)

    def test_closed_standard_descriptors(self):
        article = b"Subject: s\n\nb\n"
        # The system's own identity: nss_wrapper would keep its files open on
        # the closed descriptor and hide where the socket lands. Each run
        # with a descriptor closed must put on the wire exactly what the same
        # run with it open does.
        dots = os.path.join(self.tmp, "dots-real")
        self.set_signature(b"1\n2\n3\n4\n5\n", dots)
        env = {"DOTDIR": dots, "NNTPSERVER": "127.0.0.1"}
        warning = ("Warning: .signature files should be no longer than 4 lines.\n"
                   "(Only 4 lines of your .signature were posted.)\n")
        refused = "Article not accepted by server; not posted.\n"
        lost = "postwire: writing standard output: {}\n"
        # The last column: standard error of the run with the redirection.
        cases = [
            ("2>&-: the signature warning stays off the wire", "2>&-", {}, 0, "", warning, ""),
            (">&-: the refusal stays off the wire, and its loss is told", ">&-", {"article_reply": b"441 no\r\n"},
             1, refused + "no", warning, warning + lost.format("Bad file descriptor")),
            (">/dev/full: the loss of the refusal is told", ">/dev/full", {"article_reply": b"441 no\r\n"},
             1, refused + "no", warning, warning + lost.format("No space left on device")),
        ]
        for what, redirect, script, status, out, err, redirected_err in cases:
            with self.subTest(what):
                result = self.post(article, server=script, env=env, real_identity=True)
                self.assertEqual(result[:3], (status, out, err))
                self.assertRegex(result[3], rb"^POST\r\nSubject: s\r\nPath: [^\r\n]+\r\nFrom: [^\r\n]+\r\n\r\n"
                                            rb"b\r\n-- \r\n1\r\n2\r\n3\r\n4\r\n\.\r\nQUIT\r\n$")
                closed = self.post(article, server=script, env=env, real_identity=True, redirect=redirect)
                self.assertEqual((closed[0], closed[2], closed[3]), (status, redirected_err, result[3]))
        posted = b"Subject: s\r\n" + SENDER + b"\r\nb\r\n"
        with self.subTest("<&-: refused before any connection"):
            self.check(self.post(article, server=False, redirect="<&-"), status=1,
                       err="postwire: standard input is closed; there is no article to post.\n")
        with self.subTest("<&- with an article file"):
            path = os.path.join(self.tmp, "closed-stdin-article")
            with open(path, "wb") as f:
                f.write(article)
            self.check(self.post(args=[path], redirect="<&-"), received=wire(posted))

    def test_nothing_raw_from_outside(self):
        article = b"Subject: s\n\nb\n"
        # Control characters of a generated header value go out as blanks.
        cases = [
            ("NAME with CR LF, a dot line and a command", {"NAME": "Pat\r\n.\r\nPOST"},
             b"From: pat@client.test (Pat  .  POST)\r\n"),
            ("NAME with an injected header", {"NAME": "Pat\nX-Injected: yes"},
             b"From: pat@client.test (Pat X-Injected: yes)\r\n"),
            ("NAME with an escape sequence and DEL", {"NAME": "Pat\x1b[2J\x7f\tX"},
             b"From: pat@client.test (Pat [2J  X)\r\n"),
        ]
        for what, env, from_line in cases:
            with self.subTest(what):
                self.check(self.post(article, env=env),
                           received=wire(b"Subject: s\r\n" + PATH_LINE + from_line + b"\r\nb\r\n"))
        posted = wire(b"Subject: s\r\n" + SENDER + b"\r\nb\r\n")
        refused = "Article not accepted by server; not posted.\n"
        # The server's own text reaches the terminal with its control
        # characters shown, not obeyed.
        cases = [
            ("a 441 text with an escape sequence", {"article_reply": b"441 bad\x1b]0;owned\x07\\next\x7f\r\n"},
             refused + "bad\\033]0;owned\\007\nnext\\177", "", posted),
            ("a remote error with an escape sequence", {"article_reply": b"500 \x1b[31mred\r\n"},
             "", "Remote error: 500 \\033[31mred\n", posted),
            ("a POST refusal with an escape sequence", {"post_reply": b"500 \x1bc\r\n"},
             "", "Remote error: 500 \\033c\n", b"POST\r\nQUIT\r\n"),
        ]
        for what, script, out, err, sent in cases:
            with self.subTest(what):
                self.check(self.post(article, server=script), status=1, out=out, err=err, received=sent)
        with self.subTest("a login failure with an escape sequence"):
            self.set_netrc("machine news.test login pat-test password pw\n")
            self.check(self.post(article, server={"post_reply": b"480 login\r\n",
                                                  "auth_replies": {"AUTHINFO USER": b"481 \x1b[8m\r\n"}}),
                       status=1, err="postwire: login to the news.test news server failed: 481 \\033[8m\n",
                       received=b"POST\r\nAUTHINFO USER pat-test\r\nQUIT\r\n")

    @staticmethod
    def _full_listener(address):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((address, 119))
        s.listen(0)
        return s

    def test_ipv6(self):
        article = b"Subject: s\n\nb\n"
        posted = wire(b"Subject: s\r\n" + SENDER + b"\r\nb\r\n")
        self.host.add_addr("lo", "fd00:5::2/128")

        def listen6():
            s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s.bind(("::1", 119))
            s.listen(8)
            return s

        six = run_in(self.host, listen6)
        try:
            with self.subTest("a server on IPv6"):
                with ScriptedServer(six) as s:
                    status, out, err, _ = self.post(article, env={"NNTPSERVER": "six.test"}, server=False)
                self.assertEqual((status, out, err), (0, "", ""))
                self.assertEqual(bytes(s.received), posted)
        finally:
            six.close()
        refused = "Connection refused"
        with self.subTest("IPv6 and IPv4 addresses, each tried in the resolver's order"):
            order = self.resolved("mixed.test")
            self.assertEqual(sorted(order), ["127.0.0.2", "fd00:5::2"])
            err = f"connection to {order[0]}: {refused}\ntrying {order[1]}\n" \
                  f"connection to {order[1]}: {refused}\ngiving up...\n"
            self.check(self.post(article, env={"NNTPSERVER": "mixed.test"}, server=False), status=1,
                       out=NOT_CONNECTED.format("mixed.test"), err=err)
        with self.subTest("the IPv4 address answers after the IPv6 one"):
            order = self.resolved("second6.test")
            self.assertEqual(order, ["fd00:5::2", "127.0.0.1"], "the resolver's order")
            self.check(self.post(article, env={"NNTPSERVER": "second6.test"}),
                       err=f"connection to fd00:5::2: {refused}\ntrying 127.0.0.1\n", received=posted)

    def resolved(self, name):
        """The addresses the resolver gives for name, in its order, under the test's hosts."""
        _, run_env = self.command()
        code = ("import socket, sys\n"
                "print(' '.join(a[4][0] for a in socket.getaddrinfo(sys.argv[1], None, type=socket.SOCK_STREAM)))")
        out = subprocess.run(self.host.cmd([sys.executable, "-c", code, name]), env=run_env,
                             capture_output=True, text=True, check=True).stdout
        return out.split()

    def test_connection(self):
        article = b"Subject: s\n\nb\n"
        refused = "Connection refused"
        cases = [
            ("one address refused", "one.test",
             f"connection to 127.0.0.2: {refused}\ngiving up...\n"),
            ("two addresses refused", "two.test",
             f"connection to 127.0.0.2: {refused}\ntrying 127.0.0.3\n"
             f"connection to 127.0.0.3: {refused}\ngiving up...\n"),
            ("a dotted address, no resolver", "127.0.0.4",
             f"connection to 127.0.0.4: {refused}\ngiving up...\n"),
            ("an unknown host", "nowhere.test", "nowhere.test: Unknown host.\n"),
            ("an empty NNTPSERVER is a name", "", ": Unknown host.\n"),
            ("255.255.255.255 goes to the resolver, which takes it as an address",
             "255.255.255.255",
             "connection to 255.255.255.255: Network is unreachable\ngiving up...\n"),
        ]
        for what, name, err in cases:
            with self.subTest(what):
                self.check(self.post(article, env={"NNTPSERVER": name}, server=False), status=1,
                           out=NOT_CONNECTED.format(name), err=err)
        with self.subTest("the second address answers"):
            self.check(self.post(article, env={"NNTPSERVER": "second.test"}),
                       err=f"connection to 127.0.0.2: {refused}\ntrying 127.0.0.1\n",
                       received=wire(b"Subject: s\r\n" + SENDER + b"\r\nb\r\n"))
        with self.subTest("a dotted address that answers"):
            self.check(self.post(article, env={"NNTPSERVER": "127.0.0.1"}),
                       received=wire(b"Subject: s\r\n" + SENDER + b"\r\nb\r\n"))
        with self.subTest("NNTPSERVER too long"):
            self.check(self.post(article, env={"NNTPSERVER": "n" * 256}, server=False), status=1,
                       err="postwire: NNTPSERVER is longer than 255 characters;"
                           " it can't name a news server.\n")

    def test_server_file(self):
        article = b"Subject: s\n\nb\n"
        with self.subTest("the name from /etc/nntpserver"):
            self.check(self.post(article, env={"NNTPSERVER": None},
                                 etc={"nntpserver": b"# our server\n\nnews.test\n"}),
                       received=wire(b"Subject: s\r\n" + SENDER + b"\r\nb\r\n"))
        with self.subTest("a server file with no name"):
            self.check(self.post(article, env={"NNTPSERVER": None},
                                 etc={"nntpserver": b"# none here\n\n"}, server=False), status=1,
                       err="Can't get the name of the news server from /etc/nntpserver.\n"
                           "Either fix this file, or put NNTPSERVER in your enviroment.\n")

    def test_services_database(self):
        article = b"Subject: s\n\nb\n"
        with self.subTest("the port comes from the services database"):
            other = listen_in(self.host, "127.0.0.1", 1119)
            try:
                with ScriptedServer(other) as s:
                    status, out, err, _ = self.post(article, server=False,
                                                    etc={"services": b"nntp 1119/tcp\n"})
                self.assertEqual((status, out, err), (0, "", ""))
                self.assertEqual(s.received, wire(b"Subject: s\r\n" + SENDER + b"\r\nb\r\n"))
            finally:
                other.close()
        with self.subTest("no nntp service"):
            self.check(self.post(article, etc={"services": b"smtp 25/tcp\n"}, server=False),
                       status=1, out=NOT_CONNECTED.format("news.test"),
                       err="nntp/tcp: Unknown service.\n")

    def test_command_line_and_identity(self):
        article_file = os.path.join(self.tmp, "group")
        with open(article_file, "wb") as f:
            f.write(b"Subject: from a file\n\nb\n")
        with self.subTest("options are skipped, the first other word is the file"):
            self.check(self.post(b"Subject: stdin\n\nx\n", args=["-h", "-", "-n", "group", "ignored"]),
                       received=wire(b"Subject: from a file\r\n" + SENDER + b"\r\nb\r\n"))
        with self.subTest("an input file that can't be opened"):
            self.check(self.post(b"", args=["-n", "missing"], server=False), status=1,
                       err="missing: No such file or directory\n")
        with self.subTest("an article that can't be read is not ended as if whole"):
            self.check(self.post(b"", args=[self.home]), status=1,
                       err="postwire: reading the article: Is a directory\n", received=b"POST\r\n")
        with self.subTest("no password entry"):
            self.check(self.post(b"Subject: s\n\nb\n", passwd=["other:x:1000:1000::/tmp:/bin/sh"],
                                 server=False), status=1,
                       err="postwire: no password entry for user id 0; can't name the poster.\n")
        with self.subTest("logged in as another user: Originator names the login, Path the real user"):
            if subprocess.run(["sh", "-c", "echo 1000 >/proc/self/loginuid"]).returncode != 0:
                self.skipTest("the login user id can't be set on this kernel")
            lena = "lena:x:1000:1000:Lena:/nonexistent:/bin/sh"
            # getlogin finds the login user's name in the system's own password
            # file; postwire then looks that name up as any other.
            etc_passwd = f"root:x:0:0:root:/root:/bin/sh\n{lena}\n".encode()
            self.check(self.post(b"From: them@x.test\nSubject: s\n\nb\n", login_uid=1000,
                                 passwd=[f"pat:x:0:0:& Example,Room 4:{self.home}:/bin/sh", lena],
                                 etc={"passwd": etc_passwd}),
                       received=wire(b"From: them@x.test\r\nSubject: s\r\n" + PATH_LINE
                                     + b"Originator: lena@client.test\r\n\r\nb\r\n"))


if __name__ == "__main__":
    require_root("postwire's scripted-server tests")
    unittest.main(verbosity=1)
