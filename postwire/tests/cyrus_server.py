"""A real news server for postwire's tests and demo: Cyrus's NNTP server.

    news = CyrusNews(host, workdir)     # host: a test host (network namespace)
    news.start()                        # master on 127.0.0.1:119 and :143
    news.create_group("local.test")     # over IMAP, opened to anyone
    lines = news.article("local.test", 1)

Everything it uses lives in workdir: its imapd.conf and cyrus.conf, the
mail spool, the sasldb with an administrator, a reader and a poster. The
master runs inside the host's namespace only, and ends when the host's Lab
closes. With anonymous=False the server answers every command but the
login with 480 until the client has logged in, POST included.
"""
import imaplib
import os
import secrets
import shutil
import subprocess
import sys
import time

from nntp_fixture import connect_in, run_in

CYRUS_BIN = "/usr/lib/cyrus/bin"
MASTER = os.path.join(CYRUS_BIN, "master")
ADMIN = "cyrus"
READER = "reader"
POSTER = "poster"
# Enough for a slow machine; the server sometimes stalls after an article.
TIMEOUT = 20


def require_cyrus(what):
    """Skip (77) when the news server is not installed; under CI=true fail."""
    if os.path.exists(MASTER) and shutil.which("saslpasswd2"):
        return
    reason = f"{what} needs cyrus-nntpd, cyrus-imapd and sasl2-bin (scripts/install-deps installs them)"
    if os.environ.get("CI") == "true":
        print(f"FAILED: {reason}", file=sys.stderr, flush=True)
        sys.exit(1)
    print(f"SKIPPED: {reason}", file=sys.stderr, flush=True)
    sys.exit(77)


class CyrusNews:
    def __init__(self, host, workdir, servername="news.test", anonymous=True, tls=None):
        self.host = host
        self.tls = tls
        self.dir = workdir
        self.servername = servername
        self.anonymous = anonymous
        self.conf = os.path.join(workdir, "imapd.conf")
        # Test-only passwords, made afresh for each server.
        self.passwords = {ADMIN: secrets.token_hex(12), READER: secrets.token_hex(12),
                          POSTER: secrets.token_hex(12)}

    def _write_config(self):
        d = self.dir
        # The server runs as the cyrus user, which must reach workdir: open
        # the caller's own folder for passing through, and check the rest.
        parent = os.path.dirname(os.path.abspath(d))
        os.chmod(parent, os.stat(parent).st_mode | 0o111)
        while parent != "/":
            if not os.stat(parent).st_mode & 0o001:
                raise RuntimeError(f"the cyrus user can't pass through {parent}")
            parent = os.path.dirname(parent)
        for sub in ("conf", "spool", "run"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        with open(self.conf, "w") as f:
            f.write(f"""configdirectory: {d}/conf
defaultpartition: default
partition-default: {d}/spool
servername: {self.servername}
admins: {ADMIN}
allowplaintext: yes
allowanonymouslogin: {"yes" if self.anonymous else "no"}
unixhierarchysep: no
sasl_pwcheck_method: auxprop
sasl_auxprop_plugin: sasldb
sasl_sasldb_path: {d}/sasldb2
sasl_mech_list: PLAIN
newsgroups: local.*
lmtpsocket: {d}/run/lmtp
idlesocket: {d}/run/idle
notifysocket: {d}/run/notify
mboxname_lockpath: {d}/run/lock
proc_path: {d}/run/proc
duplicate_db_path: {d}/conf/deliver.db
statuscache_db_path: {d}/conf/statuscache.db
tls_sessions_db_path: {d}/conf/tls_sessions.db
ptscache_db_path: {d}/conf/ptscache.db
syslog_prefix: postwire-test-news
""")
            if self.tls:
                # Copies the cyrus user may read.
                for kind, source in zip(("cert", "key"), self.tls):
                    target = os.path.join(d, "conf", f"server.{kind}")
                    shutil.copyfile(source, target)
                    f.write(f"tls_server_{kind}: {target}\n")
        nntps = (f'  nntps cmd="nntpd -s -C {self.conf}" listen="127.0.0.1:563" prefork=0\n'
                 if self.tls else "")
        with open(os.path.join(d, "cyrus.conf"), "w") as f:
            f.write(f"""START {{
  recover cmd="ctl_cyrusdb -C {self.conf} -r"
}}
SERVICES {{
  imap cmd="imapd -C {self.conf}" listen="127.0.0.1:143" prefork=0
  nntp cmd="nntpd -C {self.conf}" listen="127.0.0.1:119" prefork=0
{nntps}}}
EVENTS {{
}}
""")
        for user, password in self.passwords.items():
            subprocess.run(["saslpasswd2", "-f", f"{d}/sasldb2", "-p", "-c", "-u", self.servername, user],
                           input=password + "\n", text=True, check=True, capture_output=True)
        subprocess.run(["chown", "-R", "cyrus:mail", d], check=True)
        os.chmod(d, 0o700)

    def start(self):
        self._write_config()
        self.master = self.host.popen(
            [MASTER, "-C", self.conf, "-M", os.path.join(self.dir, "cyrus.conf"),
             "-p", os.path.join(self.dir, "run", "master.pid"), "-L", os.path.join(self.dir, "master.log")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + TIMEOUT
        for port in (143, 119, 563) if self.tls else (143, 119):
            while True:
                try:
                    connect_in(self.host, "127.0.0.1", port, timeout=2).close()
                    break
                except OSError:
                    if self.master.poll() is not None or time.monotonic() > deadline:
                        raise RuntimeError(f"the news server's master did not listen on port {port}")
                    time.sleep(0.1)

    def create_group(self, group):
        """Creates the group's mailbox and lets anyone read and post to it."""
        def make():
            imap = imaplib.IMAP4("127.0.0.1", 143, timeout=TIMEOUT)
            try:
                imap.login(ADMIN, self.passwords[ADMIN])
                for answer in (imap.create(group), imap.setacl(group, "anyone", "lrsp")):
                    if answer[0] != "OK":
                        raise RuntimeError(f"IMAP: {answer}")
            finally:
                imap.logout()
        run_in(self.host, make)

    def article(self, group, number):
        """The stored article as text lines (dot-stuffing undone), after logging in."""
        sock = connect_in(self.host, "127.0.0.1", 119, timeout=TIMEOUT)
        with sock, sock.makefile("rb") as f:
            def command(text, want):
                if text is not None:
                    sock.sendall(text.encode() + b"\r\n")
                reply = f.readline()
                if not reply.startswith(want.encode()):
                    raise RuntimeError(f"NNTP {text!r}: {reply!r}")
            command(None, "20")
            # Reading without logging in makes this server drop the connection.
            command(f"AUTHINFO USER {READER}", "381")
            command(f"AUTHINFO PASS {self.passwords[READER]}", "281")
            command(f"GROUP {group}", "211")
            command(f"ARTICLE {number}", "220")
            lines = []
            while True:
                line = f.readline()
                if not line.endswith(b"\r\n"):
                    raise RuntimeError(f"NNTP article ended early: {line!r}")
                line = line[:-2]
                if line == b".":
                    break
                lines.append(line[1:] if line.startswith(b".") else line)
            sock.sendall(b"QUIT\r\n")
            return lines
