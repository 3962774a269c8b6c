"""Jobs for the system's print queues, through a real CUPS scheduler: the bytes reach the queue's
device unchanged; a stopped queue, an unknown one and names that cannot be a queue's fail with a
clear text and touch nothing; GET /printers lists the queues with their state."""
import base64
import json

import pytest

import cups_peer
from agent_fixtures import Agent, Backend, PrinterSink, free_port, wait_until
from localhttp_peers import http_exchange, post_print, wait_listening

pytestmark = pytest.mark.skipif(not cups_peer.available(), reason="no CUPS (scripts/setup)")

# Every byte value, and line ends that a text filter would change.
PAYLOAD = bytes(range(256)) + b"\r\n\n\x1b@\x0c%!PS\r\n" * 3


@pytest.fixture(scope="module")
def cups():
    sink = PrinterSink()
    c = cups_peer.Cups()
    try:
        c.add_raw_queue("Receipt", sink.port)
        c.add_raw_queue("Paused", free_port())
        cupsdisable = ["cupsdisable", "-r", "out of paper", "Paused"]
        cups_peer.run(*cupsdisable)
        c.add_raw_queue("Closed", free_port())
        cups_peer.run("cupsreject", "-r", "closed for the day", "Closed")
        cups_peer.run("lpadmin", "-d", "Receipt")
        c.sink = sink
        yield c
    finally:
        c.stop()
        sink.close()


@pytest.fixture(scope="module")
def agent(cups, agent_path, tmp_path_factory):
    backend = Backend()
    folder = tmp_path_factory.mktemp("queues")
    config = {"backend_url": backend.url, "jwt_token": "t", "reconnect_delay": 1}
    (folder / "config.json").write_text(json.dumps(config))
    port = free_port()
    a = Agent([str(agent_path), "-http", str(port)], cwd=folder)
    try:
        a.wait_line(r"已连接到后端")
        wait_listening(port)
        a.port = port
        a.backend = backend
        yield a
    finally:
        a.stop()
        backend.stop()


def sink_jobs(cups, count):
    assert wait_until(lambda: len(cups.sink.finished()) >= count, timeout=20)
    return [j["data"] for j in cups.sink.finished()]


def local_job(**fields):
    return json.dumps({"data_b64": base64.b64encode(PAYLOAD).decode(), **fields})


def test_local_and_back_end_jobs_reach_the_queue_device_byte_for_byte(cups, agent):
    before = len(cups.sink.finished())
    start = len(agent.lines)
    assert post_print(agent.port, local_job(printer="Receipt")) == (200, '{"status":"ok"}\n')
    agent.wait_line(rf"^\[Tovarek\] 打印到 Receipt \(len={len(PAYLOAD)}\)$", start=start)
    agent.wait_line(r"^\[Tovarek\] 打印成功: Receipt$", start=start)
    assert sink_jobs(cups, before + 1)[before] == PAYLOAD

    start = len(agent.lines)
    agent.backend.send(json.dumps({"printer_name": "Receipt",
                                   "data_base64": base64.b64encode(PAYLOAD[::-1]).decode()}))
    agent.wait_line(r"^\[Tovarek\] 打印成功: Receipt$", start=start)
    assert sink_jobs(cups, before + 2)[before + 1] == PAYLOAD[::-1]


@pytest.mark.parametrize("queue, reply, line", [
    # Stopped: the queue would hold the job; it fails instead, with the system's reason.
    ("Paused", "print failed: queue Paused: stopped: out of paper",
     r"^\[Tovarek\] 连接打印机失败 Paused: queue Paused: stopped: out of paper$"),
    ("Closed", "print failed: queue Closed: not accepting jobs: closed for the day",
     r"^\[Tovarek\] 连接打印机失败 Closed: queue Closed: not accepting jobs: closed for the day$"),
    ("NoSuchQueue", "print failed: queue NoSuchQueue: Get-Printer-Attributes: ",
     r"^\[Tovarek\] 连接打印机失败 NoSuchQueue: queue NoSuchQueue: Get-Printer-Attributes: \S"),
])
def test_a_queue_that_cannot_take_the_job_fails_it_before_any_byte(cups, agent, queue, reply,
                                                                     line):
    start = len(agent.lines)
    status, body = post_print(agent.port, local_job(printer=queue))
    assert status == 502 and body.startswith(reply)
    agent.wait_line(line, start=start)
    assert agent.count(r"打印成功: " + queue) == 0
    assert cups.jobs("Paused") == [] and cups.jobs("Closed") == []


@pytest.mark.parametrize("fields, reply", [
    ({"printer": ""}, "bad request: printer is empty\n"),
    ({"printer": "Rec\x1beipt"}, "bad request: printer holds a control character\n"),
    ({"printer": "Receipt\n"}, "bad request: printer holds a control character\n"),
    ({"printer": "Receipt", "ip": "127.0.0.1", "port": 9100},
     "bad request: printer and ip/port both given: a job names a queue or an address, not both\n"),
    ({"printer": "Receipt", "port": 9100},
     "bad request: printer and ip/port both given: a job names a queue or an address, not both\n"),
])
def test_a_local_job_with_an_unusable_name_is_refused_and_touches_nothing(cups, agent, fields,
                                                                          reply):
    before = len(cups.jobs("Receipt"))
    lines = len(agent.lines)
    assert post_print(agent.port, local_job(**fields)) == (400, reply)
    assert len(cups.jobs("Receipt")) == before
    assert agent.lines[lines:] == []


