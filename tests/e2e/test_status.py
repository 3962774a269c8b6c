"""GET /status on the agent's local service: what the people who run it see of the link, the jobs
and the printers, as JSON for programs and as a page for a browser."""
import base64
import json
import pathlib
import re
import struct
import subprocess
import tempfile

import pytest

from agent_fixtures import Agent, Backend, PrinterSink, free_port, wait_until
from localhttp_peers import chromium_command, have_chromium, http_exchange, post_print, wait_listening

TOKEN = "eyJTOKEN-never-shown-0123456789"
URL_SECRET = "abcdefghijklmnop"
RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$")


def get(port, path="/status", fields=b"", method=b"GET"):
    """(status, header fields as a dict with lower-case names, body) of one request."""
    raw = http_exchange(port, method + b" " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        b"Connection: close\r\n" + fields + b"\r\n")
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {k.lower(): v for k, v in (line.split(": ", 1) for line in lines[1:])}
    if headers.get("transfer-encoding") == "chunked":
        out = b""
        while True:
            size, _, body = body.partition(b"\r\n")
            n = int(size, 16)
            if n == 0:
                break
            out, body = out + body[:n], body[n + 2:]
        body = out
    return int(lines[0].split(" ")[1]), headers, body


def status(port):
    code, headers, body = get(port)
    assert code == 200
    assert headers["content-type"] == "application/json; charset=utf-8"
    text = body.decode("utf-8")  # strict: invalid UTF-8 fails here
    assert TOKEN not in text and URL_SECRET not in text
    return json.loads(text)


@pytest.fixture
def agent_with(agent_path, tmp_path):
    started = []

    def start(backend):
        port = free_port()
        config = {"backend_url": f"{backend.url}?token={URL_SECRET}", "jwt_token": TOKEN,
                  "reconnect_delay": 1}
        (tmp_path / "config.json").write_text(json.dumps(config))
        agent = Agent([str(agent_path), "-http", str(port)], cwd=tmp_path)
        started.append(agent)
        wait_listening(port)
        return agent, port

    yield start
    for agent in started:
        agent.stop()


def local_job(port, printer_port, data):
    body = json.dumps({"ip": "127.0.0.1", "port": printer_port,
                       "data_b64": base64.b64encode(data).decode()})
    return post_print(port, body)


def test_status_follows_the_link_and_the_jobs(agent_with):
    backend = Backend()
    printer = PrinterSink()
    refused = free_port()
    agent, port = agent_with(backend)
    try:
        agent.wait_line(r"已连接到后端")
        s = wait_until(lambda: (lambda s: s if s["backend"]["connected"] else None)(status(port)))
        assert s["version"] == "0.2.0"
        assert RFC3339.match(s["started"]) and RFC3339.match(s["backend"]["since"])
        assert s["pid"] == agent.proc.pid
        assert s["backend"]["url"] == f"{backend.url}?token=abcd%2A%2A%2A%2A"
        assert s["backend"]["connections"] == 1
        assert s["jobs"] == {"printed": 0, "failed": 0, "waiting": 0}
        assert s["printers"] == [] and s["recent"] == []

        backend.send_job(printer.port, b"from the back-end")
        agent.wait_line(r"打印成功")
        assert local_job(port, printer.port, b"local") == (200, '{"status":"ok"}\n')
        assert local_job(port, refused, b"nowhere")[0] == 502
        s = wait_until(lambda: (lambda s: s if s["jobs"]["failed"] else None)(status(port)))
        assert s["jobs"] == {"printed": 2, "failed": 1, "waiting": 0}
        recent = s["recent"]
        assert [(r["source"], r["printer"], r["bytes"], r["ok"]) for r in recent] == [
            ("local", f"127.0.0.1:{refused}", 7, False),
            ("local", f"127.0.0.1:{printer.port}", 5, True),
            ("backend", f"127.0.0.1:{printer.port}", 17, True),
        ]
        assert recent[0]["error"].startswith(f"dial tcp 127.0.0.1:{refused}: ")
        assert recent[1]["error"] == ""
        for r in recent:
            assert RFC3339.match(r["time"]) and isinstance(r["ms"], int) and r["ms"] >= 0
        printers = {p["printer"]: p for p in s["printers"]}
        assert set(printers) == {f"127.0.0.1:{refused}", f"127.0.0.1:{printer.port}"}
        assert printers[f"127.0.0.1:{refused}"]["last_ok"] is None
        assert printers[f"127.0.0.1:{refused}"]["last_error"] == recent[0]["error"]
        assert RFC3339.match(printers[f"127.0.0.1:{printer.port}"]["last_ok"])
        assert printers[f"127.0.0.1:{printer.port}"]["last_error"] is None

        # The back-end goes: not connected, with the reason, until it is back.
        backend_port = backend.port
        backend.stop()
        s = wait_until(lambda: (lambda s: s if not s["backend"]["connected"] else None)(status(port)))
        assert s["backend"]["last_error"] and RFC3339.match(s["backend"]["last_error_at"])
        agent.wait_line(r"连接失败: dial tcp 127\.0\.0\.1:%d: " % backend_port)
        s = status(port)
        assert s["backend"]["connected"] is False
        assert s["backend"]["last_error"].startswith(f"dial tcp 127.0.0.1:{backend_port}: ")
        backend = Backend(port=backend_port)
        s = wait_until(lambda: (lambda s: s if s["backend"]["connected"] else None)(status(port)))
        assert s["backend"]["connections"] == 2
        assert s["backend"]["last_error"].startswith(f"dial tcp 127.0.0.1:{backend_port}: ")
        # The page and the log keep the token out too.
        _, _, page = get(port, fields=b"Accept: text/html\r\n")
        assert TOKEN.encode() not in page and URL_SECRET.encode() not in page
        assert all(TOKEN not in line for line in agent.raw)
    finally:
        backend.stop()
        printer.close()


