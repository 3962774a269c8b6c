"""The WebSocket client's opening handshake against python3-websockets and hand-made answers."""
import http
import socket
import time

import pytest

from ws_peers import (CraftedServer, WsServer, accept_key, deflate_protocol, run_probe,
                      server_frame, sha1)


async def greet(ws):
    await ws.send("hello")


@pytest.fixture
def server():
    s = WsServer(greet)
    yield s
    s.stop()


def test_request_carries_path_query_host_agent_and_token(build_dir, server):
    out = run_probe(build_dir, server.url("/agent/v1?tenant=7&x=%2F#fragment"), "--token", "t0k3n",
                    "--messages", 1)
    assert out == ["connected", f"message text 5 {sha1(b'hello')}"]
    path, headers = server.requests[0]
    assert path == "/agent/v1?tenant=7&x=%2F"
    assert headers["host"] == f"127.0.0.1:{server.port}"
    assert headers["authorization"] == "Bearer t0k3n"
    assert headers["user-agent"] == "Tovarek-Agent/0.2"
    assert headers["upgrade"] == "websocket"
    assert headers["connection"] == "Upgrade"
    assert headers["sec-websocket-version"] == "13"
    assert "sec-websocket-extensions" not in headers
    assert "sec-websocket-protocol" not in headers


@pytest.mark.parametrize("path,want", [("", "/"), ("?", "/?"), ("/a%20b?", "/a%20b?")])
def test_request_target_keeps_empty_path_and_empty_query(build_dir, path, want):
    crafted = CraftedServer(linger=0.5)
    try:
        run_probe(build_dir, f"ws://127.0.0.1:{crafted.port}{path}", "--limit-ms", 3000)
        assert crafted.requests[0].split("\r\n")[0] == f"GET {want} HTTP/1.1"
    finally:
        crafted.close()


def test_empty_token_sends_bearer_alone(build_dir, server):
    run_probe(build_dir, server.url(), "--token", "", "--messages", 1)
    assert server.requests[0][1]["authorization"] == "Bearer"


def test_token_cannot_add_header_lines(build_dir, server):
    run_probe(build_dir, server.url(), "--token", "a\r\nX-Injected: 1", "--messages", 1)
    headers = server.requests[0][1]
    assert "x-injected" not in headers
    assert headers["authorization"] == "Bearer a  X-Injected: 1"


def test_default_port_and_host_without_port(build_dir):
    # Port 80 is free inside the suite's own network namespace.
    s = WsServer(greet, port=80)
    try:
        out = run_probe(build_dir, "WS://127.0.0.1/agent", "--messages", 1)
        assert out[0] == "connected"
        assert s.requests[0][1]["host"] == "127.0.0.1"
    finally:
        s.stop()


@pytest.mark.parametrize("bind,host", [("::1", "[::1]"), ("127.0.0.1", "localhost")])
def test_ipv6_literals_and_names(build_dir, bind, host):
    s = WsServer(greet, host=bind)
    try:
        out = run_probe(build_dir, f"ws://{host}:{s.port}/", "--messages", 1)
        assert out == ["connected", f"message text 5 {sha1(b'hello')}"]
        assert s.requests[0][1]["host"] == f"{host}:{s.port}"
    finally:
        s.stop()


@pytest.mark.parametrize("status", [401, 403, 302, 500])
def test_refused_upgrade_is_a_bad_handshake_without_status(build_dir, status):
    def refuse(path, headers):
        extra = [("Location", "ws://127.0.0.1:1/")] if status == 302 else []
        return http.HTTPStatus(status), extra, b"secret body text\n"

    s = WsServer(greet, process_request=refuse)
    try:
        out = run_probe(build_dir, s.url(), "--token", "wrong")
        assert out == ["error: websocket: bad handshake"]
        assert len(s.requests) == 1  # a redirect is not followed
    finally:
        s.stop()


@pytest.mark.parametrize("url", [
    "http://{addr}/", "https://{addr}/", "ws://user@{addr}/", "ws://user:pw@{addr}/",
    "ws://@{addr}/", "",
])
def test_malformed_urls_fail_before_any_connection(build_dir, url):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(0.3)
    addr = f"127.0.0.1:{listener.getsockname()[1]}"
    try:
        out = run_probe(build_dir, url.format(addr=addr))
        assert out == ["error: malformed ws or wss URL"]
        with pytest.raises(socket.timeout):
            listener.accept()
    finally:
        listener.close()


def test_opening_limit_names_the_step_cut_off(build_dir):
    # Accepts the connection and never answers.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(1)
    try:
        port = silent.getsockname()[1]
        started = time.monotonic()
        out = run_probe(build_dir, f"ws://127.0.0.1:{port}/", "--limit-ms", 500)
        assert len(out) == 1
        assert out[0].startswith("error: read tcp 127.0.0.1:")
        assert out[0].endswith(f"->127.0.0.1:{port}: i/o timeout")
        assert time.monotonic() - started < 10
    finally:
        silent.close()


def test_connection_ended_during_the_answer(build_dir):
    crafted = CraftedServer(answer=lambda key: b"HTTP/1.1 101 Switching", drop=True)
    try:
        out = run_probe(build_dir, crafted.url(), "--limit-ms", 5000)
        assert len(out) == 1 and out[0].endswith(": unexpected EOF"), out
    finally:
        crafted.close()


def test_frames_in_the_same_read_as_the_answer_are_not_lost(build_dir):
    def answer(key):
        return (f"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
                f"Sec-WebSocket-Accept: {accept_key(key)}\r\n\r\n").encode() + \
            server_frame(0x81, b"first") + server_frame(0x82, b"second")

    crafted = CraftedServer(answer=answer, linger=0.5)
    try:
        out = run_probe(build_dir, crafted.url(), "--messages", 2)
        assert out == ["connected", f"message text 5 {sha1(b'first')}",
                       f"message binary 6 {sha1(b'second')}"]
    finally:
        crafted.close()


@pytest.mark.parametrize("answer_lines", [
    "Upgrade: websocket\r\nConnection: Upgrade\r\n",  # no accept
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n",
    "Connection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n",  # no upgrade
])
def test_answer_checks(build_dir, answer_lines):
    crafted = CraftedServer(answer=lambda key: (
        "HTTP/1.1 101 Switching Protocols\r\n" + answer_lines.format(accept=accept_key(key)) +
        "\r\n").encode(), linger=0.5)
    try:
        assert run_probe(build_dir, crafted.url()) == ["error: websocket: bad handshake"]
    finally:
        crafted.close()


def test_deflate_without_both_no_context_takeover_flags_is_refused(build_dir):
    import websockets.extensions.permessage_deflate as pmd

    s = WsServer(greet, create_protocol=deflate_protocol("permessage-deflate"),
                 extensions=[pmd.ServerPerMessageDeflateFactory(server_no_context_takeover=True)])
    try:
        out = run_probe(build_dir, s.url())
        assert out == ["error: websocket: invalid compression negotiation"]
    finally:
        s.stop()
