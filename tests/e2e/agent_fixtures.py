"""Peers for driving the built agent end to end: a WebSocket back-end (python3-websockets), a
printer sink that records every connection, and the agent process with its log lines."""
import asyncio
import http
import json
import os
import re
import socket
import subprocess
import threading
import time

import websockets


def free_port(host="127.0.0.1"):
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=10.0, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


class Listener:
    """A listener on a free loopback port that hands each connection to `accepted(conn)`, on the
    listener's own thread, until `close()`. Set what `accepted` uses before calling __init__: the
    first connection may come at once."""

    def __init__(self, backlog=16):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted(conn)

    def accepted(self, conn):
        raise NotImplementedError

    def close(self):
        self.sock.close()


class PrinterSink:
    """A raw TCP listener that keeps each connection's bytes, in order of acceptance."""

    def __init__(self, host="127.0.0.1", port=0, delay_read=0.0):
        self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.delay_read = delay_read
        self.jobs = []  # list of dicts: data, opened, closed
        self.lock = threading.Lock()
        self.open_now = 0
        self.max_open = 0
        self._stop = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        job = {"data": b"", "opened": time.monotonic(), "closed": None}
        with self.lock:
            self.jobs.append(job)
            self.open_now += 1
            self.max_open = max(self.max_open, self.open_now)
        if self.delay_read:
            time.sleep(self.delay_read)
        chunks = []
        with conn:
            while True:
                try:
                    b = conn.recv(1 << 20)
                except OSError:
                    break
                if not b:
                    break
                chunks.append(b)
            # Counted as closed before the close: the agent's next job may connect the moment
            # it sees this one end, and must not find it still open here.
            with self.lock:
                job["data"] = b"".join(chunks)
                job["closed"] = time.monotonic()
                self.open_now -= 1

    def finished(self):
        with self.lock:
            return [j for j in self.jobs if j["closed"] is not None]

    def close(self):
        self._stop = True
        self.sock.close()


class Backend:
    """A WebSocket back-end on its own thread and event loop.

    `connections` lists every accepted connection's request headers; `send()` and `close()` act on
    the newest open connection. `reject_status` refuses the upgrade with that status."""

    def __init__(self, host="127.0.0.1", port=0, reject_status=None, compression=None):
        self.host = host
        self.port = port or free_port(host)
        self.reject_status = reject_status
        self.compression = compression
        self.connections = []  # request headers (lower-case names) per accepted connection
        self.received = []  # (connection index, message) from the agent: job results only
        self.pings = []  # (connection index, payload) per ping frame seen
        self.closed = []  # connection index per ended connection
        self.sockets = []  # the server side of each connection, once its handler runs
        self.loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        if not self._ready.wait(10):
            raise RuntimeError("back-end did not start")

    @property
    def url(self):
        return f"ws://{self.host}:{self.port}/agent"

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self.loop.run_until_complete(self._start())
        self._ready.set()
        self.loop.run_forever()

    async def _start(self):
        kwargs = dict(ping_interval=None, max_size=None, compression=self.compression)
        self.server = await websockets.serve(
            self._handler, self.host, self.port, process_request=self._process_request, **kwargs
        )

    async def _process_request(self, path, headers):
        self.connections.append({k.lower(): v for k, v in headers.raw_items()})
        if self.reject_status is not None:
            return http.HTTPStatus(self.reject_status), [], b"refused\n"
        return None

    async def _handler(self, ws, path=None):
        index = len(self.connections) - 1
        self.sockets.append(ws)
        original = ws.read_frame

        async def spy(max_size):
            frame = await original(max_size)
            if frame.opcode == websockets.frames.Opcode.PING:
                self.pings.append((index, frame.data))
            return frame

        ws.read_frame = spy
        try:
            async for message in ws:
                self.received.append((index, message))
        except websockets.ConnectionClosed:
            pass
        finally:
            self.closed.append(index)

    def _call(self, coro, timeout=30):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def wait_connected(self, count=1, timeout=15):
        return wait_until(lambda: len(self.sockets) >= count, timeout)

    @property
    def current(self):
        """The newest connection; waits a little for the first one."""
        if not self.wait_connected():
            raise AssertionError("no connection from the agent")
        return self.sockets[-1]

    def send(self, message):
        ws = self.current
        self._call(ws.send(message))

    def send_job(self, printer_port, data, printer_ip="127.0.0.1", **extra):
        import base64

        job = {"printer_ip": printer_ip, "printer_port": printer_port,
               "data_base64": base64.b64encode(data).decode()}
        job.update(extra)
        self.send(json.dumps(job))

    def close_current(self, code=1000, reason=""):
        ws = self.current
        self._call(ws.close(code, reason))

    def drop_current(self):
        """Ends the TCP connection without a close frame."""
        ws = self.current
        self.loop.call_soon_threadsafe(ws.transport.abort)

    def stop(self):
        async def _stop():
            self.server.close()
            await self.server.wait_closed()

        try:
            self._call(_stop(), timeout=10)
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)


LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")


class Agent:
    """The agent process. `lines` holds every stderr line as it arrives (without the time stamp
    where one is present; `raw` keeps them whole)."""

    def __init__(self, argv, cwd, env=None):
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("AGENT_")}
        for k in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"):
            full_env.pop(k, None)
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            argv, cwd=cwd, env=full_env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
        )
        self.raw = []
        self.lines = []
        self._cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for raw in self.proc.stderr:
            text = raw.decode("utf-8", "replace").rstrip("\n").rstrip("\r")
            m = LOG_LINE.match(text)
            with self._cond:
                self.raw.append(text)
                self.lines.append(m.group(1) if m else text)
                self._cond.notify_all()

    def wait_line(self, pattern, timeout=15, start=0):
        """Index of the first line at or after `start` that matches `pattern` (a regex)."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i in range(start, len(self.lines)):
                    if rx.search(self.lines[i]):
                        return i
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no line matching {pattern!r}; log:\n" + "\n".join(self.raw))
                self._cond.wait(left)

    def count(self, pattern):
        rx = re.compile(pattern)
        with self._cond:
            return sum(1 for line in self.lines if rx.search(line))

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=15):
        code = self.proc.wait(timeout)
        self.thread.join(5)
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
