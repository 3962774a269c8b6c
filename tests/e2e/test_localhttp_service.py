"""The local HTTP service over real sockets with real printer delivery: what a program on the PC
sees, what reaches the printer, and the log lines."""
import base64
import json
import os
import socket
import subprocess

import pytest

from localhttp_peers import (PrinterSink, Service, free_port, http_exchange, post_print,
                             wait_listening, wait_until)


@pytest.fixture(params=["linux", "windows"])
def serve_command(request, build_dir):
    """The service as the tool runs it: the Linux build, or the Windows build under Wine."""
    if request.param == "linux":
        tool = build_dir / "tests" / "tools" / "localhttp_serve"
        if not tool.exists():
            pytest.skip("localhttp_serve not built")
        return [str(tool)], None
    env = request.getfixturevalue("wine_env")
    exe = request.getfixturevalue("windows_build_dir") / "tests" / "tools" / "localhttp_serve.exe"
    if not exe.exists():
        pytest.skip("no Windows build of localhttp_serve")
    return ["wine", str(exe)], env


@pytest.fixture
def service(serve_command):
    svc = Service(*serve_command, port=free_port())
    try:
        wait_listening(svc.port, timeout=60)
        yield svc
    finally:
        svc.stop()


@pytest.fixture
def sink():
    s = PrinterSink()
    yield s
    s.close()


def job(port, data, ip="127.0.0.1"):
    return json.dumps({"ip": ip, "port": port, "data_b64": data})


def test_start_line_and_loopback_only(service):
    service.wait_log(f"[Tovarek] 本地 HTTP 服务已启动: http://127.0.0.1:{service.port}")
    assert http_exchange(service.port, b"GET /health HTTP/1.0\r\n\r\n").endswith(b"\r\n\r\nok")
    # Bound to 127.0.0.1 alone: another address of the machine (here another loopback one)
    # finds nothing.
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.2", service.port), timeout=5).close()


def test_print_reaches_the_printer_unchanged(service, sink):
    data = bytes(range(256)) * 40 + b"\r\n\x1b%-12345X"
    status, body = post_print(service.port, job(sink.port, base64.b64encode(data).decode()))
    assert (status, body) == (200, '{"status":"ok"}\n')
    assert wait_until(lambda: sink.finished())
    assert [j["data"] for j in sink.finished()] == [data]
    service.wait_log(f"[Tovarek] 打印到 127.0.0.1:{sink.port} (len={len(data)})")
    service.wait_log(f"[Tovarek] 打印成功: 127.0.0.1:{sink.port}")


def test_bad_data_is_refused_without_a_printer_connection(service, sink):
    status, body = post_print(service.port, job(sink.port, "QUJD-A=="))
    assert status == 400
    assert body == "bad data_b64: illegal base64 data at input byte 4\n"
    service.wait_log("[Tovarek] Base64 解码失败: illegal base64 data at input byte 4")
    # A printer connection would have been closed before the reply; a good job afterwards is the
    # only one the printer sees.
    assert post_print(service.port, job(sink.port, "QUJD"))[0] == 200
    assert wait_until(lambda: sink.finished())
    assert [j["data"] for j in sink.finished()] == [b"ABC"]


def test_unreachable_printer_is_a_bad_gateway(service):
    closed = free_port()
    status, body = post_print(service.port, job(closed, "QUJD"))
    assert status == 502
    assert body.startswith(f"print failed: dial tcp 127.0.0.1:{closed}: connectex: ")
    service.wait_log(f"[Tovarek] 连接打印机失败 127.0.0.1:{closed}: dial tcp 127.0.0.1:{closed}: ")


def test_a_port_in_use_gives_start_then_stop_line(serve_command):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        svc = Service(*serve_command, port=port)
        try:
            assert svc.proc.wait(timeout=60) == 1
        finally:
            svc.stop()
    lines = [line.split(" ", 2)[2] for line in svc.log() if line.count(" ") >= 2]
    assert lines[0] == f"[Tovarek] 本地 HTTP 服务已启动: http://127.0.0.1:{port}"
    assert lines[1].startswith(f"[Tovarek] HTTP 服务停止: listen tcp 127.0.0.1:{port}: bind: ")
    assert len(lines) == 2


def test_curl_posts_a_job_with_100_continue(service, sink):
    """curl holds the body back until the server says 100 Continue."""
    data = os.urandom(3000)
    out = subprocess.run(
        ["curl", "-s", "-i", "--max-time", "20", "-H", "Expect: 100-continue", "--data-binary",
         job(sink.port, base64.b64encode(data).decode()), f"http://127.0.0.1:{service.port}/print"],
        capture_output=True, check=True).stdout
    assert out.startswith(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")
    assert out.endswith(b'\r\n\r\n{"status":"ok"}\n')
    assert wait_until(lambda: sink.finished())
    assert [j["data"] for j in sink.finished()] == [data]
