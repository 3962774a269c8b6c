"""The WebSocket client opening through a proxy named in the environment: tinyproxy for HTTP
CONNECT and microsocks for SOCKS5, in front of a python3-websockets back-end. The proxy module's own
rules are tested with it; here it is the wiring: dial the proxy, tunnel, then the handshake."""
import os
import shutil
import socket
import subprocess

import pytest

from ws_peers import WsServer, free_port, probe_env, run_probe, sha1, wait_until

BACKEND = "backend.test"  # a name: loopback addresses never go through a proxy


@pytest.fixture(scope="module")
def backend_name(tmp_path_factory):
    if os.geteuid() != 0:
        pytest.skip("needs root for a private /etc/hosts")
    # tests/e2e/run gives the suite private mount and network namespaces; only there may the hosts
    # file be replaced, and only there does the network hold nothing but the loopback interface.
    if [name for _, name in socket.if_nameindex()] != ["lo"]:
        pytest.skip("not inside the suite's private namespaces (run through tests/e2e/run)")
    hosts = tmp_path_factory.mktemp("hosts") / "hosts"
    hosts.write_text(f"127.0.0.1 localhost {BACKEND}\n::1 localhost\n")
    subprocess.run(["mount", "--bind", str(hosts), "/etc/hosts"], check=True)
    yield BACKEND
    subprocess.run(["umount", "/etc/hosts"], check=False)


@pytest.fixture(scope="module")
def backend():
    async def greet(ws):
        await ws.send("through")

    s = WsServer(greet)
    yield s
    s.stop()


def listening(port):
    out = subprocess.run(["ss", "-Hltn", f"sport = :{port}"], capture_output=True, text=True)
    return bool(out.stdout.strip())


@pytest.fixture
def daemon(tmp_path):
    started = []

    def start(argv, port):
        if shutil.which(argv[0]) is None:
            pytest.skip(f"{argv[0]} is not installed")
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        started.append(proc)
        assert wait_until(lambda: listening(port) or proc.poll() is not None, 10)
        assert proc.poll() is None
        return port

    yield start
    for proc in started:
        proc.terminate()
        proc.wait(10)


def probe(build_dir, url, env, *args):
    full = probe_env()
    full.update(env)
    return run_probe(build_dir, url, *args, env=full)


def test_through_an_http_connect_tunnel(build_dir, backend_name, backend, daemon, tmp_path):
    port = free_port()
    conf = tmp_path / "tinyproxy.conf"
    conf.write_text(f"Port {port}\nListen 127.0.0.1\nAllow 127.0.0.1\nDisableViaHeader Yes\n")
    daemon(["tinyproxy", "-d", "-c", str(conf)], port)
    out = probe(build_dir, f"ws://{backend_name}:{backend.port}/agent",
                {"HTTP_PROXY": f"http://127.0.0.1:{port}"}, "--messages", 1)
    assert out == ["connected", f"message text 7 {sha1(b'through')}"]
    assert backend.requests[-1][1]["host"] == f"{backend_name}:{backend.port}"


def test_through_socks5(build_dir, backend_name, backend, daemon):
    port = free_port()
    daemon(["microsocks", "-i", "127.0.0.1", "-p", str(port)], port)
    out = probe(build_dir, f"ws://{backend_name}:{backend.port}/agent",
                {"http_proxy": f"socks5://127.0.0.1:{port}"}, "--messages", 1)
    assert out == ["connected", f"message text 7 {sha1(b'through')}"]


def test_a_proxy_that_never_answers_is_cut_off_by_the_opening_limit(build_dir, backend_name,
                                                                    backend):
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(1)
    try:
        port = silent.getsockname()[1]
        out = probe(build_dir, f"ws://{backend_name}:{backend.port}/agent",
                    {"HTTP_PROXY": f"http://127.0.0.1:{port}"}, "--limit-ms", 500)
        assert len(out) == 1 and out[0].startswith("error: proxy: "), out
        assert out[0].endswith(f"->127.0.0.1:{port}: i/o timeout"), out
    finally:
        silent.close()


def test_the_proxy_is_dialled_not_the_back_end(build_dir, backend_name, backend):
    refused = free_port()
    out = probe(build_dir, f"ws://{backend_name}:{backend.port}/agent",
                {"HTTP_PROXY": f"http://127.0.0.1:{refused}"})
    assert len(out) == 1 and out[0].startswith(f"error: dial tcp 127.0.0.1:{refused}: "), out
