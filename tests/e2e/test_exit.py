"""A console stop request ends the agent at once with the exit line and status 0."""
import json
import signal
import socket
import subprocess
import time

import pytest

from agent_fixtures import Agent, Backend, wait_until

START_LINE = r"^\[Tovarek\] 启动, 连接后端: "
EXIT_LINE = "[Tovarek] 收到退出信号"


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_stop_request_exits_zero_with_exit_line(agent_path, tmp_path, sig):
    agent = Agent([str(agent_path), "-http", "0"], cwd=tmp_path)
    try:
        agent.wait_line(START_LINE)
        # The start line comes just before the agent registers for stop requests; one that
        # arrives in between has the system's default effect.
        time.sleep(0.5)
        agent.signal(sig)
        assert agent.wait() == 0
        assert agent.lines[-1] == EXIT_LINE
    finally:
        agent.stop()


def test_windows_build_exits_zero_on_ctrl_c(windows_build_dir, wine_env, tmp_path):
    """kill -INT of the Wine process arrives as CTRL_C_EVENT on a new thread."""
    exe = windows_build_dir / "cmd" / "tovarek-agent.exe"
    agent = Agent(["wine", str(exe), "-http", "0"], cwd=tmp_path, env=wine_env)
    try:
        agent.wait_line(START_LINE, timeout=60)
        time.sleep(1)
        agent.signal(signal.SIGINT)
        assert agent.wait(timeout=30) == 0
        assert agent.lines[-1] == EXIT_LINE
    finally:
        agent.stop()


@pytest.fixture
def hanging_printer():
    """A loopback port whose connects hang: a listener with backlog 0 whose one slot is taken,
    so that further SYNs are dropped."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    taken = socket.create_connection(("127.0.0.1", port))
    try:
        yield port
    finally:
        taken.close()
        listener.close()


def connect_pending(port):
    """Whether some socket of this namespace is sending its SYN to the port."""
    out = subprocess.run(["ss", "-Htn", "state", "syn-sent", f"dport = :{port}"],
                         capture_output=True, text=True, check=True).stdout
    return out.strip() != ""


@pytest.fixture(params=["linux", "windows"])
def agent_argv(request):
    """The command line that runs each build, and the environment it needs."""
    if request.param == "linux":
        return [str(request.getfixturevalue("agent_path"))], {}
    exe = request.getfixturevalue("windows_build_dir") / "cmd" / "tovarek-agent.exe"
    return ["wine", str(exe)], request.getfixturevalue("wine_env")


def test_ctrl_c_during_a_hanging_printer_connect_ends_at_once(agent_argv, hanging_printer,
                                                              tmp_path):
    """Nothing in flight holds up the exit: not the connect, nor what waits on it."""
    argv, env = agent_argv
    backend = Backend()
    (tmp_path / "config.json").write_text(json.dumps({"backend_url": backend.url,
                                                      "jwt_token": "t"}))
    agent = Agent(argv + ["-http", "0"], cwd=tmp_path, env=env)
    try:
        agent.wait_line(r"^\[Tovarek\] 已连接到后端$", timeout=60)
        backend.send_job(hanging_printer, b"never printed")
        agent.wait_line(r"^\[Tovarek\] 打印到 127\.0\.0\.1:%d " % hanging_printer)
        assert wait_until(lambda: connect_pending(hanging_printer))
        signalled = time.monotonic()
        agent.signal(signal.SIGINT)
        status = agent.proc.wait(timeout=30)
        took = time.monotonic() - signalled
        agent.wait()
        assert status == 0
        assert agent.lines[-1] == EXIT_LINE
        assert took < 0.5, f"the exit took {took:.2f} s"
    finally:
        agent.stop()
        backend.stop()
