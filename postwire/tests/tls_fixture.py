"""Certificates and TLS for postwire's tests, all made in the test.

    ca = TestCA(folder)                       # a CA of its own (openssl req)
    cert, key = ca.issue("news.test")         # signed by it, for that name
    cert, key = ca.issue("news.test", ips=["127.0.0.1"], expired=True)
    cert, key = self_signed(folder, "news.test")
    ctx = server_context(cert, key)           # for Python's ssl module
    channel = TlsChannel(sock, ctx, wire)     # a server session on a socket

The client trusts the CA by SSL_CERT_FILE=ca.file (OpenSSL's default paths
are read from there then); nothing of the system's own store is touched.
"""
import os
import ssl
import subprocess

CURVE = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]


def _openssl(args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class TestCA:
    def __init__(self, folder):
        self.dir = folder
        os.makedirs(folder, exist_ok=True)
        self.file = os.path.join(folder, "ca.pem")
        self.key = os.path.join(folder, "ca.key")
        _openssl(["req", "-x509", *CURVE, "-keyout", self.key, "-out", self.file, "-days", "2",
                  "-subj", "/CN=postwire test CA",
                  "-addext", "basicConstraints=critical,CA:TRUE",
                  "-addext", "keyUsage=critical,keyCertSign,cRLSign"], folder)
        self.count = 0

    def issue(self, name, ips=(), expired=False):
        """(certificate, key) files for name (and the addresses ips), signed by the CA."""
        self.count += 1
        stem = os.path.join(self.dir, f"server{self.count}")
        sans = ",".join([f"DNS:{name}"] + [f"IP:{ip}" for ip in ips])
        with open(stem + ".ext", "w") as f:
            f.write(f"subjectAltName={sans}\nextendedKeyUsage=serverAuth\n"
                    "basicConstraints=CA:FALSE\n")
        _openssl(["req", "-new", *CURVE, "-keyout", stem + ".key", "-out", stem + ".csr",
                  "-subj", f"/CN={name}"], self.dir)
        if not expired:
            _openssl(["x509", "-req", "-in", stem + ".csr", "-CA", self.file, "-CAkey", self.key,
                      "-CAcreateserial", "-days", "2", "-extfile", stem + ".ext",
                      "-out", stem + ".pem"], self.dir)
        else:
            # Only "openssl ca" sets dates in the past.
            db = os.path.join(self.dir, "db")
            os.makedirs(db, exist_ok=True)
            open(os.path.join(db, "index.txt"), "a").close()
            serial = os.path.join(db, "serial")
            if not os.path.exists(serial):
                with open(serial, "w") as f:
                    f.write("1000\n")
            conf = os.path.join(self.dir, "ca.cnf")
            with open(conf, "w") as f:
                f.write(f"[ca]\ndefault_ca = test\n[test]\ndatabase = {db}/index.txt\n"
                        f"new_certs_dir = {db}\nserial = {serial}\ndefault_md = sha256\n"
                        "policy = any\nunique_subject = no\n[any]\ncommonName = supplied\n")
            _openssl(["ca", "-batch", "-config", conf, "-cert", self.file, "-keyfile", self.key,
                      "-in", stem + ".csr", "-out", stem + ".pem", "-notext",
                      "-startdate", "20200101000000Z", "-enddate", "20200201000000Z",
                      "-extfile", stem + ".ext"], self.dir)
        return stem + ".pem", stem + ".key"


def self_signed(folder, name):
    """(certificate, key) of a certificate for name that signs itself."""
    stem = os.path.join(folder, f"self-{name}")
    _openssl(["req", "-x509", *CURVE, "-keyout", stem + ".key", "-out", stem + ".pem",
              "-days", "2", "-subj", f"/CN={name}", "-addext", f"subjectAltName=DNS:{name}"],
             folder)
    return stem + ".pem", stem + ".key"


def server_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


class TlsChannel:
    """A server's TLS session on a connected socket, through memory BIOs, so
    that every byte that crosses the wire is seen: what arrives is added to
    `wire` before it is decrypted. recv and sendall as on a socket."""

    def __init__(self, sock, context, wire, early=b""):
        self.sock = sock
        self.wire = wire
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_side=True)
        # How the client ended the session: with close_notify, or not.
        self.close_notify = False
        if early:
            self.incoming.write(early)

    def _flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def _fill(self):
        data = self.sock.recv(1 << 16)
        if not data:
            self.incoming.write_eof()
            return False
        self.wire += data
        self.incoming.write(data)
        return True

    def handshake(self):
        """Completes the handshake; ssl.SSLError when the client gives up on it."""
        while True:
            try:
                self.tls.do_handshake()
                self._flush()
                return
            except ssl.SSLWantReadError:
                self._flush()
                if not self._fill():
                    raise ConnectionResetError("the client left in the handshake")

    def recv(self, size):
        while True:
            try:
                data = self.tls.read(size)
                self._flush()
                if not data:
                    # Python's way of telling the client's close_notify.
                    self.close_notify = True
                return data
            except ssl.SSLWantReadError:
                self._flush()
                if not self._fill():
                    return b""
            except ssl.SSLZeroReturnError:
                self.close_notify = True
                return b""
            except ssl.SSLEOFError:
                return b""

    def sendall(self, data):
        self.tls.write(data)
        self._flush()

    def settimeout(self, seconds):
        self.sock.settimeout(seconds)
