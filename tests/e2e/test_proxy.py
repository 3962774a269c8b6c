"""Tunnels through real proxies, opened by tests/tools/proxy_probe the way the back-end connection
opens them: tinyproxy for HTTP CONNECT, microsocks for SOCKS5, each to a loopback echo server that
speaks first, so a reader that swallowed bytes behind the proxy's answer would show."""
import os
import shutil
import socket
import subprocess
import threading

import pytest

from agent_fixtures import free_port, wait_until

TARGET = "echo.test"  # a name: loopback addresses and localhost never go through a proxy
GREETING = "HELLO|"
PROXY_VARS = {"http_proxy", "https_proxy", "no_proxy", "request_method"}


@pytest.fixture(scope="module")
def target_name(tmp_path_factory):
    """Gives TARGET an address through a private /etc/hosts, inside the suite's own namespaces."""
    if os.geteuid() != 0:
        pytest.skip("needs root for a private /etc/hosts")
    # tests/e2e/run gives the suite new mount and network namespaces together; a network with
    # nothing but loopback shows that we are inside them and the mount below stays private.
    if [name for _, name in socket.if_nameindex()] != ["lo"]:
        pytest.skip("not inside the suite's private namespaces (run through tests/e2e/run)")
    hosts = tmp_path_factory.mktemp("hosts") / "hosts"
    hosts.write_text(f"127.0.0.1 localhost {TARGET}\n::1 localhost\n")
    subprocess.run(["mount", "--bind", str(hosts), "/etc/hosts"], check=True)
    yield TARGET
    subprocess.run(["umount", "/etc/hosts"], check=False)


