"""Job results: a back-end that names its jobs with a job_id hears what became of each, once, and
a job sent again under the same id is not printed twice. A back-end that names none hears
nothing."""
import base64
import json
import re
import socket
import struct
import threading

import pytest

from agent_fixtures import Agent, Backend, Listener, PrinterSink, free_port, wait_until


def config_for(backend, delay=1):
    return {"backend_url": backend.url, "jwt_token": "tok", "reconnect_delay": delay}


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

    def start(config):
        (tmp_path / "config.json").write_text(json.dumps(config))
        a = Agent([str(agent_path), "-http", "0"], cwd=tmp_path)
        started.append(a)
        return a

    yield start
    for a in started:
        a.stop()


def results(backend, count, timeout=15):
    """The first `count` messages from the agent, read as JSON, with their connection index."""
    assert wait_until(lambda: len(backend.received) >= count, timeout), backend.received
    return [(i, json.loads(m)) for i, m in backend.received[:count]]


def send(backend, port, data, **fields):
    job = {"printer_ip": "127.0.0.1", "printer_port": port,
           "data_base64": data if isinstance(data, str) else base64.b64encode(data).decode()}
    job.update(fields)
    backend.send(json.dumps(job))


class HeldPrinter(Listener):
    """Takes connections and reads nothing until released; then reads each to its end."""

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


class ResettingPrinter(Listener):
    """Resets each connection once the job's first bytes have come, so the agent is writing (a
    reset before that may end the job as a connect failure)."""

    def accepted(self, conn):
        conn.recv(1)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()


def test_each_way_a_job_ends_is_told_as_the_log_tells_it(agent_with, backend, printer):
    resetter = ResettingPrinter()
    refused = free_port()
    try:
        agent = agent_with(config_for(backend))
        agent.wait_line(r"已连接到后端")
        big = b"\x1b@" * (8 << 20)  # more than the system takes before the printer reads
        send(backend, printer.port, b"hello", job_id="printed")
        send(backend, printer.port, "not base64!", job_id="bad-data")
        send(backend, refused, b"hello", job_id="refused")
        send(backend, resetter.port, big, job_id="reset")
        got = {r["job_id"]: r for _, r in results(backend, 4, timeout=30)}

        assert got["printed"] == {"type": "job_result", "job_id": "printed", "ok": True, "error": "",
                                  "printer": "127.0.0.1:%d" % printer.port, "bytes": 5}
        i = agent.wait_line(r"^\[Tovarek\] Base64 解码失败: ")
        assert got["bad-data"] == {"type": "job_result", "job_id": "bad-data", "ok": False,
                                   "error": agent.lines[i].split(": ", 1)[1],
                                   "printer": "127.0.0.1:%d" % printer.port, "bytes": 0}
        i = agent.wait_line(r"^\[Tovarek\] 连接打印机失败 127\.0\.0\.1:%d: " % refused)
        assert got["refused"]["error"] == agent.lines[i].split(": ", 1)[1]
        assert got["refused"]["ok"] is False and got["refused"]["bytes"] == 5
        assert got["refused"]["printer"] == "127.0.0.1:%d" % refused
        i = agent.wait_line(r"^\[Tovarek\] 发送数据失败: ")
        assert got["reset"]["error"] == agent.lines[i].split(": ", 1)[1]
        assert got["reset"]["ok"] is False and got["reset"]["bytes"] == len(big)
        assert all("duplicate" not in r for r in got.values())
        assert [j["data"] for j in printer.finished()] == [b"hello"]
    finally:
        resetter.close()


def test_a_job_without_a_job_id_is_answered_with_nothing(agent_with, backend, printer):
    agent = agent_with(config_for(backend))
    agent.wait_line(r"已连接到后端")
    send(backend, printer.port, b"none")
    send(backend, printer.port, b"empty", job_id="")
    send(backend, printer.port, b"null", job_id=None)
    # Not a string: the message does not read, as a wrongly typed field never did.
    send(backend, printer.port, b"number", job_id=7)
    send(backend, printer.port, b"named", job_id="last")
    assert results(backend, 1)[0][1]["job_id"] == "last"
    assert wait_until(lambda: len(printer.finished()) == 4)
    assert sorted(j["data"] for j in printer.finished()) == [b"empty", b"named", b"none", b"null"]
    i = agent.wait_line(r"^\[Tovarek\] 消息解析失败: .*job_id")
    assert "job_id" in agent.lines[i]
    assert len(backend.received) == 1


def test_a_job_sent_again_is_printed_once(agent_with, backend, printer):
    agent = agent_with(config_for(backend))
    agent.wait_line(r"已连接到后端")
    # Any text goes as a job_id, and comes back as it was sent.
    odd = 'id "1"\\\n\x1b[2J\u2028é'
    send(backend, printer.port, b"once", job_id=odd)
    first = results(backend, 1)[0][1]
    send(backend, printer.port, b"once", job_id=odd)
    (_, first), (_, again) = results(backend, 2)
    assert first["job_id"] == odd and again["job_id"] == odd
    assert again == dict(first, duplicate=True)
    assert [j["data"] for j in printer.finished()] == [b"once"]
    i = agent.wait_line(r"^\[Tovarek\] 重复任务, 已跳过: ")
    assert agent.lines[i] == '[Tovarek] 重复任务, 已跳过: id "1"\\\\x0a\\x1b[2J\\u2028é'


def test_a_failed_job_sent_again_is_delivered_again(agent_with, backend, printer):
    agent = agent_with(config_for(backend))
    agent.wait_line(r"已连接到后端")
    refused = free_port()
    send(backend, refused, b"retry me", job_id="r")
    assert results(backend, 1)[0][1]["ok"] is False
    send(backend, printer.port, b"retry me", job_id="r")
    (_, retried), = results(backend, 2)[1:]
    assert retried["ok"] is True and "duplicate" not in retried
    assert [j["data"] for j in printer.finished()] == [b"retry me"]
    assert agent.count(r"重复任务") == 0


def test_a_job_sent_again_while_the_first_waits_gets_one_delivery_and_two_results(
        agent_with, backend):
    held = HeldPrinter()
    try:
        agent = agent_with(config_for(backend))
        agent.wait_line(r"已连接到后端")
        big = b"A" * (8 << 20)
        send(backend, held.port, big, job_id="w")
        wait_until(lambda: held.opened == 1)
        send(backend, held.port, big, job_id="w")
        agent.wait_line(r"^\[Tovarek\] 重复任务, 已跳过: w$")
        assert not backend.received
        held.released.set()
        (_, first), (_, second) = results(backend, 2, timeout=30)
        assert first["ok"] is True and "duplicate" not in first
        assert second == dict(first, duplicate=True)
        assert held.jobs == [big]
    finally:
        held.released.set()
        held.close()


def test_a_result_whose_connection_is_gone_goes_first_on_the_next(agent_with, backend):
    held = HeldPrinter()
    try:
        agent = agent_with(config_for(backend, delay=2))
        agent.wait_line(r"已连接到后端")
        send(backend, held.port, b"A" * (8 << 20), job_id="kept")
        wait_until(lambda: held.opened == 1)
        backend.close_current()
        i = agent.wait_line(r"读取消息失败")
        held.released.set()
        printed = agent.wait_line(r"^\[Tovarek\] 打印成功: ", start=i)
        reconnected = agent.wait_line(r"已连接到后端", start=i)
        assert printed < reconnected, "the job ended while no connection was open"
        (index, result), = results(backend, 1)
        assert index == 1 and result["job_id"] == "kept" and result["ok"] is True
    finally:
        held.released.set()
        held.close()
