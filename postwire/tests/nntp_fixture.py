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
import threading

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
    post_reply:    the answer to POST; None closes instead. A reply that
                   begins with "3" makes the following lines an article.
    article_reply: the answer to the article's end line; None closes.
    hang_up_after_post: close right after answering POST, unread article
                   bytes and all (the client sees a reset).
    Every QUIT is answered with "205 bye".
    """

    def __init__(self, sock, greeting=b"200 news.test ready\r\n", post_reply=b"340 send it\r\n",
                 article_reply=b"240 article posted\r\n", hang_up_after_post=False, timeout=10):
        self.sock = sock
        self.greeting = greeting
        self.post_reply = post_reply
        self.article_reply = article_reply
        self.hang_up_after_post = hang_up_after_post
        self.timeout = timeout
        self.received = b""
        self.connected = False
        self.error = None
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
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
                self._talk(conn)
        except Exception as e:
            self.error = e

    def _talk(self, conn):
        if self.greeting is None:
            return
        conn.sendall(self.greeting)
        pending = b""
        in_article = False
        while True:
            while b"\r\n" not in pending:
                data = conn.recv(65536)
                if not data:
                    return
                self.received += data
                pending += data
            line, pending = pending.split(b"\r\n", 1)
            if in_article:
                if line == b".":
                    in_article = False
                    if self.article_reply is None:
                        return
                    conn.sendall(self.article_reply)
            elif line == b"QUIT":
                conn.sendall(b"205 bye\r\n")
            elif line == b"POST":
                if self.post_reply is None:
                    return
                conn.sendall(self.post_reply)
                if self.hang_up_after_post:
                    return
                in_article = self.post_reply.startswith(b"3")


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
