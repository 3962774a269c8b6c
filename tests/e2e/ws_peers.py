"""Peers for the WebSocket client's end-to-end tests, driven through tests/tools/ws_probe:

- WsServer: python3-websockets 10.4 with a handler of the test's choosing;
- CraftedServer: completes the opening handshake by hand, then writes a byte script and records
  every byte the client sends back, for frames no proper server would send.
"""
import asyncio
import base64
import hashlib
import os
import socket
import subprocess
import threading

import websockets
import websockets.datastructures
import websockets.legacy.server

from agent_fixtures import free_port, wait_until

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def accept_key(key):
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


def sha1(data):
    return hashlib.sha1(data).hexdigest()


def probe_env():
    env = {k: v for k, v in os.environ.items() if k.lower() not in
           ("http_proxy", "https_proxy", "no_proxy", "request_method")}
    return env


def run_probe(build_dir, url, *args, timeout=60, env=None):
    """Runs ws_probe to its end and returns its output lines."""
    proc = subprocess.run(
        [str(build_dir / "tests" / "tools" / "ws_probe"), url, *map(str, args)],
        capture_output=True, timeout=timeout, env=env or probe_env(),
    )
    return proc.stdout.decode("utf-8", "replace").splitlines()


class WsServer:
    """python3-websockets on a thread of its own. `handler(ws)` runs per connection; `requests`
    holds each opening request as (path, headers with lower-case names)."""

    def __init__(self, handler, host="127.0.0.1", port=0, process_request=None, **serve_kwargs):
        self.host = host
        self.port = port or free_port(host)
        self.handler = handler
        self.requests = []
        self.errors = []
        self._process_request = process_request
        self._serve_kwargs = dict(ping_interval=None, max_size=None, **serve_kwargs)
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()

        def run():
            asyncio.set_event_loop(self.loop)
            self.loop.run_until_complete(self._start())
            ready.set()
            self.loop.run_forever()

        threading.Thread(target=run, daemon=True).start()
        if not ready.wait(10):
            raise RuntimeError("server did not start")

    def url(self, path="/agent"):
        return f"ws://{self.host}:{self.port}{path}"

    async def _start(self):
        self.server = await websockets.serve(
            self._handle, self.host, self.port, process_request=self._record, **self._serve_kwargs)

    async def _record(self, path, headers):
        self.requests.append((path, {k.lower(): v for k, v in headers.raw_items()}))
        if self._process_request:
            return self._process_request(path, headers)
        return None

    async def _handle(self, ws, path=None):
        try:
            await self.handler(ws)
        except websockets.ConnectionClosed:
            pass
        except Exception as e:  # noqa: BLE001 - shown by the test that expected otherwise
            self.errors.append(repr(e))

    def stop(self):
        async def _stop():
            self.server.close()
            await self.server.wait_closed()

        asyncio.run_coroutine_threadsafe(_stop(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)


def deflate_protocol(offer):
    """A server protocol that answers as if the client had offered `offer` in
    Sec-WebSocket-Extensions: the agent never offers, but must cope with a server that answers."""

    class Protocol(websockets.legacy.server.WebSocketServerProtocol):
        @staticmethod
        def process_extensions(headers, available_extensions):
            faked = websockets.datastructures.Headers(headers)
            faked["Sec-WebSocket-Extensions"] = offer
            return websockets.legacy.server.WebSocketServerProtocol.process_extensions(
                faked, available_extensions)

    return Protocol


class CraftedServer:
    """Accepts connections one at a time. For each: reads the request, answers it with `answer`
    (a function of the request's key, default a proper 101), writes `script` (bytes, or a list of
    bytes and float pauses in seconds), then records what the client sends until it closes or
    `linger` seconds pass. `drop` ends the connection with no close frame after the script."""

    def __init__(self, script=b"", answer=None, linger=3.0, drop=False, host="127.0.0.1"):
        self.script = script if isinstance(script, list) else [script]
        self.answer = answer or (lambda key: (
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Accept: {accept_key(key)}\r\n\r\n").encode())
        self.linger = linger
        self.drop = drop
        self.requests = []
        self.received = []  # bytes from the client after the request, per connection
        self.done = threading.Event()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def url(self, path="/"):
        return f"ws://127.0.0.1:{self.port}{path}"

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                self._one(conn)
            self.done.set()

    def _one(self, conn):
        conn.settimeout(self.linger)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
        except OSError:
            return
        head, _, rest = data.partition(b"\r\n\r\n")
        self.requests.append(head.decode("latin-1"))
        key = ""
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"sec-websocket-key":
                key = value.strip().decode()
        received = bytearray(rest)
        self.received.append(received)
        try:
            conn.sendall(self.answer(key))
            for step in self.script:
                if isinstance(step, (int, float)):
                    self._collect(conn, received, step)
                else:
                    conn.sendall(step)
            if self.drop:
                conn.shutdown(socket.SHUT_RDWR)
                return
            self._collect(conn, received, self.linger)
        except OSError:
            pass

    @staticmethod
    def _collect(conn, received, seconds):
        conn.settimeout(seconds)
        try:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                received += chunk
        except (socket.timeout, OSError):
            return

    def frames(self, index=0):
        """The client's frames on connection `index`: (first byte, masked, key, payload unmasked,
        raw bytes)."""
        return parse_client_frames(bytes(self.received[index]))

    def close(self):
        self.sock.close()


def parse_client_frames(data):
    frames = []
    i = 0
    while i + 2 <= len(data):
        start = i
        b0, b1 = data[i], data[i + 1]
        n = b1 & 0x7F
        i += 2
        if n == 126:
            n = int.from_bytes(data[i:i + 2], "big")
            i += 2
        elif n == 127:
            n = int.from_bytes(data[i:i + 8], "big")
            i += 8
        key = data[i:i + 4] if b1 & 0x80 else b""
        i += len(key)
        payload = bytes(data[i:i + n])
        if key:
            payload = bytes(c ^ key[j % 4] for j, c in enumerate(payload))
        i += n
        frames.append((b0, bool(b1 & 0x80), bytes(key), payload, bytes(data[start:i])))
    return frames


def server_frame(first, payload=b""):
    n = len(payload)
    if n < 126:
        head = bytes([first, n])
    elif n < 65536:
        head = bytes([first, 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([first, 127]) + n.to_bytes(8, "big")
    return head + payload


def close_payload(code, reason=b""):
    return code.to_bytes(2, "big") + reason


__all__ = ["WsServer", "CraftedServer", "deflate_protocol", "run_probe", "server_frame",
           "close_payload", "accept_key", "sha1", "wait_until", "free_port"]
