"""A console stop request ends the agent at once with the exit line and status 0."""
import signal
import time

import pytest

from agent_fixtures import Agent


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_stop_request_exits_zero_with_exit_line(agent_path, tmp_path, sig):
    agent = Agent([str(agent_path), "-http", "0"], cwd=tmp_path)
    try:
        agent.wait_line(r"^\[Tovarek\] 启动, 连接后端: ")
        # The start line comes just before the agent registers for stop requests; one that
        # arrives in between has the system's default effect.
        time.sleep(0.5)
        agent.signal(sig)
        assert agent.wait() == 0
        assert agent.lines[-1] == "[Tovarek] 收到退出信号"
    finally:
        agent.stop()


def test_windows_build_exits_zero_on_ctrl_c(windows_build_dir, wine_env, tmp_path):
    """kill -INT of the Wine process arrives as CTRL_C_EVENT on a new thread."""
    exe = windows_build_dir / "cmd" / "tovarek-agent.exe"
    agent = Agent(["wine", str(exe), "-http", "0"], cwd=tmp_path, env=wine_env)
    try:
        agent.wait_line(r"^\[Tovarek\] 启动, 连接后端: ", timeout=60)
        time.sleep(1)
        agent.signal(signal.SIGINT)
        assert agent.wait(timeout=30) == 0
        assert agent.lines[-1] == "[Tovarek] 收到退出信号"
    finally:
        agent.stop()
