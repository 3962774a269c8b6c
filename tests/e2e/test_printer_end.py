"""The end of a delivery through the real agent: printers that talk on the print port get every
byte of their job, and a printer that resets the connection makes the job fail, in the log and in
the local HTTP reply; the text tells whether it had taken every byte first."""
import base64
import hashlib
import json
import os
import re
import socket
import struct
import threading
import time

import pytest

from agent_fixtures import Agent, Backend, free_port, wait_until
from localhttp_peers import post_print, wait_listening

STATUS = b"@PJL INFO STATUS\r\nCODE=10001\r\n"  # 31 bytes, as a printer says on connect


class TalkingPrinter:
    """Greets each connection, reads the job slowly, answers its end, and then closes or, with
    `reset_after`, resets the connection once it has read that many bytes, or with `reset_at_end`,
    resets it after its answer."""

    def __init__(self, reset_after=None, reset_at_end=False):
        self.sock = socket.socket()
        if reset_after is not None:
            # It acknowledges little more than it reads, so the reset comes before the agent could
            # see the job as taken, however late this thread gets to run.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.reset_after = reset_after
        self.reset_at_end = reset_at_end
        self.jobs = []  # (bytes received, saw the job's end) per connection, as each ends
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        data = bytearray()
        ended = False
        with conn:
            conn.sendall(STATUS)
            while True:
                want = 64 << 10
                if self.reset_after is not None:
                    want = min(want, self.reset_after - len(data))
                    if want == 0:
                        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                        struct.pack("ii", 1, 0))
                        break
                try:
                    chunk = conn.recv(want)
                except OSError:
                    break
                if not chunk:
                    ended = True
                    try:
                        conn.sendall(b"@PJL USTATUS JOB\r\nEND\r\n")
                    except OSError:
                        pass  # the agent may already have closed after its quiet period
                    if self.reset_at_end:
                        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                        struct.pack("ii", 1, 0))
                    break
                data += chunk
                time.sleep(0.001)  # slower than the network
        with self.lock:
            self.jobs.append((bytes(data), ended))

    def finished(self):
        with self.lock:
            return list(self.jobs)

    def close(self):
        self.sock.close()


def start_agent(command, tmp_path, backend, http_port, env=None):
    config = {"backend_url": backend.url, "jwt_token": "t", "reconnect_delay": 1}
    (tmp_path / "config.json").write_text(json.dumps(config))
    return Agent([*command, "-http", str(http_port)], cwd=tmp_path, env=env)


@pytest.fixture
def backend():
    b = Backend()
    yield b
    b.stop()


def test_a_talking_printer_gets_every_byte_and_a_resetting_one_fails_the_job(
        agent_path, tmp_path, backend):
    talker = TalkingPrinter()
    resetter = TalkingPrinter(reset_after=32 << 10)
    http_port = free_port()
    agent = start_agent([str(agent_path)], tmp_path, backend, http_port)
    try:
        agent.wait_line(r"已连接到后端")
        wait_listening(http_port)

        job = os.urandom(8 << 20)
        backend.send_job(talker.port, job)
        agent.wait_line(r"^\[Tovarek\] 打印成功: 127\.0\.0\.1:%d$" % talker.port, timeout=60)
        assert wait_until(lambda: talker.finished(), timeout=30)
        (received, ended), = talker.finished()
        assert ended
        assert len(received) == len(job)
        assert hashlib.sha256(received).digest() == hashlib.sha256(job).digest()

        # The printer resets the connection when it has read half of the job, while the rest is
        # still on its way: a failed job, told to the local caller.
        body = json.dumps({"ip": "127.0.0.1", "port": resetter.port,
                           "data_b64": base64.b64encode(os.urandom(64 << 10)).decode()})
        status, reply = post_print(http_port, body)
        assert status == 502, reply
        i = agent.wait_line(r"^\[Tovarek\] 打印到 127\.0\.0\.1:%d \(len=65536\)$" % resetter.port)
        failed = agent.wait_line(
            r"^\[Tovarek\] 发送数据失败: write tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:%d: wsasend: .+$"
            % resetter.port, start=i)
        assert failed == i + 1
        assert reply.startswith("print failed: write tcp 127.0.0.1:")
        assert agent.count(r"打印成功: 127\.0\.0\.1:%d$" % resetter.port) == 0
    finally:
        agent.stop()
        talker.close()
        resetter.close()


def test_a_printer_that_resets_after_taking_every_byte_fails_the_job_and_the_text_says_so(
        agent_path, tmp_path, backend):
    # The answer to the job's end acknowledges all of it, the agent's end included, before the
    # reset comes.
    resetter = TalkingPrinter(reset_at_end=True)
    http_port = free_port()
    agent = start_agent([str(agent_path)], tmp_path, backend, http_port)
    try:
        wait_listening(http_port)
        body = json.dumps({"ip": "127.0.0.1", "port": resetter.port,
                           "data_b64": base64.b64encode(os.urandom(64 << 10)).decode()})
        status, reply = post_print(http_port, body)
        assert status == 502, reply
        cause = (r"write tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:%d: wsasend: .+ "
                 r"after the printer acknowledged all 65536 bytes" % resetter.port)
        assert re.fullmatch("print failed: " + cause + "\n?", reply), reply
        agent.wait_line(r"^\[Tovarek\] 发送数据失败: %s$" % cause)
        assert wait_until(lambda: resetter.finished(), timeout=30)
        (received, ended), = resetter.finished()
        assert ended and len(received) == 64 << 10
    finally:
        agent.stop()
        resetter.close()


def test_windows_build_gives_a_talking_printer_every_byte(windows_build_dir, wine_env, tmp_path,
                                                          backend):
    # Wine cannot tell the agent what the printer has acknowledged, nor always tell a reset from
    # an orderly close, so only the talking printer is tried here.
    talker = TalkingPrinter()
    exe = windows_build_dir / "cmd" / "tovarek-agent.exe"
    agent = start_agent(["wine", str(exe)], tmp_path, backend, 0, env=wine_env)
    try:
        agent.wait_line(r"已连接到后端", timeout=60)
        job = os.urandom(8 << 20)
        backend.send_job(talker.port, job)
        agent.wait_line(r"^\[Tovarek\] 打印成功: 127\.0\.0\.1:%d$" % talker.port, timeout=60)
        assert wait_until(lambda: talker.finished(), timeout=30)
        (received, ended), = talker.finished()
        assert ended
        assert hashlib.sha256(received).digest() == hashlib.sha256(job).digest()
    finally:
        agent.stop()
        talker.close()