def test_head_pages_and_refusals(agent_with):
    backend = Backend()
    agent, port = agent_with(backend)
    try:
        agent.wait_line(r"已连接到后端")
        code, get_headers, body = get(port)
        head_raw = http_exchange(port, b"HEAD /status HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       b"Connection: close\r\n\r\n")
        head, _, rest = head_raw.partition(b"\r\n\r\n")
        assert rest == b""
        assert head.startswith(b"HTTP/1.1 200 OK\r\n")
        assert b"Content-Type: application/json; charset=utf-8\r\n" in head
        assert b"Content-Length: %d\r\n" % len(body) in head

        code, headers, page = get(port, fields=b"Accept: text/html,application/xhtml+xml,*/*;q=0.8\r\n")
        assert code == 200 and headers["content-type"] == "text/html; charset=utf-8"
        assert b'<meta http-equiv="refresh" content="5">' in page and b"<script" not in page

        for fields, reply in [
            (b"Origin: http://evil.test\r\n", b"forbidden: cross-origin request\n"),
            (b"Origin: null\r\n", b"forbidden: cross-origin request\n"),
        ]:
            code, _, body = get(port, fields=fields)
            assert (code, body) == (403, reply)
        raw = http_exchange(port, b"GET /status HTTP/1.1\r\nHost: evil.test:%d\r\nConnection: close\r\n\r\n"
                            % port)
        assert raw.startswith(b"HTTP/1.1 403 Forbidden\r\n")
        assert raw.endswith(b"\r\n\r\nforbidden: host not allowed\n")
        assert get(port, method=b"POST")[0] == 405
        # /health stays as it is.
        assert http_exchange(port, b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                             ).endswith(b"\r\n\r\nok")
    finally:
        backend.stop()


@pytest.mark.skipif(not have_chromium(), reason="chromium not installed")
def test_the_page_in_a_browser(agent_with, tmp_path):
    backend = Backend()
    printer = PrinterSink()
    agent, port = agent_with(backend)
    try:
        agent.wait_line(r"已连接到后端")
        backend.send_job(printer.port, b"<b>job</b>")
        agent.wait_line(r"打印成功")
        assert local_job(port, free_port(), b"x")[0] == 502
        with tempfile.TemporaryDirectory() as profile:
            command = chromium_command(profile, "MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
                                       f"http://127.0.0.1:{port}/status")
            command.insert(-1, "--dump-dom")
            dom = subprocess.run(command, capture_output=True, timeout=120, check=True).stdout.decode()
        # The browser took the page (it asked for HTML) and built its tables from it.
        assert "<title>Tovarek print agent</title>" in dom
        assert re.search(r"<th>Back-end</th><td class=\"ok\">connected</td>", dom)
        assert f"127.0.0.1:{printer.port}" in dom
        assert "connectex" in dom
        assert "<script" not in dom and TOKEN not in dom
    finally:
        backend.stop()
        printer.close()


def version_strings(exe):
    """The version resource of a Windows executable, read from the file by its own layout: the
    fixed file and product versions and the strings of its first string table."""
    data = exe.read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0"
    sections, optional_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from(
        "<H", data, pe + 20)[0]
    for i in range(sections):
        name, _, rva, _, raw = struct.unpack_from("<8sIIII", data, pe + 24 + optional_size + 40 * i)
        if name.rstrip(b"\0") == b".rsrc":
            break
    else:
        raise AssertionError("no resource section")

    def entry(offset, wanted=None):
        named, ids = struct.unpack_from("<HH", data, raw + offset + 12)
        for k in range(named + ids):
            ident, target = struct.unpack_from("<II", data, raw + offset + 16 + 8 * k)
            if wanted is None or ident == wanted:
                return target
        raise AssertionError(f"no resource {wanted}")

    language = entry(entry(entry(0, 16) & 0x7FFFFFFF) & 0x7FFFFFFF)  # RT_VERSION, first name
    data_rva, size = struct.unpack_from("<II", data, raw + language)
    blob = data[raw + data_rva - rva: raw + data_rva - rva + size]

    def node(offset):
        length, value_length, kind = struct.unpack_from("<HHH", blob, offset)
        end = blob.index(b"\0\0", offset + 6)
        end += (end - offset) % 2  # the key is UTF-16: its terminator starts on an even byte
        key = blob[offset + 6:end].decode("utf-16-le")
        value = (end + 2 + 3) & ~3
        size = value_length * (2 if kind == 1 else 1)
        children = (value + size + 3) & ~3
        return key, blob[value:value + size], children, offset + length

    key, fixed, children, end = node(0)
    assert key == "VS_VERSION_INFO"
    _, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    strings = {}
    while children < end:
        key, _, grand, next_child = node(children)
        if key == "StringFileInfo":
            _, _, pos, table_end = node(grand)
            while pos < table_end:
                k, v, _, after = node(pos)
                strings[k] = v.decode("utf-16-le").rstrip("\0")
                pos = (after + 3) & ~3
        children = (next_child + 3) & ~3
    numbers = lambda ms, ls: (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    return numbers(file_ms, file_ls), numbers(product_ms, product_ls), strings


def test_windows_build_carries_the_version_of_the_build(windows_build_dir):
    cmake = (pathlib.Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    major, minor, patch = re.search(r"project\(tovarek_agent VERSION (\d+)\.(\d+)\.(\d+)",
                                    cmake).groups()
    file_version, product_version, strings = version_strings(
        windows_build_dir / "cmd" / "tovarek-agent.exe")
    expected = (int(major), int(minor), int(patch), 0)
    assert file_version == expected and product_version == expected
    assert strings["FileVersion"] == strings["ProductVersion"] == f"{major}.{minor}.{patch}"
    assert strings["FileDescription"] == "Tovarek print agent"
    assert strings["CompanyName"] == "Tovarek"
    assert strings["OriginalFilename"] == "tovarek-agent.exe"


def test_windows_build_under_wine(windows_build_dir, wine_env, tmp_path):
    backend = Backend()
    port = free_port()
    config = {"backend_url": backend.url, "jwt_token": TOKEN, "reconnect_delay": 1}
    (tmp_path / "config.json").write_text(json.dumps(config))
    exe = windows_build_dir / "cmd" / "tovarek-agent.exe"
    agent = Agent(["wine", str(exe), "-http", str(port)], cwd=tmp_path, env=wine_env)
    backend_up = True
    try:
        agent.wait_line(r"已连接到后端", timeout=60)
        wait_listening(port)
        s = status(port)
        assert s["version"] == "0.2.0" and s["backend"]["connected"] is True
        assert RFC3339.match(s["started"]) and RFC3339.match(s["backend"]["since"])
        assert isinstance(s["pid"], int) and s["pid"] > 0
        backend.stop()
        backend_up = False
        s = wait_until(lambda: (lambda s: s if not s["backend"]["connected"] else None)(status(port)))
        assert s["backend"]["last_error"]
    finally:
        agent.stop()
        if backend_up:
            backend.stop()
