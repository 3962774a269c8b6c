"""The Windows build as a service of Wine's service manager: started and stopped through `sc` and
`net`, its log in a file beside its configuration. The console-mode tests elsewhere run the same
executable from a console and stay as they are."""
import json
import os
import re
import subprocess

import pytest

from agent_fixtures import LOG_LINE, Backend, PrinterSink, wait_until

START_LINE = r"^\[Tovarek\] 启动, 连接后端: "
EXIT_LINE = "[Tovarek] 收到退出信号"


def windows_path(path):
    """Wine shows the host's root as drive Z:."""
    return "Z:" + str(path).replace("/", "\\")


class Service:
    """One service registered in the suite's Wine prefix, driven by Wine's `sc` and `net`."""

    def __init__(self, exe, config_dir, env, name, flags=()):
        self.name = name
        self.env = {**os.environ, **env}
        self.config = config_dir / "config.json"
        self.log = config_dir / "tovarek-agent.log"
        # A path with blanks in it is quoted, as the README tells: unquoted, it would end at the
        # first blank.
        config = windows_path(self.config)
        if " " in config:
            config = f'"{config}"'
        bin_path = " ".join([f'"{windows_path(exe)}"', "-config", config, "-http", "0", *flags])
        out = self.run("sc", "create", name, "binPath=", bin_path, "start=", "demand")
        assert out.returncode == 0, out

    def run(self, *args, timeout=90):
        return subprocess.run(["wine", *args], env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)

    def query(self):
        """sc query's fields, e.g. {"STATE": "4", "WIN32_EXIT_CODE": "0", ...}."""
        out = self.run("sc", "query", self.name).stdout.decode("utf-8", "replace")
        return dict(re.findall(r"^\s*(\w+)\s*:\s*(\S+)", out, re.M))

    def state(self):
        return self.query().get("STATE")

    def log_lines(self):
        """The log file's messages, without their time stamps; checks the form of every line."""
        if not self.log.exists():
            return []
        text = self.log.read_bytes().decode("utf-8")
        assert text == "" or text.endswith("\n"), "the last line is unfinished"
        lines = []
        for line in text.split("\n")[:-1]:
            m = LOG_LINE.match(line)
            assert m, f"not a log line: {line!r}"
            lines.append(m.group(1))
        return lines

    def wait_log(self, pattern, count=1, timeout=30):
        rx = re.compile(pattern)
        found = wait_until(lambda: sum(1 for l in self.log_lines() if rx.search(l)) >= count,
                           timeout)
        assert found, f"no {count} lines matching {pattern!r} in the log:\n" + "\n".join(
            self.log_lines())

    def delete(self):
        if self.state() not in (None, "1"):
            self.run("net", "stop", self.name)
        self.run("sc", "delete", self.name)


