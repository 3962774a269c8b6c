"""TLS peers and certificates for the end-to-end tests of the back-end connection's TLS layer.

- make_pki(): a private CA and server certificates, made with the openssl command.
- SServer: `openssl s_server -rev` (answers each line reversed), the independent reference peer.
- TlsPeer: a scriptable Python TLS server over memory BIOs, so a test decides how the records
  reach the wire (whole, several in one segment, dribbled a few bytes at a time) and how the
  stream ends (close_notify or a bare TCP close).
"""
import os
import pathlib
import socket
import ssl
import subprocess
import threading
import time


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def _server_cert(d, name, ca, sans, days=825):
    _openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
             "-keyout", f"{name}.key", "-out", f"{name}.csr", cwd=d)
    (d / f"{name}.ext").write_text(f"subjectAltName={sans}\nextendedKeyUsage=serverAuth\n")
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
             "-CAcreateserial", "-days", str(days), "-extfile", f"{name}.ext",
             "-out", f"{name}.pem", cwd=d)


def make_pki(d):
    """Creates in d: ca.pem (the test CA), srv.pem/srv.key (localhost, backend.test, 127.0.0.1),
    bundle.pem (the system's roots plus the test CA) and an empty folder empty/."""
    d = pathlib.Path(d)
    d.mkdir(parents=True, exist_ok=True)
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650",
             "-subj", "/CN=Tovarek Test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             "-keyout", "ca.key", "-out", "ca.pem", cwd=d)
    _server_cert(d, "srv", "ca", "DNS:localhost,DNS:backend.test,IP:127.0.0.1")
    system = pathlib.Path("/etc/ssl/certs/ca-certificates.crt")
    roots = system.read_text() if system.exists() else ""
    (d / "bundle.pem").write_text(roots + (d / "ca.pem").read_text())
    (d / "empty").mkdir(exist_ok=True)
    return d


def wait_listening(port, deadline=10.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        out = subprocess.run(["ss", "-Hltn", f"sport = :{port}"], capture_output=True, text=True)
        if out.stdout.strip():
            return
        time.sleep(0.02)
    raise TimeoutError(f"nothing listens on port {port}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SServer:
    """openssl s_server answering each line reversed. Never sends the CA (-no-CA*), allows TLS
    1.2 (what Wine speaks)."""

    def __init__(self, pki, extra=()):
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["openssl", "s_server", "-accept", f"127.0.0.1:{self.port}", "-naccept", "100",
             "-cert", str(pki / "srv.pem"), "-key", str(pki / "srv.key"),
             "-no-CApath", "-no-CAfile", "-no-CAstore", "-rev", *extra],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.port)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()


class TlsPeer(threading.Thread):
    """Serves one TLS connection per accept, with the answer shaped by `mode`:

    - "echo": echoes every byte back until the client's data ends;
    - "line": reads one line, answers it reversed, one record per character, written as
      `delivery` says: "whole" (all records in one segment) or "dribble" (3 bytes at a time);
    then ends the stream with `ending`: "close_notify" or "fin" (a bare TCP close).
    """

    def __init__(self, pki, mode="line", delivery="whole", ending="close_notify",
                 max_version=ssl.TLSVersion.TLSv1_2):
        super().__init__(daemon=True)
        self.mode, self.delivery, self.ending = mode, delivery, ending
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(pki / "srv.pem", pki / "srv.key")
        if max_version is not None:
            self.ctx.maximum_version = max_version
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(60)
        self.port = self.listener.getsockname()[1]
        self.errors = []
        self.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        # close() alone does not wake an accept() blocked in another thread; shutdown() does.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        self.join(10)
        assert not self.is_alive()

    def run(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            try:
                with conn:
                    conn.settimeout(60)
                    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    self._serve(conn)
            except Exception as e:  # the test reads self.errors
                self.errors.append(repr(e))

    # --- record plumbing over memory BIOs ---
    def _flush(self, conn, tls, out, dribble=False):
        data = out.read()
        if not dribble:
            conn.sendall(data)
            return
        for i in range(0, len(data), 3):
            conn.sendall(data[i:i + 3])
            time.sleep(0.001)

    def _pump(self, conn, tls, inc, out, op):
        """Runs op() until it stops wanting input; returns its result or None at EOF."""
        while True:
            try:
                result = op()
                self._flush(conn, tls, out)
                return result
            except ssl.SSLWantReadError:
                self._flush(conn, tls, out)
                chunk = conn.recv(65536)
                if not chunk:
                    return None
                inc.write(chunk)
            except ssl.SSLZeroReturnError:
                return None

    def _serve(self, conn):
        inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self.ctx.wrap_bio(inc, out, server_side=True)
        if self._pump(conn, tls, inc, out, tls.do_handshake) is None and not tls.version():
            return
        if self.mode == "echo":
            while True:
                data = self._pump(conn, tls, inc, out, lambda: tls.read(65536))
                if not data:
                    break
                tls.write(data)
                self._flush(conn, tls, out)
        else:
            line = b""
            while not line.endswith(b"\n"):
                data = self._pump(conn, tls, inc, out, lambda: tls.read(65536))
                if not data:
                    return
                line += data
            answer = line[:-1][::-1] + b"\n"
            for i in range(len(answer)):
                tls.write(answer[i:i + 1])
            self._flush(conn, tls, out, dribble=self.delivery == "dribble")
        if self.ending == "close_notify":
            try:
                tls.unwrap()
            except ssl.SSLError:
                pass
            self._flush(conn, tls, out)
        else:
            conn.shutdown(socket.SHUT_WR)
            time.sleep(0.2)  # let the client see the FIN before any reset


class WinePrefix:
    """A private Wine prefix whose wineserver can be restarted to re-read the host's roots.

    Wine copies the host's trusted roots (/etc/ssl/certs/ca-certificates.crt) into its root store
    once per wineserver session, so a test changes what Windows programs trust by bind-mounting
    another bundle there (inside the suite's private mount namespace) and restarting the server.
    """

    def __init__(self, path):
        self.env = dict(os.environ, WINEPREFIX=str(path), WINEDEBUG="-all", WINEARCH="win64",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.env.pop("DISPLAY", None)
        pathlib.Path(path).mkdir(parents=True, exist_ok=True)
        self.restart()

    def restart(self):
        # Wine's background services start with the first program after the server and inherit
        # its pipes, so a test reading a probe's output would wait for them for ever. They are
        # started here instead, with no pipes.
        self.stop()
        for cmd in (["wineserver", "-p"], ["wine", "wineboot"]):
            subprocess.run(cmd, env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        subprocess.run(["wineserver", "-w"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


class BindMount:
    """Mounts `source` over `target` for the life of the block (the suite runs in its own mount
    namespace, so nothing outside it sees this)."""

    def __init__(self, source, target):
        self.source, self.target = str(source), str(target)

    def __enter__(self):
        subprocess.run(["mount", "--bind", self.source, self.target], check=True)
        return self

    def __exit__(self, *exc):
        subprocess.run(["umount", self.target], check=True)
