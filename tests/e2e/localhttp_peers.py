"""Peers for the local HTTP service's end-to-end tests: the service itself (run by the
localhttp_serve tool, or the Windows build of it under Wine) and small web servers for browser
pages. The printer sink is the suite's own (agent_fixtures). Everything listens on loopback and
is stopped by the test."""
import http.server
import os
import pathlib
import socket
import subprocess
import threading
import time
import urllib.parse

from agent_fixtures import PrinterSink, free_port, wait_until  # noqa: F401 (re-exported)


def wait_listening(port, host="127.0.0.1", timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"nothing listens on {host}:{port}")


class Service:
    """localhttp_serve on a port of its own; its log is kept."""

    def __init__(self, command, env=None, port=0):
        self.port = port
        self.proc = subprocess.Popen(command + [str(port)], stderr=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                     env=dict(os.environ, **(env or {})))
        self._log = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self._log.append(line.decode("utf-8", "replace").rstrip("\r\n"))

    def log(self):
        return list(self._log)

    def wait_log(self, text, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(text in line for line in self._log):
                return
            time.sleep(0.02)
        raise TimeoutError(f"no log line with {text!r}: {self._log}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)
        self._reader.join(timeout=5)


class PageServer:
    """Serves fixed pages and records what pages report back through GET /report?..."""

    def __init__(self, pages, port=0, host="127.0.0.1"):
        self.reports = []
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append(self.path)
                if self.path.startswith("/report"):
                    outer.reports.append(urllib.parse.unquote(self.path.partition("?")[2]))
                    body, ctype = b"", "text/plain"
                elif self.path in pages:
                    body, ctype = pages[self.path].encode(), "text/html; charset=utf-8"
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer((host, port), Handler)
        self.port = self.httpd.server_address[1]
        self._thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self._thread.start()

    def wait_reports(self, n, timeout=30.0):
        deadline = time.monotonic() + timeout
        while len(self.reports) < n and time.monotonic() < deadline:
            time.sleep(0.05)
        return list(self.reports)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self._thread.join(timeout=5)


def http_exchange(port, raw, host="127.0.0.1", timeout=15.0):
    """Sends raw request bytes, returns everything until the server closes (or the timeout)."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(raw)
        s.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


def post_print(port, body, fields=b""):
    if isinstance(body, str):
        body = body.encode()
    raw = (b"POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + fields +
           b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    reply = http_exchange(port, raw)
    head, _, rest = reply.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1])
    return status, rest.decode("utf-8", "replace")


def chromium_command(user_data_dir, resolver_rules, url):
    return ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
            "--no-first-run", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--disable-dev-shm-usage", f"--user-data-dir={user_data_dir}",
            f"--host-resolver-rules={resolver_rules}", url]


def have_chromium():
    return any((pathlib.Path(d) / "chromium").exists()
               for d in os.environ.get("PATH", "").split(os.pathsep))
