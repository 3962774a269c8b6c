"""The WebSocket client reading messages and answering control frames: python3-websockets for what
a proper server sends, hand-made frames for what it must reject."""
import asyncio
import os
import subprocess
import time

import pytest
import websockets.extensions.permessage_deflate as pmd

from ws_peers import (CraftedServer, WsServer, close_payload, deflate_protocol, run_probe,
                      server_frame, sha1)


def serve(handler, **kwargs):
    return WsServer(handler, **kwargs)


def test_messages_arrive_whole_and_in_order(build_dir):
    big = os.urandom(20 * 1024 * 1024)
    parts = [b"frag-", b"ment", b"ed"]

    async def handler(ws):
        await ws.send("text message")
        await ws.send(b"")
        await ws.send(big)
        await ws.send(parts)  # fragments; this server adds an empty final continuation
        await ws.close()

    s = serve(handler)
    try:
        out = run_probe(build_dir, s.url())
        assert out == [
            "connected",
            f"message text 12 {sha1(b'text message')}",
            f"message binary 0 {sha1(b'')}",
            f"message binary {len(big)} {sha1(big)}",
            f"message binary 11 {sha1(b''.join(parts))}",
            "error: websocket: close 1000 (normal)",
        ]
    finally:
        s.stop()


def test_pings_are_answered_with_their_payload(build_dir):
    answered = []

    async def handler(ws):
        for payload in (b"", b"heartbeat", bytes(range(125))):
            waiter = await ws.ping(payload)
            await asyncio.wait_for(waiter, 5)
            answered.append(payload)
        await ws.send("done")

    s = serve(handler)
    try:
        out = run_probe(build_dir, s.url(), "--messages", 1)
        assert out == ["connected", f"message text 4 {sha1(b'done')}"]
        assert answered == [b"", b"heartbeat", bytes(range(125))]
        assert s.errors == []
    finally:
        s.stop()


@pytest.mark.parametrize("code,reason,text", [
    (1000, "", "websocket: close 1000 (normal)"),
    (1001, "bye", "websocket: close 1001 (going away): bye"),
    (1011, "oops", "websocket: close 1011 (internal server error): oops"),
    (1012, "", "websocket: close 1012"),
    (4000, "custom reason", "websocket: close 4000: custom reason"),
    (3001, "中文", "websocket: close 3001: 中文"),
])
def test_peer_close_is_answered_with_its_code(build_dir, code, reason, text):
    seen = {}

    async def handler(ws):
        await ws.close(code, reason)
        seen["code"] = ws.close_code  # the code of our reply
        seen["reason"] = ws.close_reason

    s = serve(handler)
    try:
        assert run_probe(build_dir, s.url()) == ["connected", "error: " + text]
        assert wait_for(lambda: "code" in seen)
        assert seen == {"code": code, "reason": ""}
    finally:
        s.stop()


def wait_for(predicate, timeout=5):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def test_deflated_messages_are_inflated(build_dir):
    text = ("{\"printer_ip\":\"10.0.0.7\",\"printer_port\":9100,\"data_base64\":\"" +
            "QUJD" * 50000 + "\"}")
    blob = os.urandom(100000)

    async def handler(ws):
        await ws.send(text)
        await ws.send(blob)
        await ws.send(["part one, ", "part two"])
        await ws.send(text)  # no context carried over from the first
        await ws.close()

    factory = pmd.ServerPerMessageDeflateFactory(server_no_context_takeover=True,
                                                 client_no_context_takeover=True)
    s = serve(handler, extensions=[factory], create_protocol=deflate_protocol(
        "permessage-deflate; client_no_context_takeover; server_no_context_takeover"))
    try:
        out = run_probe(build_dir, s.url())
        assert out == [
            "connected deflate",
            f"message text {len(text)} {sha1(text.encode())}",
            f"message binary {len(blob)} {sha1(blob)}",
            f"message text 18 {sha1(b'part one, part two')}",
            f"message text {len(text)} {sha1(text.encode())}",
            "error: websocket: close 1000 (normal)",
        ]
    finally:
        s.stop()


# Frames no proper server sends: the client's failure text and the close frame it sends back
# (None: no close frame at all).
VIOLATIONS = [
    ("rsv1", server_frame(0xC1, b"x"), "websocket: RSV1 set", b"RSV1 set"),
    ("rsv2 rsv3", server_frame(0xB1, b"x"), "websocket: RSV2 set, RSV3 set", b"RSV2 set, RSV3 set"),
    ("bad opcode", server_frame(0x83), "websocket: bad opcode 3", b"bad opcode 3"),
    ("continuation first", server_frame(0x80, b"x"), "websocket: continuation after FIN",
     b"continuation after FIN"),
    ("data inside a message", server_frame(0x01, b"a") + server_frame(0x81, b"b"),
     "websocket: data before FIN", b"data before FIN"),
    ("long control", server_frame(0x89, b"p" * 126), "websocket: len > 125 for control",
     b"len > 125 for control"),
    ("fragmented control", server_frame(0x09, b"p"), "websocket: FIN not set on control",
     b"FIN not set on control"),
    ("masked", bytes([0x81, 0x81, 1, 2, 3, 4, ord("x") ^ 1]), "websocket: bad MASK", b"bad MASK"),
    ("all at once", bytes([0xFF, 0xFE]),
     "websocket: RSV1 set, RSV2 set, RSV3 set, bad opcode 15, bad MASK",
     b"RSV1 set, RSV2 set, RSV3 set, bad opcode 15, bad MASK"),
    ("bad close code", server_frame(0x88, close_payload(1005)), "websocket: bad close code 1005",
     b"bad close code 1005"),
    ("close code out of range", server_frame(0x88, close_payload(5000, b"x")),
     "websocket: bad close code 5000", b"bad close code 5000"),
    ("invalid utf8 close reason", server_frame(0x88, close_payload(1000, b"\xc3\x28")),
     "websocket: invalid utf8 payload in close frame", b"invalid utf8 payload in close frame"),
    ("top bit length", bytes([0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 1]),
     "websocket: read limit exceeded", None),
]