class EchoServer:
    """Greets each connection at once, then echoes one line back and closes."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    @staticmethod
    def _serve(conn):
        with conn:
            conn.settimeout(20)
            try:
                conn.sendall(GREETING.encode())
                data = b""
                while not data.endswith(b"\n"):
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                conn.sendall(data)
            except OSError:
                pass

    def close(self):
        self.sock.close()


@pytest.fixture(scope="module")
def echo():
    server = EchoServer()
    yield server
    server.close()


def listening(port):
    out = subprocess.run(["ss", "-Hltn", f"sport = :{port}"], capture_output=True, text=True)
    return bool(out.stdout.strip())


class Daemon:
    def __init__(self, argv, port, log):
        self.port = port
        self.log = log
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT)
        if not wait_until(lambda: listening(port) or self.proc.poll() is not None, 10) \
                or self.proc.poll() is not None:
            self.stop()
            raise RuntimeError(f"{argv[0]} did not start listening on {port}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)


def need(binary):
    if shutil.which(binary) is None:
        pytest.skip(f"{binary} is not installed")


@pytest.fixture(scope="module")
def tinyproxy(tmp_path_factory):
    """Starts tinyproxy on demand: tinyproxy(auth=None or (user, password))."""
    need("tinyproxy")
    started = []

    def start(auth=None):
        d = tmp_path_factory.mktemp("tinyproxy")
        port = free_port()
        lines = [f"Port {port}", "Listen 127.0.0.1", "Allow 127.0.0.1", "DisableViaHeader Yes",
                 "LogLevel Info", "MaxClients 20"]
        if auth:
            lines.append(f"BasicAuth {auth[0]} {auth[1]}")
        (d / "tinyproxy.conf").write_text("\n".join(lines) + "\n")
        log = open(d / "log", "wb")
        daemon = Daemon(["tinyproxy", "-d", "-c", str(d / "tinyproxy.conf")], port, log)
        started.append(daemon)
        return daemon

    yield start
    for daemon in started:
        daemon.stop()
        daemon.log.close()


@pytest.fixture(scope="module")
def microsocks(tmp_path_factory):
    """Starts microsocks on demand: microsocks(auth=None or (user, password))."""
    need("microsocks")
    started = []

    def start(auth=None):
        d = tmp_path_factory.mktemp("microsocks")
        port = free_port()
        argv = ["microsocks", "-i", "127.0.0.1", "-p", str(port)]
        if auth:
            argv += ["-u", auth[0], "-P", auth[1]]
        log = open(d / "log", "wb")
        daemon = Daemon(argv, port, log)
        started.append(daemon)
        return daemon

    yield start
    for daemon in started:
        daemon.stop()
        daemon.log.close()


def run_probe(exe, env, host, port, scheme="ws", message="ping\n", wrapper=()):
    full = {k: v for k, v in os.environ.items() if k.lower() not in PROXY_VARS}
    full.update(env)
    r = subprocess.run([*wrapper, str(exe), scheme, host, str(port), message], env=full,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=90)
    out = r.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    return r.returncode, out


@pytest.fixture(scope="module")
def probe(build_dir):
    exe = build_dir / "tests" / "tools" / "proxy_probe"
    if not exe.exists():
        pytest.skip("proxy_probe is not built")
    return exe


def opened(out, via):
    return f"choice {via}" in out and f"received {GREETING}ping\n" in out


def test_http_connect_tunnel_without_and_with_basic_auth(probe, target_name, echo, tinyproxy):
    open_proxy = tinyproxy()
    code, out = run_probe(probe, {"HTTP_PROXY": f"http://127.0.0.1:{open_proxy.port}"},
                          target_name, echo.port)
    assert code == 0 and opened(out, f"http 127.0.0.1:{open_proxy.port}"), out

    guarded = tinyproxy(auth=("agent", "Pr0xy-pass"))
    env = {"HTTPS_PROXY": f"http://agent:Pr0xy-pass@127.0.0.1:{guarded.port}"}
    code, out = run_probe(probe, env, target_name, echo.port, scheme="wss")
    assert code == 0 and opened(out, f"http 127.0.0.1:{guarded.port}"), out


# tinyproxy answers missing credentials with 407 and wrong ones with 401.
@pytest.mark.parametrize("userinfo, reason", [
    ("", "Proxy Authentication Required"),
    ("agent@", "Proxy Authentication Required"),  # a user name alone sends no credentials
    ("agent:wrong-pass@", "Unauthorized"),
])
def test_http_proxy_refusing_credentials_fails_with_its_reason(probe, target_name, echo,
                                                               tinyproxy, userinfo, reason):
    guarded = tinyproxy(auth=("agent", "Pr0xy-pass"))
    env = {"HTTP_PROXY": f"http://{userinfo}127.0.0.1:{guarded.port}"}
    code, out = run_probe(probe, env, target_name, echo.port)
    assert code == 1
    assert out.endswith(f"failed {reason}\n"), out
    assert "wrong-pass" not in out


def test_http_proxy_that_cannot_reach_the_target(probe, target_name, tinyproxy):
    proxy = tinyproxy()
    code, out = run_probe(probe, {"http_proxy": f"127.0.0.1:{proxy.port}"}, target_name,
                          free_port())
    assert code == 1
    assert f"choice http 127.0.0.1:{proxy.port}" in out, out
    assert "failed Unable to connect\n" in out, out


def test_socks5_tunnel_without_and_with_password(probe, target_name, echo, microsocks):
    open_proxy = microsocks()
    code, out = run_probe(probe, {"HTTP_PROXY": f"socks5://127.0.0.1:{open_proxy.port}"},
                          target_name, echo.port)
    assert code == 0 and opened(out, f"socks5 127.0.0.1:{open_proxy.port}"), out

    guarded = microsocks(auth=("alice", "s0cks-pass"))
    env = {"https_proxy": f"socks5://alice:s0cks-pass@127.0.0.1:{guarded.port}"}
    code, out = run_probe(probe, env, target_name, echo.port, scheme="wss")
    assert code == 0 and opened(out, f"socks5 127.0.0.1:{guarded.port}"), out


@pytest.mark.parametrize("userinfo, text", [
    ("", "proxy: socks5: the proxy requires authentication"),
    ("alice:wrong-pass@", "proxy: socks5: authentication failed for user alice"),
])
def test_socks5_refusing_credentials(probe, target_name, echo, microsocks, userinfo, text):
    guarded = microsocks(auth=("alice", "s0cks-pass"))
    env = {"HTTP_PROXY": f"socks5://{userinfo}127.0.0.1:{guarded.port}"}
    code, out = run_probe(probe, env, target_name, echo.port)
    assert code == 1
    assert f"failed {text}\n" in out, out
    assert "wrong-pass" not in out


def test_socks5_proxy_that_cannot_reach_the_target(probe, target_name, microsocks):
    proxy = microsocks()
    port = free_port()
    code, out = run_probe(probe, {"HTTP_PROXY": f"socks5://127.0.0.1:{proxy.port}"}, target_name,
                          port)
    assert code == 1
    assert (f"failed proxy: socks5: the proxy could not connect to {target_name}:{port}: "
            "connection refused\n") in out, out


def test_no_proxy_and_loopback_go_direct(probe, target_name, echo):
    dead = f"http://127.0.0.1:{free_port()}"
    code, out = run_probe(probe, {"HTTP_PROXY": dead, "NO_PROXY": f"other.test, .x, {target_name}"},
                          target_name, echo.port)
    assert code == 0 and opened(out, "direct"), out
    code, out = run_probe(probe, {"HTTP_PROXY": dead}, "127.0.0.1", echo.port)
    assert code == 0 and opened(out, "direct"), out


def test_cgi_environment_refuses_the_ws_proxy_only(probe, target_name, echo, tinyproxy):
    proxy = tinyproxy()
    url = f"http://127.0.0.1:{proxy.port}"
    code, out = run_probe(probe, {"HTTP_PROXY": url, "REQUEST_METHOD": "GET",
                                  "NO_PROXY": target_name}, target_name, echo.port)
    assert code == 1
    assert "failed proxy: refusing to use HTTP_PROXY while REQUEST_METHOD is set (CGI)\n" in out
    code, out = run_probe(probe, {"HTTPS_PROXY": url, "REQUEST_METHOD": "GET"}, target_name,
                          echo.port, scheme="wss")
    assert code == 0 and opened(out, "http"), out


def test_unknown_scheme_fails(probe, target_name, echo):
    code, out = run_probe(probe, {"HTTPS_PROXY": "https://user:secret@proxy.test:443"},
                          target_name, echo.port, scheme="wss")
    assert code == 1
    assert out.endswith("failed proxy: unknown scheme: https\n"), out


@pytest.fixture(scope="module")
def wine_probe(windows_build_dir, wine_env):
    exe = windows_build_dir / "tests" / "tools" / "proxy_probe.exe"
    if not exe.exists():
        pytest.skip("no Windows proxy_probe.exe")
    return exe, wine_env


def test_windows_build_tunnels_through_both_kinds(wine_probe, target_name, echo, tinyproxy,
                                                  microsocks):
    exe, wine_env = wine_probe
    http = tinyproxy(auth=("agent", "Pr0xy-pass"))
    socks = microsocks(auth=("alice", "s0cks-pass"))
    for var, url, via in [
        ("HTTP_PROXY", f"http://agent:Pr0xy-pass@127.0.0.1:{http.port}", "http"),
        ("HTTPS_PROXY", f"socks5://alice:s0cks-pass@127.0.0.1:{socks.port}", "socks5"),
    ]:
        scheme = "wss" if var == "HTTPS_PROXY" else "ws"
        code, out = run_probe(exe, {**wine_env, var: url}, target_name, echo.port, scheme=scheme,
                              wrapper=("wine",))
        assert code == 0 and opened(out, via), out
