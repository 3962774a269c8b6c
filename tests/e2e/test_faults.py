"""Fault runs: the agent against peers that fail at chosen moments, many times in a row. Each test
asserts what must still hold afterwards: a reconnect after every failure, the next job printed
intact, the local service answering, and descriptors and threads back to their idle count."""
import base64
import json
import os
import resource
import socket
import ssl
import struct
import threading
import time

import pytest
import websockets

from agent_fixtures import Agent, Backend, Listener, PrinterSink, free_port, wait_until
from localhttp_peers import http_exchange, post_print, wait_listening
from tls_fixtures import BindMount, make_pki
from ws_peers import accept_key, server_frame

RESET = struct.pack("ii", 1, 0)  # SO_LINGER on with no time: close() sends a reset


def reset(sock):
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
    except OSError:
        pass
    sock.close()


def descriptors(agent):
    return len(os.listdir("/proc/%d/fd" % agent.proc.pid))


def threads(agent):
    with open("/proc/%d/status" % agent.proc.pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count")


def job_text(port, data, ip="127.0.0.1"):
    return json.dumps({"printer_ip": ip, "printer_port": port,
                       "data_base64": base64.b64encode(data).decode()})


def start_agent(agent_path, tmp_path, url, http_port=0, env=None):
    config = {"backend_url": url, "jwt_token": "tok", "reconnect_delay": 1}
    (tmp_path / "config.json").write_text(json.dumps(config))
    return Agent([str(agent_path), "-http", str(http_port)], cwd=tmp_path, env=env)


@pytest.fixture
def agents():
    started = []
    yield started
    for a in started:
        a.stop()


@pytest.fixture
def printer():
    p = PrinterSink()
    yield p
    p.close()


@pytest.fixture(scope="module")
def private_names(tmp_path_factory):
    """backend.test and printer names through a private /etc/hosts (the suite's mount namespace)."""
    if os.geteuid() != 0 or [n for _, n in socket.if_nameindex()] != ["lo"]:
        pytest.skip("needs the suite's private namespaces (run through tests/e2e/run)")
    hosts = tmp_path_factory.mktemp("hosts") / "hosts"
    hosts.write_text("127.0.0.1 localhost backend.test\n::1 localhost\n")
    with BindMount(hosts, "/etc/hosts"):
        yield


# --- the back-end failing at chosen moments -----------------------------------------------------

class ScriptedBackend(Listener):
    """A back-end that plays one fault per connection, in the order given, then serves properly:
    completes the opening and sends the jobs queued with `send()`."""

    def __init__(self, faults, printer_port):
        self.faults = list(faults)
        self.printer_port = printer_port
        self.played = []
        self.proper = []  # sockets of proper connections, newest last
        self.slow = None  # the printer that mid-delivery faults use
        super().__init__()

    @property
    def url(self):
        return "ws://127.0.0.1:%d/agent" % self.port

    def accepted(self, conn):
        try:
            self._serve(conn)
        except OSError:
            conn.close()

    def _request(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                raise OSError("client went")
            data += chunk
        key = ""
        for line in data.split(b"\r\n"):
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"sec-websocket-key":
                key = value.strip().decode()
        return ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n" % accept_key(key)).encode()

    def _serve(self, conn):
        fault = self.faults.pop(0) if self.faults else None
        if fault == "before-request":
            reset(conn)  # the opening request is not even read
            self.played.append(fault)
            return
        answer = self._request(conn)
        if fault == "mid-opening":
            conn.sendall(answer[:len(answer) // 2])
            time.sleep(0.05)
            reset(conn)
        elif fault == "mid-message":
            conn.sendall(answer)
            # A text frame that announces 100 000 bytes and brings 20.
            conn.sendall(bytes([0x81, 127]) + (100000).to_bytes(8, "big") + b'{"printer_ip":"127.')
            time.sleep(0.05)
            reset(conn)
        elif fault == "mid-delivery":
            conn.sendall(answer)
            before = len(self.slow.jobs)
            conn.sendall(server_frame(0x81, job_text(self.slow.port, DELIVERY_JOB).encode()))
            # Gone while the agent writes to a printer that is not reading yet.
            assert wait_until(lambda: len(self.slow.jobs) > before, 10)
            reset(conn)
        else:
            # Known before the answer goes out: the test sends as soon as the agent says it is
            # connected.
            self.proper.append(conn)
            conn.sendall(answer)
            return
        self.played.append(fault)

    def send(self, data, port=None):
        conn = self.proper[-1]
        conn.sendall(server_frame(0x82, job_text(port or self.printer_port, data).encode()))

    def close(self):
        self.sock.close()
        for c in self.proper:
            c.close()


DELIVERY_JOB = bytes(range(256)) * 16384  # 4 MiB: more than the socket buffers take at once


def test_back_end_failing_at_every_moment_many_times(agent_path, tmp_path, agents, printer):
    moments = ["before-request", "mid-opening", "mid-message", "mid-delivery"]
    rounds = 5
    slow = PrinterSink(delay_read=0.5)
    backend = ScriptedBackend(["proper"] + moments * rounds, printer.port)
    backend.slow = slow
    try:
        agent = start_agent(agent_path, tmp_path, backend.url)
        agents.append(agent)
        agent.wait_line(r"已连接到后端")
        # A first large job starts what stays for good (the decode worker).
        backend.send(DELIVERY_JOB)
        agent.wait_line(r"打印成功")
        time.sleep(0.5)
        idle_fds, idle_threads = descriptors(agent), threads(agent)
        backend.proper[-1].close()  # the first connection ends; the faults follow
        assert wait_until(lambda: len(backend.proper) == 2, timeout=120), backend.played
        assert backend.played == moments * rounds
        agent.wait_line(r"已连接到后端", start=agent.wait_line(r"已连接到后端") + 1)
        for i in range(5):
            backend.send(b"after the faults %d\n" % i)
        wait_until(lambda: len(printer.finished()) == 6)
        assert [j["data"] for j in printer.finished()] == [DELIVERY_JOB] + [
            b"after the faults %d\n" % i for i in range(5)]
        # Every fault ended its connection with one line and a reconnect.
        assert agent.count(r"^\[Tovarek\] 连接失败: ") == 2 * rounds
        assert agent.count(r"^\[Tovarek\] 读取消息失败: ") == 2 * rounds + 1
        assert agent.count(r"^\[Tovarek\] 1 秒后重连\.\.\.$") == 4 * rounds + 1
        # The jobs whose connection went while they were being written still arrived whole.
        assert wait_until(lambda: len(slow.finished()) == rounds, 30)
        assert all(j["data"] == DELIVERY_JOB for j in slow.finished())
        assert agent.count(r"^\[Tovarek\] 打印成功: ") == rounds + 6
        assert wait_until(lambda: descriptors(agent) == idle_fds, 10), (descriptors(agent), idle_fds)
        assert threads(agent) == idle_threads
    finally:
        backend.close()
        slow.close()


# --- proxies ------------------------------------------------------------------------------------

class ConnectProxy(Listener):
    """An HTTP CONNECT proxy whose behaviour per tunnel is set by the test:

    - "relay": answers 200 and relays both ways;
    - "die-after-opening": relays until the back-end's 101 answer has passed, then resets both
      sides (the proxy dies mid-tunnel);
    - ("stall", seconds): reads the CONNECT and answers only after that pause, then relays."""

    def __init__(self, modes):
        self.modes = list(modes)
        self.tunnels = []
        super().__init__()

    def accepted(self, conn):
        mode = self.modes.pop(0) if self.modes else "relay"
        threading.Thread(target=self._tunnel, args=(conn, mode), daemon=True).start()

    def _tunnel(self, client, mode):
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = client.recv(4096)
                if not chunk:
                    return
                head += chunk
            target = head.split(b" ")[1].decode()
            self.tunnels.append((target, mode))
            if isinstance(mode, tuple):
                time.sleep(mode[1])
            host, _, port = target.rpartition(":")
            upstream = socket.create_connection((host, int(port)))
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        except OSError:
            client.close()
            return
        done = threading.Event()

        def pump(src, dst, watch_answer):
            seen = b""
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
                    if watch_answer:
                        seen += data
                        if b"\r\n\r\n" in seen:
                            time.sleep(0.1)
                            break
            except OSError:
                pass
            done.set()

        die = mode == "die-after-opening"
        pumps = [threading.Thread(target=pump, args=(client, upstream, False), daemon=True),
                 threading.Thread(target=pump, args=(upstream, client, die), daemon=True)]
        for t in pumps:
            t.start()
        done.wait()
        # A close does not wake a thread blocked reading the same socket, and the reset goes out
        # only with the last close: stop the readers first.
        for s in (client, upstream):
            try:
                if die:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
                s.shutdown(socket.SHUT_RD)
            except OSError:
                pass
        for t in pumps:
            t.join(5)
        client.close()
        upstream.close()


def test_proxy_dying_mid_tunnel_and_stalling_its_answer(agent_path, tmp_path, agents, printer,
                                                        private_names):
    backend = Backend()
    deaths = 6
    proxy = ConnectProxy(["die-after-opening"] * deaths + [("stall", 4.0)])
    http_port = free_port()
    try:
        agent = start_agent(agent_path, tmp_path, "ws://backend.test:%d/agent" % backend.port,
                            http_port, env={"HTTP_PROXY": "http://127.0.0.1:%d" % proxy.port})
        agents.append(agent)
        wait_listening(http_port)
        # The stalled answer comes after the deaths; meanwhile the local service answers at once.
        assert wait_until(lambda: len(proxy.tunnels) == deaths + 1, 60), (proxy.tunnels, agent.lines[-8:])
        t0 = time.monotonic()
        assert http_exchange(http_port, b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                             timeout=2).endswith(b"ok")
        assert time.monotonic() - t0 < 1.5
        body = json.dumps({"ip": "127.0.0.1", "port": printer.port,
                           "data_b64": base64.b64encode(b"local, proxy stalled").decode()})
        assert post_print(http_port, body) == (200, '{"status":"ok"}\n')
        assert wait_until(lambda: len(backend.sockets) == deaths + 1, 30)
        assert wait_until(lambda: agent.count(r"^\[Tovarek\] 已连接到后端$") == deaths + 1, 30)
        assert agent.count(r"^\[Tovarek\] 读取消息失败: ") == deaths
        assert all(t == ("backend.test:%d" % backend.port) for t, _ in proxy.tunnels)
        backend.send_job(printer.port, b"through the proxy at last")
        wait_until(lambda: len(printer.finished()) == 2)
        assert sorted(j["data"] for j in printer.finished()) == [b"local, proxy stalled",
                                                                b"through the proxy at last"]
    finally:
        proxy.close()
        backend.stop()


# --- TLS ----------------------------------------------------------------------------------------

class StallingFront(Listener):
    """In front of a TLS back-end: the first `stalls` connections read the client's first bytes
    (its hello) and then stall for `seconds` before a reset; later ones are relayed."""

    def __init__(self, upstream_port, stalls, seconds):
        self.upstream_port = upstream_port
        self.stalls = stalls
        self.seconds = seconds
        self.hellos = 0
        self.accepts = 0
        super().__init__()

    def accepted(self, conn):
        self.accepts += 1
        target = self._stall if self.accepts <= self.stalls else self._relay
        threading.Thread(target=target, args=(conn,), daemon=True).start()

    def _stall(self, conn):
        try:
            if conn.recv(65536).startswith(b"\x16\x03"):
                self.hellos += 1
            time.sleep(self.seconds)
        except OSError:
            pass
        reset(conn)

    def _relay(self, conn):
        up = socket.create_connection(("127.0.0.1", self.upstream_port))

        def pump(a, b):
            try:
                while True:
                    d = a.recv(65536)
                    if not d:
                        break
                    b.sendall(d)
            except OSError:
                pass
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threading.Thread(target=pump, args=(conn, up), daemon=True).start()
        threading.Thread(target=pump, args=(up, conn), daemon=True).start()


class TlsBackend(Backend):
    """The suite's back-end over TLS."""

    def __init__(self, ctx):
        self.ctx = ctx
        super().__init__()

    async def _start(self):
        self.server = await websockets.serve(self._handler, self.host, self.port,
                                             process_request=self._process_request,
                                             ping_interval=None, max_size=None, ssl=self.ctx)


def test_tls_back_end_stalling_mid_handshake(agent_path, tmp_path, agents, printer, private_names):
    pki = make_pki(tmp_path / "pki")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pki / "srv.pem", pki / "srv.key")
    tls_backend = TlsBackend(ctx)
    stalls = 3
    front = StallingFront(tls_backend.port, stalls, 3.0)
    http_port = free_port()
    try:
        env = {"SSL_CERT_FILE": str(pki / "ca.pem"), "SSL_CERT_DIR": str(pki / "empty")}
        agent = start_agent(agent_path, tmp_path, "wss://backend.test:%d/agent" % front.port,
                            http_port, env=env)
        agents.append(agent)
        wait_listening(http_port)
        assert wait_until(lambda: front.hellos >= 1, 10)
        # The handshake hangs; the loop does not.
        t0 = time.monotonic()
        assert http_exchange(http_port, b"GET /health HTTP/1.0\r\n\r\n", timeout=2).endswith(b"ok")
        assert time.monotonic() - t0 < 1.5
        agent.wait_line(r"^\[Tovarek\] 已连接到后端$", timeout=60)
        assert front.hellos == stalls
        assert agent.count(r"^\[Tovarek\] 连接失败: ") == stalls
        assert agent.count(r"^\[Tovarek\] 1 秒后重连\.\.\.$") == stalls
        tls_backend.send_job(printer.port, b"after the stalls")
        assert wait_until(printer.finished)[0]["data"] == b"after the stalls"
    finally:
        front.close()
        tls_backend.stop()


# --- name lookups that hang ---------------------------------------------------------------------

class SilentResolver:
    """A name server on 127.0.0.1:53 that takes every query and answers none."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        self.queries = 0
        threading.Thread(target=self._take, daemon=True).start()

    def _take(self):
        while True:
            try:
                self.sock.recvfrom(4096)
            except OSError:
                return
            self.queries += 1

    def close(self):
        self.sock.close()


def test_name_lookups_that_hang(agent_path, tmp_path, agents, printer, private_names):
    resolver = SilentResolver()
    conf = tmp_path / "resolv.conf"
    # The system's resolver gives up after 8 s, well past the 5-second connect limit.
    conf.write_text("nameserver 127.0.0.1\noptions timeout:8 attempts:1\n")
    backend = Backend()
    http_port = free_port()
    try:
        with BindMount(conf, "/etc/resolv.conf"):
            agent = start_agent(agent_path, tmp_path, backend.url, http_port)
            agents.append(agent)
            agent.wait_line(r"已连接到后端")
            wait_listening(http_port)
            # One lookup that answers first: what its thread leaves for good is idle state.
            backend.send_job(printer.port, b"warm", printer_ip="localhost")
            agent.wait_line(r"打印成功: localhost:")
            time.sleep(0.5)
            idle_threads = threads(agent)
            mark = len(agent.lines)
            for n in range(3):
                backend.send_job(printer.port, b"to a name", printer_ip="hangs%d.test" % n)
            backend.send_job(printer.port, b"to an address")
            t0 = time.monotonic()
            # The loop goes on while lookups hang.
            assert http_exchange(http_port, b"GET /health HTTP/1.0\r\n\r\n",
                                 timeout=2).endswith(b"ok")
            agent.wait_line(r"打印成功", start=mark, timeout=30)
            printed = time.monotonic() - t0
            for n in range(3):
                agent.wait_line(r"^\[Tovarek\] 连接打印机失败 hangs%d\.test:%d: dial tcp: lookup "
                                r"hangs%d\.test: i/o timeout$" % (n, printer.port, n))
            failed = time.monotonic() - t0
            assert resolver.queries >= 3
            # Each name is a printer of its own: the address's job does not wait for the names,
            # and the three lookups run at once, each cut off at 5 s, nothing longer.
            assert printed < 4, printed
            assert 4 < failed < 10, failed
            assert wait_until(lambda: len(printer.finished()) == 2)
            assert [j["data"] for j in printer.finished()] == [b"warm", b"to an address"]
            # The abandoned lookups end with the resolver's own time limit, and their threads.
            assert wait_until(lambda: threads(agent) == idle_threads, 30)
    finally:
        resolver.close()
        backend.stop()


# --- printers that reset mid-write --------------------------------------------------------------

class ResettingPrinter(Listener):
    """Reads `after` bytes of each connection, then resets it."""

    def __init__(self, after):
        self.after = after
        self.got = []
        super().__init__(backlog=8)

    def accepted(self, conn):
        got = 0
        try:
            while got < self.after:
                d = conn.recv(min(65536, self.after - got))
                if not d:
                    break
                got += len(d)
        except OSError:
            pass
        self.got.append(got)
        reset(conn)


@pytest.fixture
def small_socket_buffers(private_names):
    """Socket buffers of a few hundred KiB, as towards a real printer, so that a write of a few
    MiB is still under way when the printer resets (the setting is the namespace's own)."""
    keys = ["net.ipv4.tcp_wmem", "net.ipv4.tcp_rmem"]
    paths = ["/proc/sys/" + k.replace(".", "/") for k in keys]
    saved = [open(p).read() for p in paths]
    for p in paths:
        with open(p, "w") as f:
            f.write("4096 16384 262144")
    yield
    for p, v in zip(paths, saved):
        with open(p, "w") as f:
            f.write(v)


@pytest.mark.parametrize("after", [0, 1, 65536, 1 << 20])
def test_printer_resetting_mid_write(agent_path, tmp_path, agents, printer, after,
                                     small_socket_buffers):
    backend = Backend()
    faulty = ResettingPrinter(after)
    big = os.urandom(3 << 20)  # far more than the socket buffers hold
    try:
        agent = start_agent(agent_path, tmp_path, backend.url)
        agents.append(agent)
        agent.wait_line(r"已连接到后端")
        time.sleep(0.3)
        idle = descriptors(agent)
        for _ in range(3):
            backend.send_job(faulty.port, big)
        backend.send_job(printer.port, b"the next job")
        agent.wait_line(r"打印成功: 127\.0\.0\.1:%d$" % printer.port, timeout=60)

        # One failure line per job. A printer that resets at once may do so before the agent
        # has seen its connection made. The faulty printer's jobs go out in their own lane, so
        # the next job's line may come before them.
        def failure_lines():
            return [line for line in agent.lines
                    if line.startswith(("[Tovarek] 发送数据失败: ", "[Tovarek] 连接打印机失败 "))]

        wait_until(lambda: len(failure_lines()) >= 3, 60)
        failures = failure_lines()
        assert len(failures) == 3, "\n".join(agent.lines)
        for line in failures:
            if after == 0 and "连接打印机失败" in line:
                assert line.startswith("[Tovarek] 连接打印机失败 127.0.0.1:%d: dial tcp "
                                       "127.0.0.1:%d: connectex: " % (faulty.port, faulty.port))
                continue
            assert line.startswith("[Tovarek] 发送数据失败: write tcp 127.0.0.1:")
            assert "->127.0.0.1:%d: wsasend: " % faulty.port in line
        assert agent.count(r"打印成功: 127\.0\.0\.1:%d$" % faulty.port) == 0
        assert faulty.got == [after] * 3
        assert [j["data"] for j in wait_until(printer.finished)] == [b"the next job"]
        assert len(backend.connections) == 1
        assert wait_until(lambda: descriptors(agent) == idle, 10)
    finally:
        faulty.close()
        backend.stop()


# --- the local service under load ---------------------------------------------------------------

def test_local_service_under_thousands_of_idle_and_vanishing_clients(agent_path, tmp_path, agents,
                                                                      printer):
    idle_count, vanishing = 3000, 300
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = idle_count + vanishing + 1024
    if hard < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))  # root may raise it
    elif soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    backend = Backend()
    http_port = free_port()
    held = []
    try:
        agent = start_agent(agent_path, tmp_path, backend.url, http_port)
        agents.append(agent)
        agent.wait_line(r"已连接到后端")
        wait_listening(http_port)
        time.sleep(0.3)
        idle_fds = descriptors(agent)
        for i in range(idle_count):
            held.append(socket.create_connection(("127.0.0.1", http_port)))
        payloads = [b"remote %d " % i + os.urandom(i * 997) for i in range(60)]

        def remote_jobs():
            for p in payloads:
                backend.send_job(printer.port, p)

        sender = threading.Thread(target=remote_jobs)
        sender.start()
        # Clients that go away mid-request: in the head, in the body, or with a reset while the
        # agent prints their job.
        body = json.dumps({"ip": "127.0.0.1", "port": printer.port,
                           "data_b64": base64.b64encode(b"x" * 1000).decode()}).encode()
        request = (b"POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n"
                   % len(body)) + body
        cuts = [20, len(request) - len(body) + 10, len(request)]
        for i in range(vanishing):
            s = socket.create_connection(("127.0.0.1", http_port))
            s.sendall(request[:cuts[i % 3]])
            reset(s) if i % 2 else s.close()
        sender.join()
        assert post_print(http_port, body) == (200, '{"status":"ok"}\n')
        assert http_exchange(http_port, b"GET /health HTTP/1.0\r\n\r\n").endswith(b"ok")
        assert wait_until(lambda: len([j for j in printer.finished()
                                       if j["data"].startswith(b"remote")]) == 60, 60)
        remote = [j["data"] for j in printer.finished() if j["data"].startswith(b"remote")]
        assert remote == payloads
        # Only whole requests printed, and whole: the last third of the vanishing clients and
        # the one that stayed for its reply.
        local = [j["data"] for j in printer.finished() if not j["data"].startswith(b"remote")]
        assert set(local) == {b"x" * 1000} and len(local) <= vanishing // 3 + 1, len(local)
        assert wait_until(lambda: descriptors(agent) >= idle_fds + idle_count, 30)
        for s in held:
            s.close()
        held.clear()
        assert wait_until(lambda: descriptors(agent) == idle_fds, 30), (descriptors(agent),
                                                                          idle_fds)
        assert len(backend.connections) == 1
    finally:
        for s in held:
            s.close()
        backend.stop()


# --- resources running out ----------------------------------------------------------------------

def sanitized(build_dir):
    """Whether the agent under test carries a sanitizer's runtime, which reserves terabytes of
    address space and opens descriptors of its own."""
    cache = build_dir / "CMakeCache.txt"
    text = cache.read_text() if cache.exists() else ""
    return "TOVAREK_SANITIZE:BOOL=ON" in text or "TOVAREK_TSAN:BOOL=ON" in text


def limited(agent_path, tmp_path, url, http_port, **limits):
    """The agent under prlimit's limits (soft and hard alike, so that it cannot raise them)."""
    config = {"backend_url": url, "jwt_token": "tok", "reconnect_delay": 1}
    (tmp_path / "config.json").write_text(json.dumps(config))
    options = ["--%s=%d:%d" % (name, value, value) for name, value in limits.items()]
    return Agent(["prlimit", *options, "--", str(agent_path), "-http", str(http_port)],
                 cwd=tmp_path)


def unfinished_heads(port, sizes):
    """Connections that each send a request head of about `size` bytes and never end it; stops
    at the first connection the agent refuses or closes."""
    held = []
    for size in sizes:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + b"a" * size)
        except OSError:
            break
        held.append(s)
    return held


def test_memory_running_out_ends_no_task_for_good(agent_path, build_dir, tmp_path, agents,
                                                  printer):
    """Under an address-space limit (what a Windows PC at its commit limit looks like to the
    agent), with the back-end out of reach, local clients take memory with unfinished heads
    until allocations fail, then go. Afterwards everything works with no restart: the back-end,
    started only now, gets a connection, its job prints, and /health answers."""
    if sanitized(build_dir) or agent_path.suffix == ".exe":
        pytest.skip("an address-space limit means nothing to a sanitizer's runtime or to Wine")
    http_port, backend_port = free_port(), free_port()
    agent = limited(agent_path, tmp_path, "ws://127.0.0.1:%d/agent" % backend_port, http_port,
                    **{"as": 48 << 20})
    agents.append(agent)
    wait_listening(http_port)
    agent.wait_line(r"连接失败: ")
    held = []
    try:
        for _ in range(3):
            held += unfinished_heads(http_port, [1 << 20] * 40 + [64 << 10] * 200 + [4096] * 200)
        # The agent refused or dropped clients instead of growing for ever, and lives.
        assert agent.proc.poll() is None, "\n".join(agent.raw)
    finally:
        for s in held:
            reset(s)
    # The supervision loop goes on trying.
    failures = agent.count(r"连接失败: ")
    assert wait_until(lambda: agent.count(r"连接失败: ") >= failures + 2, 10), "\n".join(agent.raw)
    backend = Backend(port=backend_port)
    try:
        start = len(agent.lines)
        agent.wait_line(r"已连接到后端", 15, start)
        backend.send_job(printer.port, b"printed after the squeeze")
        agent.wait_line(r"打印成功: 127\.0\.0\.1:%d$" % printer.port, 15, start)
        assert http_exchange(http_port, b"GET /health HTTP/1.0\r\n\r\n").endswith(b"ok")
        assert agent.proc.poll() is None
        assert not [l for l in agent.raw if "terminate" in l], "\n".join(agent.raw)
    finally:
        backend.stop()


def test_local_clients_cannot_take_every_descriptor(agent_path, build_dir, tmp_path, agents,
                                                    printer):
    """Limited to 256 descriptors, with 400 idle local connections: the back-end link and every
    printer connection still find descriptors, the clients past the reserve wait in the backlog,
    and they are served as the others go."""
    if sanitized(build_dir) or agent_path.suffix == ".exe":
        pytest.skip("the sanitizers' runtime needs descriptors of its own; Windows has no limit")
    backend = Backend()
    http_port = free_port()
    held = []
    try:
        agent = limited(agent_path, tmp_path, backend.url, http_port, nofile=256)
        agents.append(agent)
        agent.wait_line(r"已连接到后端")
        wait_listening(http_port)
        for _ in range(400):
            held.append(socket.create_connection(("127.0.0.1", http_port)))
        assert wait_until(lambda: descriptors(agent) >= 256 - 64 - 4, 10)
        time.sleep(0.3)
        assert 256 - 64 - 4 <= descriptors(agent) <= 256 - 64
        payloads = [b"job %d " % i + os.urandom(5000) for i in range(20)]
        for p in payloads:
            backend.send_job(printer.port, p)
        assert wait_until(lambda: len(printer.finished()) == len(payloads), 30)
        assert [j["data"] for j in printer.finished()] == payloads
        assert agent.count(r"Too many open files") == 0, "\n".join(agent.raw)
        # A client waiting in the backlog, behind the others, is served once they go.
        waiting = socket.create_connection(("127.0.0.1", http_port))
        for s in held:
            s.close()
        held = [waiting]
        waiting.sendall(b"GET /health HTTP/1.0\r\n\r\n")
        waiting.settimeout(10)
        reply = b""
        while chunk := waiting.recv(4096):
            reply += chunk
        assert reply.endswith(b"ok")
        assert len(backend.connections) == 1
    finally:
        for s in held:
            s.close()
        backend.stop()


def test_an_overlong_address_makes_no_overlong_line_or_reply(agent_path, tmp_path, agents):
    """A 20 MiB printer address: the reply and every log line stay near a KiB, cut in the middle
    with the number of bytes left out, so that the log's size bound holds."""
    backend = Backend()
    http_port = free_port()
    try:
        agent = start_agent(agent_path, tmp_path, backend.url, http_port)
        agents.append(agent)
        wait_listening(http_port)
        address = "h" * (20 << 20) + ".example"
        body = json.dumps({"ip": address, "port": 9100, "data_b64": "QUJD"})
        status, text = post_print(http_port, body)
        assert status == 502 and text.startswith("print failed: "), (status, text[:200])
        assert len(text) < 1200 and " bytes left out]..." in text, text[:200]
        start = agent.wait_line(r"打印到 hhhh")
        agent.wait_line(r"连接打印机失败 hhhh", start=start)
        assert agent.proc.poll() is None
        assert max(len(line.encode()) for line in agent.raw) < 8192
        assert sum(len(line) for line in agent.raw) < 64 << 10
    finally:
        backend.stop()