def test_a_back_end_job_naming_a_queue_and_an_address_does_not_read(cups, agent):
    before = len(cups.jobs("Receipt"))
    start = len(agent.lines)
    agent.backend.send(json.dumps({"printer_name": "Receipt", "printer_ip": "127.0.0.1",
                                   "printer_port": 9100, "data_base64": "QQ=="}))
    agent.wait_line(r"^\[Tovarek\] 消息解析失败: printer_name and printer_ip/printer_port both "
                    r"given", start=start)
    agent.backend.send(json.dumps({"printer_name": "", "data_base64": "QQ=="}))
    agent.wait_line(r"^\[Tovarek\] 消息解析失败: printer_name is empty$", start=start)
    assert not [line for line in agent.lines[start:] if "打印到" in line]
    assert len(cups.jobs("Receipt")) == before


def get(port, path, headers=b""):
    reply = http_exchange(port, b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                          b"Connection: close\r\n\r\n")
    head, _, body = reply.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), head.decode(), body.decode()


def test_printers_lists_the_queues_with_default_and_state(cups, agent):
    status, head, body = get(agent.port, b"/printers")
    assert status == 200 and "Content-Type: application/json" in head
    printers = {p["name"]: p for p in json.loads(body)["printers"]}
    assert printers["Receipt"] == {"name": "Receipt", "default": True, "state": "idle"}
    assert printers["Paused"] == {"name": "Paused", "default": False, "state": "stopped",
                                  "reason": "out of paper"}
    assert printers["Closed"] == {"name": "Closed", "default": False, "state": "idle",
                                  "reason": "closed for the day"}
    assert set(printers) == {"Receipt", "Paused", "Closed"}


@pytest.mark.parametrize("request_head, status", [
    (b"GET /printers HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n", 403),
    (b"GET /printers HTTP/1.1\r\nHost: evil.example\r\n", 403),
    (b"POST /printers HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n", 405),
])
def test_printers_is_for_programs_on_this_machine_only(cups, agent, request_head, status):
    reply = http_exchange(agent.port, request_head + b"Connection: close\r\n\r\n")
    assert int(reply.split(b" ")[1]) == status



# The Windows build under Wine, whose spooler hands documents to the same CUPS scheduler.
@pytest.fixture(scope="module")
def wine_agent(cups, windows_build_dir, wine_env, tmp_path_factory):
    backend = Backend()
    folder = tmp_path_factory.mktemp("queues-wine")
    config = {"backend_url": backend.url, "jwt_token": "t", "reconnect_delay": 1}
    (folder / "config.json").write_text(json.dumps(config))
    port = free_port()
    exe = windows_build_dir / "cmd" / "tovarek-agent.exe"
    a = Agent(["wine", str(exe), "-http", str(port)], cwd=folder, env=wine_env)
    try:
        a.wait_line(r"已连接到后端", timeout=60)
        wait_listening(port, timeout=60)
        a.port = port
        a.backend = backend
        yield a
    finally:
        a.stop()
        backend.stop()



def test_windows_build_prints_through_the_spooler_to_the_same_queues(cups, wine_agent):
    status, _, body = get(wine_agent.port, b"/printers")
    printers = {p["name"]: p for p in json.loads(body)["printers"]}
    # Wine takes the queues and the default from CUPS, but not their state: the stopped queue
    # shows as idle there, and only Windows' own spooler can show the stopped check at work.
    assert status == 200 and set(printers) == {"Receipt", "Paused", "Closed"}
    assert printers["Receipt"]["default"] is True and printers["Paused"]["default"] is False

    before = len(cups.sink.finished())
    start = len(wine_agent.lines)
    assert post_print(wine_agent.port, local_job(printer="Receipt")) == (200, '{"status":"ok"}\n')
    wine_agent.wait_line(rf"^\[Tovarek\] 打印到 Receipt \(len={len(PAYLOAD)}\)$", start=start)
    wine_agent.wait_line(r"^\[Tovarek\] 打印成功: Receipt$", start=start)
    assert sink_jobs(cups, before + 1)[before] == PAYLOAD

    start = len(wine_agent.lines)
    wine_agent.backend.send(json.dumps({"printer_name": "Receipt",
                                        "data_base64": base64.b64encode(PAYLOAD[::-1]).decode()}))
    wine_agent.wait_line(r"^\[Tovarek\] 打印成功: Receipt$", start=start)
    assert sink_jobs(cups, before + 2)[before + 1] == PAYLOAD[::-1]

    start = len(wine_agent.lines)
    status, body = post_print(wine_agent.port, local_job(printer="NoSuchQueue"))
    assert status == 502 and body.startswith("print failed: queue NoSuchQueue: OpenPrinterW: ")
    wine_agent.wait_line(r"^\[Tovarek\] 连接打印机失败 NoSuchQueue: queue NoSuchQueue: "
                         r"OpenPrinterW: \S", start=start)