@pytest.mark.parametrize("name,script,text,close_reason", VIOLATIONS, ids=[v[0] for v in VIOLATIONS])
def test_protocol_violations(build_dir, name, script, text, close_reason):
    crafted = CraftedServer(script)
    try:
        out = run_probe(build_dir, crafted.url())
        assert out == ["connected", "error: " + text]
        assert crafted.done.wait(10)
        frames = crafted.frames()
        if close_reason is None:
            assert frames == []
        else:
            assert len(frames) == 1
            first, masked, key, payload, raw = frames[0]
            assert (first, masked) == (0x88, True)
            assert payload == close_payload(1002, close_reason)
    finally:
        crafted.close()


@pytest.mark.parametrize("payload,reply,text", [
    (b"", b"", "websocket: close 1005 (no status)"),
    (b"\x03", b"", "websocket: close 1005 (no status)"),
    (close_payload(1000), close_payload(1000), "websocket: close 1000 (normal)"),
    (close_payload(4999, b"reason"), close_payload(4999), "websocket: close 4999: reason"),
])
def test_close_reply_carries_the_code_and_no_reason(build_dir, payload, reply, text):
    crafted = CraftedServer(server_frame(0x88, payload))
    try:
        assert run_probe(build_dir, crafted.url()) == ["connected", "error: " + text]
        assert crafted.done.wait(10)
        (first, masked, key, got, raw), = crafted.frames()
        assert (first, masked, got) == (0x88, True, reply)
    finally:
        crafted.close()


def test_ping_between_fragments_is_answered_at_once(build_dir):
    crafted = CraftedServer([server_frame(0x01, b"ab"), server_frame(0x89, b"ping-1"), 0.3,
                             server_frame(0x80, b"cd"), server_frame(0x88, close_payload(1000))])
    try:
        out = run_probe(build_dir, crafted.url())
        assert out == ["connected", f"message text 4 {sha1(b'abcd')}",
                       "error: websocket: close 1000 (normal)"]
        assert crafted.done.wait(10)
        frames = crafted.frames()
        assert [(f[0], f[3]) for f in frames] == [(0x8A, b"ping-1"), (0x88, close_payload(1000))]
        assert all(f[1] for f in frames)
        assert frames[0][2] != frames[1][2]  # a fresh masking key per frame
    finally:
        crafted.close()


def test_connection_ended_without_close_frame(build_dir):
    crafted = CraftedServer(server_frame(0x81, b"last"), drop=True)
    try:
        out = run_probe(build_dir, crafted.url())
        assert out == ["connected", f"message text 4 {sha1(b'last')}",
                       "error: websocket: close 1006 (abnormal closure): unexpected EOF"]
    finally:
        crafted.close()


def test_connection_ended_inside_a_frame(build_dir):
    crafted = CraftedServer(server_frame(0x82, b"x" * 1000)[:500], drop=True)
    try:
        out = run_probe(build_dir, crafted.url())
        assert out == ["connected", "error: websocket: close 1006 (abnormal closure): unexpected EOF"]
    finally:
        crafted.close()


def test_pings_are_six_bytes_each_with_a_fresh_key(build_dir):
    crafted = CraftedServer([1.0, server_frame(0x88, close_payload(1000))])
    try:
        out = run_probe(build_dir, crafted.url(), "--pings", 3, "--ping-every-ms", 100)
        assert out == ["connected", "ping ok", "ping ok", "ping ok",
                       "error: websocket: close 1000 (normal)"]
        assert crafted.done.wait(10)
        frames = crafted.frames()
        pings = [f for f in frames if f[0] == 0x89]
        assert [len(f[4]) for f in pings] == [6, 6, 6]
        assert all(f[4][:2] == b"\x89\x80" for f in pings)
        assert len({f[2] for f in pings}) == 3
    finally:
        crafted.close()


def test_close_from_the_other_coroutine_ends_a_pending_read_at_once(build_dir):
    crafted = CraftedServer([5.0])
    try:
        started = time.monotonic()
        out = run_probe(build_dir, crafted.url(), "--close-after-ms", 200)
        assert time.monotonic() - started < 4
        assert out[:2] == ["connected", "closing"]
        assert out[2].startswith("error: read tcp 127.0.0.1:")
        assert out[2].endswith(": use of closed network connection")
    finally:
        crafted.close()


def test_windows_build_reads_answers_pings_and_closes(windows_build_dir, wine_env):
    exe = windows_build_dir / "tests" / "tools" / "ws_probe.exe"
    if not exe.exists():
        pytest.skip("ws_probe.exe is not built")
    blob = os.urandom(3 * 1024 * 1024)
    answered = []

    async def handler(ws):
        await ws.send(blob)
        await asyncio.wait_for(await ws.ping(b"from the back-end"), 10)
        answered.append(True)
        await ws.close(1001, "bye")

    s = serve(handler)
    try:
        proc = subprocess.run(["wine", str(exe), s.url(), "--token", "t"],
                              env={**os.environ, **wine_env}, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120)
        out = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n").splitlines()
        assert out == ["connected", f"message binary {len(blob)} {sha1(blob)}",
                       "error: websocket: close 1001 (going away): bye"]
        assert answered == [True]
        assert s.requests[0][1]["authorization"] == "Bearer t"
    finally:
        s.stop()
