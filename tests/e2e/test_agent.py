"""The agent end to end: configuration, the back-end link, print jobs, reconnects."""
import base64
import json
import re
import signal
import threading
import time

import pytest

from agent_fixtures import Agent, Backend, Listener, PrinterSink, wait_until

TOKEN = "tok-3f9a1c77e2b04d5a"


def start_agent(agent_path, tmp_path, config=None, env=None, args=("-http", "0")):
    if config is not None:
        (tmp_path / "config.json").write_text(config if isinstance(config, str) else json.dumps(config))
    return Agent([str(agent_path), *args], cwd=tmp_path, env=env)


@pytest.fixture
def backend():
    b = Backend()
    yield b
    b.stop()


@pytest.fixture
def printer():
    p = PrinterSink()
    yield p
    p.close()


@pytest.fixture
def agent_with(agent_path, tmp_path):
    started = []

    def start(**kwargs):
        a = start_agent(agent_path, tmp_path, **kwargs)
        started.append(a)
        return a

    yield start
    for a in started:
        a.stop()


def config_for(backend, delay=1, token=TOKEN):
    return {"backend_url": backend.url, "tenant_id": "t1", "jwt_token": token, "reconnect_delay": delay}


def test_connects_with_bearer_token_and_prints_job_byte_for_byte(agent_with, backend, printer):
    agent = agent_with(config=config_for(backend))
    assert agent.wait_line(r"^\[Tovarek\] 启动, 连接后端: ws://127\.0\.0\.1:\d+/agent$") == 0
    agent.wait_line(r"^\[Tovarek\] 已连接到后端$")
    assert backend.connections[0]["authorization"] == "Bearer " + TOKEN
    payload = bytes(range(256)) * 40 + b"\r\n\x1b@end"
    backend.send_job(printer.port, payload)
    agent.wait_line(r"^\[Tovarek\] 打印成功: 127\.0\.0\.1:%d$" % printer.port)
    jobs = wait_until(printer.finished)
    assert [j["data"] for j in jobs] == [payload]
    i = agent.wait_line(r"^\[Tovarek\] 打印到 ")
    assert agent.lines[i] == "[Tovarek] 打印到 127.0.0.1:%d (len=%d)" % (printer.port, len(payload))
    assert not backend.received, "the agent never answers a job"
    assert all(TOKEN not in line for line in agent.raw)


def test_bad_messages_are_logged_and_the_connection_goes_on(agent_with, backend, printer):
    agent = agent_with(config=config_for(backend))
    agent.wait_line(r"已连接到后端")
    backend.send('{"printer_ip":"127.0.0.1","printer_port":"9100","data_base64":""}')
    backend.send("[1,2]")
    backend.send(b'{"printer_port": 1.5}')
    # Keys in other letter case and members the job does not know are fine.
    backend.send(json.dumps({"Printer_IP": "127.0.0.1", "PRINTER_PORT": printer.port,
                             "copies": 3, "Data_Base64": base64.b64encode(b"still here").decode()}))
    agent.wait_line(r"打印成功")
    assert agent.count(r"^\[Tovarek\] 消息解析失败: .+") == 3
    assert [j["data"] for j in wait_until(printer.finished)] == [b"still here"]
    assert len(backend.connections) == 1


class HeldPrinter(Listener):
    """A printer that takes connections but reads nothing until released, like one out of paper;
    then it reads each connection to its end, in order of acceptance."""

    def __init__(self):
        self.released = threading.Event()
        self.lock = threading.Lock()
        self.opened = 0
        self.jobs = []
        super().__init__()

    def accepted(self, conn):
        with self.lock:
            self.opened += 1
        self.released.wait()
        with conn:
            data = b""
            while b := conn.recv(1 << 20):
                data += b
        with self.lock:
            self.jobs.append(data)


def test_a_stuck_printer_holds_up_only_its_own_jobs(agent_with, backend, printer):
    held = HeldPrinter()
    try:
        agent = agent_with(config=config_for(backend))
        agent.wait_line(r"已连接到后端")
        big = bytes(range(256)) * (64 * 1024)  # 16 MiB: more than the socket buffers take
        backend.send_job(held.port, big)
        backend.send_job(held.port, b"after the big one")
        for n in range(3):
            backend.send_job(printer.port, b"job-%d" % n)
        wait_until(lambda: held.opened == 1, timeout=30)
        wait_until(lambda: len(printer.finished()) == 3, timeout=30)
        assert [j["data"] for j in printer.finished()] == [b"job-%d" % n for n in range(3)]
        assert printer.max_open == 1, "one printer's jobs go out one at a time"
        assert held.opened == 1 and not held.jobs, "the stuck printer's second job waits its turn"

        held.released.set()
        wait_until(lambda: len(held.jobs) == 2, timeout=30)
        assert held.jobs == [big, b"after the big one"]
        done = agent.wait_line(r"^\[Tovarek\] 打印成功: 127\.0\.0\.1:%d$" % held.port)
        nxt = agent.wait_line(r"^\[Tovarek\] 打印到 127\.0\.0\.1:%d \(len=17\)$" % held.port)
        assert nxt > done
    finally:
        held.released.set()
        held.close()


