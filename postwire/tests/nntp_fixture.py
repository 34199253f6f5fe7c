"""A scripted NNTP server for postwire's tests, listening inside a test host.

    sock = listen_in(host, "127.0.0.1", 119)
    with ScriptedServer(sock, greeting=b"200 ready\\r\\n") as server:
        host.run([...postwire...])
    server.received       # every byte the client sent, in order

The listening socket is made inside the host's network namespace (by a
short-lived thread that joins it), so that port 119 belongs to the test
alone; the server itself then runs in a thread of the test process.
"""
import ctypes
import os
import socket
import ssl
import threading

from tls_fixture import TlsChannel

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def run_in(host, fn, *args):
    """fn(*args), run by a thread that has joined host's network namespace.

    Sockets that fn makes belong to that namespace and stay usable from any
    thread afterwards; the caller's own thread never changes namespace.
    """
    result = {}

    def call():
        try:
            fd = os.open(f"/var/run/netns/{host.ns}", os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns")
            finally:
                os.close(fd)
            result["value"] = fn(*args)
        except BaseException as e:  # handed to the caller
            result["error"] = e

    t = threading.Thread(target=call)
    t.start()
    t.join()
    if "error" in result:
        raise result["error"]
    return result.get("value")


def listen_in(host, address, port):
    """A listening TCP socket bound to address:port in host's namespace."""
    def make():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, port))
        s.listen(8)
        return s
    return run_in(host, make)


def connect_in(host, address, port, timeout=10):
    """A TCP connection to address:port made from inside host's namespace."""
    return run_in(host, socket.create_connection, (address, port), timeout)