@pytest.fixture(scope="module")
def service_env(wine_env):
    """The suite's Wine server with one service manager.

    Restarted here so that this module's services meet a service manager with nothing of the
    earlier tests pending. An explicit `wineboot -i` on a running server starts a second
    services.exe beside the one that the first program started; Wine's own driver services then
    time out one after the other, and the service database stays locked for minutes ("Service
    database locked"). A plain first program starts just the one."""
    env = {**os.environ, **wine_env}
    quiet = dict(env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-k"], **quiet)
    subprocess.run(["wineserver", "-p"], **quiet)
    subprocess.run(["wine", "cmd", "/c", "exit"], timeout=180, **quiet)
    return wine_env


@pytest.fixture
def service(windows_build_dir, service_env, tmp_path):
    exe = windows_build_dir / "cmd" / "tovarek-agent.exe"
    wine_env = service_env
    created = []

    def make(config, flags=(), folder=None):
        config_dir = tmp_path / (folder or f"service-{len(created)}")
        config_dir.mkdir()
        (config_dir / "config.json").write_text(config)
        name = f"TovarekTest{os.getpid()}{len(created)}"
        created.append(Service(exe, config_dir, wine_env, name, flags))
        return created[-1]

    yield make
    for s in created:
        s.delete()


def test_service_prints_stops_and_appends_its_log_across_starts(service):
    backend = Backend()
    printer = PrinterSink()
    try:
        svc = service(json.dumps({"backend_url": backend.url, "reconnect_delay": 1}))
        assert svc.run("net", "start", svc.name).returncode == 0
        assert svc.state() == "4"  # RUNNING
        svc.wait_log(START_LINE)
        assert svc.log_lines()[0].startswith(f"[Tovarek] 启动, 连接后端: ws://127.0.0.1:{backend.port}")

        backend.wait_connected()
        backend.send_job(printer.port, b"service job\n")
        assert wait_until(lambda: printer.finished(), 30)
        assert printer.finished()[0]["data"] == b"service job\n"
        svc.wait_log(r"^\[Tovarek\] 打印成功: 127\.0\.0\.1:")

        assert svc.run("net", "stop", svc.name).returncode == 0
        assert wait_until(lambda: svc.state() == "1", 30)  # STOPPED
        fields = svc.query()
        assert (fields.get("WIN32_EXIT_CODE"), fields.get("SERVICE_EXIT_CODE")) == ("0", "0")
        first_run = svc.log_lines()
        assert first_run[-1] == EXIT_LINE

        assert svc.run("net", "start", svc.name).returncode == 0
        svc.wait_log(START_LINE, count=2)
        backend.wait_connected(count=2)
        assert svc.log_lines()[: len(first_run)] == first_run, "the log was not appended to"
        assert svc.run("net", "stop", svc.name).returncode == 0
        assert wait_until(lambda: svc.state() == "1", 30)
        assert svc.log_lines()[-1] == EXIT_LINE
    finally:
        backend.stop()
        printer.close()


def test_service_in_a_folder_with_blanks_takes_its_quoted_configuration(service):
    backend = Backend()
    try:
        svc = service(json.dumps({"backend_url": backend.url, "reconnect_delay": 1}),
                      folder="Program Files Tovarek")
        assert svc.run("net", "start", svc.name).returncode == 0
        # The log beside the configuration, and the back-end it names: the path came whole.
        svc.wait_log(START_LINE)
        assert svc.log_lines()[0].startswith(f"[Tovarek] 启动, 连接后端: ws://127.0.0.1:{backend.port}")
        assert backend.wait_connected()
        assert svc.run("net", "stop", svc.name).returncode == 0
        assert wait_until(lambda: svc.state() == "1", 30)
    finally:
        backend.stop()


@pytest.mark.parametrize("config, flags, code, log", [
    # The log file is set up from the flags, so it holds the configuration's fault line.
    ('{"reconnect_delay": "10"}', (), "1", [r"^\[Tovarek\] 配置文件解析失败: "]),
    # A fault in the flags comes before there is a log file: only the exit code tells.
    ('{}', ("-x",), "2", []),
])
def test_service_that_cannot_start_stops_with_its_exit_status_as_a_failure(service, config, flags,
                                                                            code, log):
    svc = service(config, flags)
    svc.run("net", "start", svc.name)
    assert wait_until(lambda: svc.state() == "1", 30)
    fields = svc.query()
    # ERROR_SERVICE_SPECIFIC_ERROR, with the process's exit status as the service's own code.
    assert (fields.get("WIN32_EXIT_CODE"), fields.get("SERVICE_EXIT_CODE")) == ("1066", code)
    lines = svc.log_lines()
    assert len(lines) == len(log) and all(re.search(p, l) for p, l in zip(log, lines)), lines


def test_console_agent_started_while_a_service_is_starting_stays_a_console_program(
        windows_build_dir, service_env, tmp_path):
    """Wine's dispatcher in a console program connects to the control pipe of the service started
    last; while that service's own program has not connected yet, the agent would take its place,
    report it running and write its log to a file instead of standard error."""
    from agent_fixtures import Agent

    env = {**os.environ, **service_env}
    name = f"TovarekSlow{os.getpid()}"

    def wine(*args, timeout=90):
        return subprocess.run(["wine", *args], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)

    # A program that never connects to its control pipe keeps the start pending.
    assert wine("sc", "create", name, "binPath=",
                r"C:\windows\system32\ping.exe -n 60 127.0.0.1").returncode == 0
    pending = subprocess.Popen(["wine", "net", "start", name], env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    agent = None
    try:
        start_pending = re.compile(r"STATE\s*:\s*2\b")
        assert wait_until(lambda: start_pending.search(
            wine("sc", "query", name).stdout.decode("utf-8", "replace")), 30)
        exe = windows_build_dir / "cmd" / "tovarek-agent.exe"
        agent = Agent(["wine", str(exe), "-http", "0"], cwd=tmp_path, env=service_env)
        agent.wait_line(START_LINE, timeout=30)
        assert not (tmp_path / "tovarek-agent.log").exists()
    finally:
        if agent is not None:
            agent.stop()
        wine("taskkill", "/f", "/im", "ping.exe")
        try:
            pending.wait(timeout=60)
        except subprocess.TimeoutExpired:
            pending.kill()
        wine("sc", "delete", name)