@pytest.mark.parametrize("how", ["close", "drop"])
def test_reconnects_after_the_delay_when_the_connection_ends(agent_with, backend, how):
    agent = agent_with(config=config_for(backend, delay=1))
    agent.wait_line(r"已连接到后端")
    if how == "close":
        backend.close_current(1000)
        want = r"^\[Tovarek\] 读取消息失败: websocket: close 1000 \(normal\)$"
    else:
        backend.drop_current()
        want = r"^\[Tovarek\] 读取消息失败: websocket: close 1006 \(abnormal closure\): unexpected EOF$"
    i = agent.wait_line(want)
    j = agent.wait_line(r"^\[Tovarek\] 1 秒后重连\.\.\.$", start=i)
    agent.wait_line(r"已连接到后端", start=j)
    assert len(backend.connections) == 2


def test_a_close_reason_cannot_forge_a_log_line(agent_with, backend):
    agent = agent_with(config=config_for(backend, delay=1))
    agent.wait_line(r"已连接到后端")
    backend.close_current(4000, "bye\n2026/12/15 09:00:00 [Tovarek] 打印成功: 10.0.0.9:9100\x1b[2J")
    i = agent.wait_line(r"读取消息失败")
    assert agent.lines[i] == ("[Tovarek] 读取消息失败: websocket: close 4000: bye\\x0a2026/12/15 "
                              "09:00:00 [Tovarek] 打印成功: 10.0.0.9:9100\\x1b[2J")
    j = agent.wait_line(r"秒后重连", start=i)
    assert j == i + 1
    assert not any(line.startswith("[Tovarek] 打印成功") for line in agent.lines)


def test_wrong_token_is_a_bad_handshake_and_is_retried(agent_with):
    refusing = Backend(reject_status=401)
    try:
        agent = agent_with(config=config_for(refusing, delay=1))
        i = agent.wait_line(r"^\[Tovarek\] 连接失败: websocket: bad handshake$")
        agent.wait_line(r"^\[Tovarek\] 1 秒后重连\.\.\.$", start=i)
        agent.wait_line(r"连接失败: websocket: bad handshake$", start=i + 1)
        assert not any(re.search(r"\b401\b|Unauthorized|refused", line) for line in agent.lines)
    finally:
        refusing.stop()


@pytest.mark.parametrize("url, proxy, failure", [
    # The back-end URL with its host forgotten: the password stands where the port belongs.
    ("ws://alice:PaSsWoRd99/ws", None,
     r'URL 格式错误: parse "ws://alice:xxxxx/ws": invalid port after host'),
    # The same in the proxy, with and without its scheme.
    ("ws://backend.test/ws", "http://alice:PaSsWoRd99",
     r'连接失败: proxy: invalid proxy address in HTTP_PROXY: parse "http://alice:xxxxx": '
     r'invalid port after host'),
    ("ws://backend.test/ws", "alice:PaSsWoRd99",
     r'连接失败: proxy: invalid proxy address in HTTP_PROXY: parse "http://alice:xxxxx": '
     r'invalid port after host'),
])
def test_a_password_in_the_ports_place_never_reaches_the_log(agent_with, url, proxy, failure):
    env = {"HTTP_PROXY": proxy} if proxy else {}
    agent = agent_with(config={"backend_url": url, "jwt_token": TOKEN, "reconnect_delay": 1},
                       env=env)
    i = agent.wait_line(re.escape("[Tovarek] ") + re.escape(failure) + "$")
    agent.wait_line(r"^\[Tovarek\] 1 秒后重连\.\.\.$", start=i)
    start_line = "[Tovarek] 启动, 连接后端: " + url.replace("PaSsWoRd99", "xxxxx")
    assert start_line in agent.lines
    assert not any("PaSsWoRd99" in line for line in agent.lines), agent.lines


def test_undecodable_config_exits_with_status_1(agent_with, backend):
    agent = agent_with(config='{"backend_url": "ws://x", "reconnect_delay": "10"}',
                       env={"AGENT_BACKEND_URL": backend.url})
    assert agent.wait() == 1
    assert agent.lines[-1].startswith("[Tovarek] 配置文件解析失败: ")
    assert not backend.connections


def test_missing_config_falls_back_to_the_environment(agent_with, backend):
    agent = agent_with(env={"AGENT_BACKEND_URL": backend.url, "AGENT_JWT_TOKEN": TOKEN,
                            "AGENT_RECONNECT_DELAY": "+2"})
    i = agent.wait_line(r"^\[Tovarek\] 读取配置文件失败: .+, 使用环境变量$")
    agent.wait_line(r"已连接到后端", start=i)
    assert backend.connections[0]["authorization"] == "Bearer " + TOKEN
    backend.close_current()
    agent.wait_line(r"^\[Tovarek\] 2 秒后重连\.\.\.$")


def test_sends_a_ping_every_30_seconds(agent_with, backend):
    agent = agent_with(config=config_for(backend))
    agent.wait_line(r"已连接到后端")
    connected = time.monotonic()
    assert wait_until(lambda: backend.pings, timeout=40)
    assert time.monotonic() - connected > 25  # the first tick falls a period after the opening
    assert backend.pings[0] == (0, b"")
    assert not backend.received


def test_stop_request_while_connected_sends_no_close_frame(agent_with, backend):
    agent = agent_with(config=config_for(backend))
    agent.wait_line(r"已连接到后端")
    agent.signal(signal.SIGINT)
    assert agent.wait() == 0
    assert agent.lines[-1] == "[Tovarek] 收到退出信号"
    wait_until(lambda: backend.closed)
    assert backend.current.close_code == 1006