class ScriptedServer:
    """Serves one connection from a script of replies and records the bytes.

    greeting:      sent on accept; None closes the connection at once.
    post_reply:    the answer to POST, or a list of answers to the first,
                   second... POST (the last one stands for all later ones);
                   None closes instead. A reply that begins with "3" makes
                   the following lines an article.
    article_reply: the answer to the article's end line; None closes.
    auth_replies:  answers to "AUTHINFO USER" and "AUTHINFO PASS", by command.
    hang_up_after_post: close right after answering POST, unread article
                   bytes and all (the client sees a reset).
    hold:          where the server stops answering and reading and keeps
                   the connection open until the test leaves the block:
                   "greeting" (after sending it), "post" (instead of
                   answering POST), "reading" (after answering POST),
                   "article" (instead of answering the article), "quit".
    before_verdict: called when the article has arrived, before it is
                   answered (the client is then waiting for the verdict).
    Every QUIT is answered with "205 bye" (unless held).

    TLS (contexts from tls_fixture.server_context):
    tls:           TLS from the first byte (nntps), with this context.
    capabilities:  the lines listed in answer to CAPABILITIES (None: 500,
                   as a server that does not know the command; a callable
                   as for any reply);
    capabilities_tls: those listed once TLS is on (default: the same
                   without STARTTLS).
    starttls:      the context that STARTTLS switches to;
    starttls_reply: the answer to STARTTLS; TLS follows when it begins
                   with "382" (anything after its line end is injected).
    handshake:     "stall" (the server never answers the handshake) or
                   "close" (it closes after the client's first bytes).
    mode_reader_reply: the answer to MODE READER.
    received holds what the client sent inside the session (decrypted),
    wire every byte that crossed the connection; tls_error the reason a
    handshake failed, close_notify whether the client ended TLS with it.

    Any reply (greeting, POST, article, AUTHINFO) may also be a callable
    fn(conn, released), such as trickle() or endless() below, which sends
    what it likes until the test leaves the block; the script ends there.
    """

    def __init__(self, sock, greeting=b"200 news.test ready\r\n", post_reply=b"340 send it\r\n",
                 article_reply=b"240 article posted\r\n", auth_replies=None, hang_up_after_post=False,
                 hold=None, before_verdict=None, timeout=10, tls=None, capabilities=None,
                 capabilities_tls=None, starttls=None, starttls_reply=b"382 Continue with TLS\r\n",
                 handshake=None, mode_reader_reply=b"200 reader ready\r\n"):
        self.sock = sock
        self.tls = tls
        self.capabilities = capabilities
        self.capabilities_tls = capabilities_tls
        if capabilities_tls is None:
            self.capabilities_tls = ([c for c in capabilities if c != b"STARTTLS"]
                                     if isinstance(capabilities, list) else capabilities)
        self.starttls = starttls
        self.starttls_reply = starttls_reply
        self.handshake = handshake
        self.mode_reader_reply = mode_reader_reply
        self.wire = bytearray()
        self.tls_error = None
        self.channel = None
        self.greeting = greeting
        self.post_replies = list(post_reply) if isinstance(post_reply, list) else [post_reply]
        self.article_reply = article_reply
        self.auth_replies = auth_replies or {}
        self.hang_up_after_post = hang_up_after_post
        self.hold = hold
        self.before_verdict = before_verdict
        self.timeout = timeout
        self.received = bytearray()
        self.connected = False
        self.error = None
        self._released = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._released.set()
        self._thread.join(self.timeout + 5)
        if self._thread.is_alive():
            raise RuntimeError("scripted NNTP server still running")
        if self.error and not exc[0]:
            raise self.error
        return False

    def _serve(self):
        try:
            self.sock.settimeout(self.timeout)
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                return
            self.connected = True
            with conn:
                conn.settimeout(self.timeout)
                if self.tls is not None:
                    conn = self._start_tls(conn, self.tls)
                    if conn is None:
                        return
                self._talk(conn)
        except Exception as e:
            self.error = e

    def _start_tls(self, conn, context, early=b""):
        """The TLS session on conn, or None when the handshake did not happen."""
        if self.handshake == "stall":
            self._released.wait(self.timeout)
            return None
        if self.handshake == "close":
            self.wire += conn.recv(1 << 16)
            return None
        channel = TlsChannel(conn, context, self.wire, early)
        try:
            channel.handshake()
        except (ssl.SSLError, ConnectionResetError) as e:
            self.tls_error = e
            return None
        self.channel = channel
        return channel

    def _capabilities(self, conn):
        listed = self.capabilities_tls if self.channel is not None else self.capabilities
        if listed is None:
            conn.sendall(b"500 What?\r\n")
            return
        conn.sendall(b"101 Capability list:\r\n" + b"".join(c + b"\r\n" for c in listed) + b".\r\n")

    def _held(self, stage):
        """True (after the test let go) when the script holds at stage."""
        if self.hold != stage:
            return False
        self._released.wait(self.timeout)
        return True

    def _send(self, conn, reply):
        """Sends reply; False when it was a callable, which ends the script."""
        if callable(reply):
            try:
                reply(conn, self._released)
            except OSError:   # the client went away, as it should
                pass
            return False
        conn.sendall(reply)
        return True

    def _talk(self, conn):
        if self.greeting is None:
            return
        if not self._send(conn, self.greeting):
            return
        if self._held("greeting"):
            return
        pending = bytearray()
        searched = 0   # pending[:searched] holds no line end
        in_article = False
        posts = 0
        while True:
            end = pending.find(b"\r\n", max(searched - 1, 0))
            while end < 0:
                searched = len(pending)
                try:
                    data = conn.recv(1 << 20)
                except ConnectionResetError:   # a client that gave up
                    return
                if not data:
                    return
                self.received += data
                if self.channel is None:
                    self.wire += data
                pending += data
                end = pending.find(b"\r\n", max(searched - 1, 0))
            line = bytes(pending[:end])
            del pending[:end + 2]
            searched = 0
            if in_article:
                if line == b".":
                    in_article = False
                    if self.before_verdict:
                        self.before_verdict()
                    if self._held("article"):
                        return
                    if self.article_reply is None:
                        return
                    if not self._send(conn, self.article_reply):
                        return
            elif line == b"CAPABILITIES":
                listed = self.capabilities_tls if self.channel is not None else self.capabilities
                if callable(listed):
                    self._send(conn, listed)
                    return
                self._capabilities(conn)
            elif line == b"STARTTLS" and self.channel is None:
                conn.sendall(self.starttls_reply)
                if self.starttls_reply.startswith(b"382"):
                    conn = self._start_tls(conn, self.starttls, bytes(pending))
                    if conn is None:
                        return
                    pending.clear()
            elif line == b"MODE READER":
                conn.sendall(self.mode_reader_reply)
            elif line == b"QUIT":
                if self._held("quit"):
                    return
                conn.sendall(b"205 bye\r\n")
            elif line == b"POST":
                if self._held("post"):
                    return
                reply = self.post_replies[min(posts, len(self.post_replies) - 1)]
                posts += 1
                if reply is None:
                    return
                if not self._send(conn, reply):
                    return
                if self.hang_up_after_post:
                    return
                if self._held("reading"):
                    return
                in_article = reply.startswith(b"3")
            elif line.startswith(b"AUTHINFO USER ") or line.startswith(b"AUTHINFO PASS "):
                reply = self.auth_replies.get(line[:len(b"AUTHINFO USER")].decode())
                if reply is None:
                    return
                if not self._send(conn, reply):
                    return


def trickle(first, every=0.25):
    """A reply that sends first, then one byte every `every` seconds, never a line end."""
    def send(conn, released):
        conn.sendall(first)
        while not released.wait(every):
            conn.sendall(b"x")
    return send


def endless(first):
    """A reply that sends first, then a line without end, as fast as it is read."""
    def send(conn, released):
        conn.sendall(first)
        chunk = b"y" * 65536
        while not released.is_set():
            conn.sendall(chunk)
    return send


def pending_connection(sock):
    """True when a client has connected to sock and nobody accepted it."""
    sock.setblocking(False)
    try:
        conn, _ = sock.accept()
    except BlockingIOError:
        return False
    finally:
        sock.setblocking(True)
    conn.close()
    return True
