"""The agent's own start-up of the local HTTP service beside its back-end link."""
import base64
import json
import socket

import pytest

from agent_fixtures import Agent, Backend, PrinterSink, wait_until
from localhttp_peers import http_exchange, post_print, wait_listening


@pytest.fixture
def backend():
    b = Backend()
    yield b
    b.stop()


def start(agent_path, tmp_path, backend, *args):
    config = {"backend_url": backend.url, "jwt_token": "t", "reconnect_delay": 1}
    (tmp_path / "config.json").write_text(json.dumps(config))
    return Agent([str(agent_path), *args], cwd=tmp_path)


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def test_default_port_serves_health_and_prints_beside_the_back_end(agent_path, tmp_path, backend):
    printer = PrinterSink()
    agent = start(agent_path, tmp_path, backend)  # no flags: config.json and port 9110
    try:
        agent.wait_line(r"^\[Tovarek\] 本地 HTTP 服务已启动: http://127\.0\.0\.1:9110$")
        agent.wait_line(r"已连接到后端")
        wait_listening(9110)
        assert http_exchange(9110, b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").endswith(b"\r\n\r\nok")
        body = json.dumps({"ip": "127.0.0.1", "port": printer.port,
                           "data_b64": base64.b64encode(b"local job").decode()}).encode()
        assert post_print(9110, body) == (200, '{"status":"ok"}\n')
        backend.send_job(printer.port, b"remote job")
        wait_until(lambda: len(printer.finished()) == 2)
        assert sorted(j["data"] for j in printer.finished()) == [b"local job", b"remote job"]
    finally:
        agent.stop()
        printer.close()


@pytest.mark.parametrize("value", ["0", "-1"])
def test_zero_or_negative_port_starts_no_service(agent_path, tmp_path, backend, value):
    agent = start(agent_path, tmp_path, backend, "-http", value)
    try:
        agent.wait_line(r"已连接到后端")
        assert agent.count(r"本地 HTTP 服务") == 0
        assert not listening(9110)
    finally:
        agent.stop()


def test_port_in_use_stops_the_service_and_the_link_goes_on(agent_path, tmp_path, backend):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    port = taken.getsockname()[1]
    agent = start(agent_path, tmp_path, backend, "-http", str(port))
    try:
        i = agent.wait_line(r"^\[Tovarek\] 本地 HTTP 服务已启动: http://127\.0\.0\.1:%d$" % port)
        agent.wait_line(r"^\[Tovarek\] HTTP 服务停止: .+", start=i)
        agent.wait_line(r"已连接到后端")
        backend.close_current()
        agent.wait_line(r"1 秒后重连")
        agent.wait_line(r"已连接到后端", start=agent.wait_line(r"1 秒后重连"))
        assert agent.count(r"本地 HTTP 服务已启动") == 1
    finally:
        agent.stop()
        taken.close()


def test_port_above_65535_fails_to_listen(agent_path, tmp_path, backend):
    agent = start(agent_path, tmp_path, backend, "-http", "65536")
    try:
        i = agent.wait_line(r"^\[Tovarek\] 本地 HTTP 服务已启动: http://127\.0\.0\.1:65536$")
        agent.wait_line(r"^\[Tovarek\] HTTP 服务停止: .+", start=i)
        agent.wait_line(r"已连接到后端")
    finally:
        agent.stop()
