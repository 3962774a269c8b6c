"""A soak of the built agent: mixed work against faulty peers for a number of minutes, then a
verdict on every job and on the agent's resident memory, threads and descriptors.

Runs inside private network and mount namespaces (scripts/soak puts it there). Everything the
agent talks to is here:

- a WebSocket back-end that sends jobs at a steady pace and now and then drops or resets the
  connection, sometimes in the middle of a large message;
- local programs posting jobs to the agent's HTTP service, and idle connections held open to it;
- a squeeze half way through: local clients that send unfinished request heads of 1 MiB until
  the agent refuses them, hold them for a while, and go; back-end and local jobs go on meanwhile;
- printer sinks. Every job's payload starts with a header line naming the job, its plan and the
  SHA-256 of the rest, so each sink can tell an intact job from a partial or corrupt one and
  play the plan: take it plainly, talk back, stall a few seconds, or reset the connection part
  way through. Jobs planned as refused go to a port where nothing listens.

Every payload length is used once, so the agent's "打印到 ... (len=N)" line names its job. The
agent delivers a printer's back-end jobs one at a time, a printer being the address text and port
a job names; each back-end port is named one way only, so the outcome line that follows for the
same port is that job's report. A local job's report is the HTTP reply.
"""
import argparse
import asyncio
import base64
import faulthandler
import hashlib
import http.client
import json
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import websockets

HEADER_MAX = 200
CLEANUP = []  # run on every way out, last first
TALKING = True  # some printers talk back
RESETTING = True  # some printers reset the connection part way through a job
TALK_CHATTER = b"@PJL USTATUS DEVICE\r\nCODE=10001\r\nDISPLAY=\"READY\"\r\nONLINE=TRUE\r\n\x0c"


def now():
    return time.monotonic()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- jobs -----------------------------------------------------------------------------------------

class Job:
    __slots__ = ("id", "source", "host", "port", "plan", "payload_len", "b64", "sent", "conn",
                 "attempted", "report", "report_text", "arrivals")

    def __init__(self, id_, source, host, port, plan, payload, conn=None):
        self.id = id_
        self.source = source  # "backend" or "http"
        self.host = host
        self.port = port
        self.plan = plan  # n, t, s<ms>, r<offset>, x (refused)
        self.payload_len = len(payload)
        self.b64 = base64.b64encode(payload).decode()
        self.sent = False
        self.conn = conn
        self.attempted = False  # the agent logged its target line
        self.report = None  # "printed" or "failed"
        self.report_text = ""
        self.arrivals = []  # what sinks saw: "intact", "partial", "corrupt"


class Plans:
    """Chooses each job's size, printer and plan, and keeps every payload length unique."""

    def __init__(self, rng, sinks, dead_ports, big_mib):
        self.rng = rng
        self.sinks = sinks  # source -> list of ports
        self.named = set()  # back-end ports whose jobs name their printer by a host name
        self.dead = dead_ports
        self.used_lengths = set()
        self.big = int(big_mib * 1024 * 1024)
        self.lock = threading.Lock()
        self.jobs = {}
        self.by_length = {}
        self.serial = 0

    def _body_size(self, source, big):
        r = 1.0 if big else self.rng.random()
        if r < 0.25:
            return self.rng.randint(1, 64)
        if r < 0.80:
            return self.rng.randint(65, 64 * 1024)
        if r < 0.96:
            return self.rng.randint(64 * 1024, 512 * 1024)
        return self.rng.randint(self.big // 2, self.big)  # a large one

    def _plan(self, body):
        r = self.rng.random()
        if r < 0.50:
            return "n"
        if r < 0.78:
            return "t"
        if r < 0.84:
            return "s%d" % self.rng.randint(500, 4000)
        if r < 0.94 and body >= 2 and RESETTING:
            return "r%d" % self.rng.randint(0, body - 1)
        if r < 0.97:
            return "x"
        return "n"

    def make(self, source, conn=None, big=False, plan=None, port=None):
        with self.lock:
            self.serial += 1
            id_ = "%s%07d" % (source[0], self.serial)
            body_len = self._body_size(source, big)
            plan = plan or self._plan(body_len)
            # The header is part of the payload: grow the body until the whole length is new.
            while True:
                body = os.urandom(body_len)
                head = ("TVK1 %s %s %d %s\n" % (id_, plan, body_len,
                                                hashlib.sha256(body).hexdigest())).encode()
                if len(head) + body_len not in self.used_lengths:
                    break
                body_len += 1
            payload = head + body
            self.used_lengths.add(len(payload))
            if plan == "x":
                port = self.dead[source]
            elif port is None:
                port = self.rng.choice(self.sinks[source])
            if source == "backend":
                # One spelling per port: the failure lines name the address a name resolved to,
                # so two spellings of one port (two lanes at once) could not be told apart.
                host = "printer.test" if port in self.named else "127.0.0.1"
            else:
                host = "printer.test" if self.rng.random() < 0.1 else "127.0.0.1"
            job = Job(id_, source, host, port, plan, payload, conn)
            self.jobs[id_] = job
            self.by_length[len(payload)] = job
            return job


# --- printer sinks --------------------------------------------------------------------------------

class Sink:
    """A printer on one port: each connection is one job, played by the plan in its header."""

    def __init__(self, plans, violations):
        self.plans = plans
        self.violations = violations
        self.empty = 0  # connections that brought no byte at all
        self.active = 0  # connections being served
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with self.plans.lock:
            self.active += 1
        try:
            self._play(conn)
        except OSError:
            pass
        finally:
            conn.close()
            with self.plans.lock:
                self.active -= 1

    def _play(self, conn):
        conn.settimeout(600)
        head = b""
        while b"\n" not in head and len(head) < HEADER_MAX:
            chunk = conn.recv(HEADER_MAX - len(head))
            if not chunk:
                break
            head += chunk
        if not head:
            self.empty += 1
            return
        line, nl, rest = head.partition(b"\n")
        fields = line.decode("latin-1").split(" ")
        job = self.plans.jobs.get(fields[1]) if len(fields) == 5 and nl else None
        if job is None:
            self.violations.append("port %d: a connection brought bytes of no job: %r" %
                                   (self.port, head[:60]))
            while conn.recv(1 << 16):
                pass
            return
        plan, body_len, digest = fields[2], int(fields[3]), fields[4]
        h = hashlib.sha256(rest)
        got = [len(rest)]
        try:
            self._take(conn, plan, body_len, h, got)
        finally:
            # A connection that ends with an error still shows what came before it.
            if got[0] == body_len and h.hexdigest() == digest:
                kind = "intact"
            elif got[0] < body_len:
                kind = "partial"
            else:
                kind = "corrupt"
            with self.plans.lock:
                job.arrivals.append(kind)

    @staticmethod
    def _take(conn, plan, body_len, h, got):
        stop_at = int(plan[1:]) if plan.startswith("r") else None
        stall_at = body_len // 3 if plan.startswith("s") else None
        talk = plan == "t" and TALKING
        if talk:
            conn.sendall(TALK_CHATTER * random.randint(1, 40))
        while True:
            if stop_at is not None and got[0] >= stop_at:
                # What the system has already taken (and acknowledged) counts as arrived: the
                # agent rightly sees those bytes as delivered. The reset then drops the rest.
                conn.setblocking(False)
                try:
                    while True:
                        chunk = conn.recv(1 << 16)
                        if not chunk:
                            break
                        h.update(chunk)
                        got[0] += len(chunk)
                except BlockingIOError:
                    pass
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            if stall_at is not None and got[0] >= stall_at:
                time.sleep(int(plan[1:]) / 1000)
                stall_at = None
            want = 1 << 16
            if stop_at is not None:
                want = max(1, min(want, stop_at - got[0]))
            chunk = conn.recv(want)
            if not chunk:
                return
            h.update(chunk)
            got[0] += len(chunk)
            if talk and got[0] > body_len // 2:
                conn.sendall(TALK_CHATTER)
                talk = False

    def close(self):
        self.sock.close()


# --- the back-end ---------------------------------------------------------------------------------

class Backend:
    """A WebSocket back-end on a thread of its own that sends jobs at a steady pace."""

    def __init__(self, plans, pace, drop_every):
        self.plans = plans
        self.pace = pace
        self.drop_every = drop_every
        self.port = free_port()
        self.current = None
        self.connections = 0
        self.drops = {"drop": 0, "reset": 0, "mid-message": 0}
        self.sending = False
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()

        def run():
            asyncio.set_event_loop(self.loop)
            self.loop.run_until_complete(self._start())
            ready.set()
            self.loop.run_forever()

        threading.Thread(target=run, daemon=True).start()
        if not ready.wait(10):
            raise RuntimeError("back-end did not start")

    @property
    def url(self):
        return "ws://127.0.0.1:%d/agent" % self.port

    async def _start(self):
        self.server = await websockets.serve(self._handler, "127.0.0.1", self.port,
                                             ping_interval=None, max_size=None)

    async def _handler(self, ws, path=None):
        self.connections += 1
        self.current = ws
        try:
            await ws.wait_closed()
        finally:
            if self.current is ws:
                self.current = None

    def start_work(self, until):
        asyncio.run_coroutine_threadsafe(self._send_jobs(until), self.loop)
        asyncio.run_coroutine_threadsafe(self._drops(until), self.loop)

    async def _send_jobs(self, until):
        self.sending = True
        try:
            while now() < until:
                ws = self.current
                if ws is None or not ws.open:
                    await asyncio.sleep(0.1)
                    continue
                job = self.plans.make("backend", conn=self.connections)
                job.sent = True
                try:
                    await ws.send(json.dumps({"printer_ip": job.host, "printer_port": job.port,
                                              "data_base64": job.b64}))
                except websockets.ConnectionClosed:
                    pass
                job.b64 = None
                await asyncio.sleep(random.expovariate(1 / self.pace))
        finally:
            self.sending = False

    async def _drops(self, until):
        kinds = ["drop", "reset", "mid-message"]
        i = 0
        while True:
            await asyncio.sleep(self.drop_every * random.uniform(0.7, 1.3))
            if now() >= until:
                return
            ws = self.current
            if ws is None:
                continue
            kind = kinds[i % len(kinds)]
            i += 1
            if kind == "mid-message":
                # A large message on its way when the connection goes.
                job = self.plans.make("backend", conn=self.connections, big=True)
                job.sent = True
                text = json.dumps({"printer_ip": job.host, "printer_port": job.port,
                                   "data_base64": job.b64})
                job.b64 = None
                task = asyncio.ensure_future(ws.send(text))
                await asyncio.sleep(0.002)
            if kind in ("reset", "mid-message"):
                sock = ws.transport.get_extra_info("socket")
                if sock is not None:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            ws.transport.abort()
            if kind == "mid-message":
                try:
                    await task
                except Exception:  # noqa: BLE001 - the connection is gone, as meant
                    pass
            self.drops[kind] += 1

    def send_marker(self, port=None, plan="n"):
        """Sends one plain job to `port` (plan "x": to the refusing port) on the open connection;
        a printer's jobs are taken in order, so once its report is in, every job sent before it
        to that printer has been taken or lost with its connection."""

        async def _send():
            ws = self.current
            if ws is None or not ws.open:
                return None
            job = self.plans.make("backend", conn=self.connections, plan=plan, port=port)
            job.sent = True
            text = json.dumps({"printer_ip": job.host, "printer_port": job.port,
                               "data_base64": job.b64})
            job.b64 = None
            try:
                await ws.send(text)
            except websockets.ConnectionClosed:
                pass
            return job

        return asyncio.run_coroutine_threadsafe(_send(), self.loop).result(60)

    def stop(self):
        async def _stop():
            self.server.close()
            await self.server.wait_closed()
            for task in asyncio.all_tasks():
                if task is not asyncio.current_task():
                    task.cancel()

        try:
            asyncio.run_coroutine_threadsafe(_stop(), self.loop).result(10)
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)


# --- local programs -------------------------------------------------------------------------------

BUSY = "service unavailable: local requests hold too much memory\n"


def http_client(port, plans, until, violations, rng_seed, squeeze):
    rng = random.Random(rng_seed)
    conn = None
    while now() < until:
        job = plans.make("http")
        body = json.dumps({"ip": job.host, "port": job.port, "data_b64": job.b64})
        job.b64 = None
        job.sent = True
        try:
            if conn is None or rng.random() < 0.2:
                if conn is not None:
                    conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
            conn.request("POST", "/print", body=body,
                         headers={"Content-Type": "application/json"})
            reply = conn.getresponse()
            text = reply.read().decode("utf-8", "replace")
        except (OSError, http.client.HTTPException) as e:
            violations.append("HTTP job %s: no reply: %r" % (job.id, e))
            conn = None
            continue
        if reply.status == 200 and text == '{"status":"ok"}\n':
            job.report = "printed"
        elif reply.status == 502 and text.startswith("print failed: "):
            job.report = "failed"
            job.report_text = text.strip()
        elif reply.status == 503 and text == BUSY:
            # Local clients hold all the memory they may: nothing printed, the connection closed.
            job.report = "busy"
            conn = None
            if not squeeze.active:
                violations.append("HTTP job %s: 503 with no squeeze running" % job.id)
        else:
            violations.append("HTTP job %s: unexpected reply %d %r" % (job.id, reply.status, text))
        time.sleep(rng.uniform(0.05, 0.6))
    if conn is not None:
        conn.close()


class IdleClients:
    """Local connections held open for the whole run: silent ones and ones that stop part way
    through a request's head."""

    def __init__(self, port, count):
        self.socks = []
        for i in range(count):
            s = socket.create_connection(("127.0.0.1", port))
            if i % 3 == 1:
                s.sendall(b"POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le")
            elif i % 3 == 2:
                s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.socks.append(s)

    def close(self):
        for s in self.socks:
            s.close()


class Squeeze:
    """Local clients that take what memory the agent lets them: connections that each send 1 MiB
    of a request head and never end it, until the agent has refused a number of them (503) or
    the attempts run out; held for `hold` seconds, then all gone."""

    REFUSAL = b"HTTP/1.1 503 "

    def __init__(self, port, attempts, hold, violations, backend_printed):
        self.backend_printed = backend_printed  # how many back-end jobs are reported printed
        self.port = port
        self.attempts = attempts
        self.hold = hold
        self.violations = violations
        self.held = 0
        self.refused = 0
        self.thread = None
        self.active = False  # from the first unfinished head until the agent has let them go

    def start_at(self, when):
        def run():
            time.sleep(max(0.0, when - now()))
            self._run()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def _run(self):
        pad = b"a" * ((1 << 20) - 100)
        socks = []
        self.active = True
        try:
            for _ in range(self.attempts):
                s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
                socks.append(s)
                try:
                    s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + pad)
                    s.settimeout(0.05)
                    answer = s.recv(64)
                except socket.timeout:
                    answer = None
                except OSError:  # refused and closed while we were still sending
                    answer = self.REFUSAL
                if answer is not None:
                    if answer.startswith(self.REFUSAL):
                        self.refused += 1
                    else:
                        self.violations.append("squeeze: unexpected answer %r" % answer)
                    if self.refused >= 20:
                        break
            self.held = len(socks) - self.refused
            if self.refused == 0:
                self.violations.append("squeeze: %d unfinished heads of 1 MiB and no refusal" %
                                       len(socks))
            before = self.backend_printed()
            time.sleep(self.hold)
            if self.backend_printed() == before:
                self.violations.append("squeeze: no back-end job printed while it held")
        except OSError as e:
            self.violations.append("squeeze: %r" % e)
        finally:
            for s in socks:
                s.close()
            time.sleep(2)  # the agent sees the ends and gives the memory back
            self.active = False

    def join(self):
        if self.thread is not None:
            self.thread.join(600)


# --- the agent and its log ------------------------------------------------------------------------

LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")
TARGET = re.compile(r"^\[Tovarek\] 打印到 (\S+):(\d+) \(len=(\d+)\)$")
PRINTED = re.compile(r"^\[Tovarek\] 打印成功: (\S+):(\d+)$")
CONNECT_FAILED = re.compile(r"^\[Tovarek\] 连接打印机失败 (\S+):(\d+): (.*)$")
WRITE_FAILED = re.compile(r"^\[Tovarek\] 发送数据失败: write tcp \S+->(\S+):(\d+): (.*)$")


class Agent:
    def __init__(self, argv, cwd, env):
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.lines = []
        self.lock = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stderr:
            text = raw.decode("utf-8", "replace").rstrip("\r\n")
            m = LOG_LINE.match(text)
            with self.lock:
                self.lines.append(m.group(1) if m else text)
                self.lock.notify_all()

    def wait_line(self, pattern, start=0, timeout=60):
        rx = re.compile(pattern)
        deadline = now() + timeout
        with self.lock:
            while True:
                for i in range(start, len(self.lines)):
                    if rx.search(self.lines[i]):
                        return i
                if now() > deadline:
                    raise RuntimeError("agent: no line matching %r" % pattern)
                self.lock.wait(0.5)


class LogReader:
    """Ties the agent's lines to back-end jobs: the target line by its unique length, the outcome
    line to the oldest back-end job waiting on the same printer port."""

    def __init__(self, agent, plans, backend_ports, violations):
        self.agent = agent
        self.plans = plans
        self.backend_ports = set(backend_ports)
        self.violations = violations
        self.next = 0
        self.pending = {}  # port -> list of jobs waiting for their outcome line
        self.counts = {"connected": 0, "read failures": 0, "heartbeat failures": 0}
        self.start = None
        self.taken = {}  # minute -> target lines seen


    def pump(self):
        with self.agent.lock:
            lines = self.agent.lines[self.next:]
            self.next += len(lines)
        for line in lines:
            self._one(line)

    def _one(self, line):
        if line == "[Tovarek] 已连接到后端":
            self.counts["connected"] += 1
        elif line.startswith("[Tovarek] 读取消息失败: "):
            self.counts["read failures"] += 1
        elif line.startswith("[Tovarek] 发送心跳失败: "):
            self.counts["heartbeat failures"] += 1
        elif line.startswith("[Tovarek] Base64 解码失败") or line.startswith("[Tovarek] 消息解析失败"):
            self.violations.append("agent refused a well-formed job: " + line)
        m = TARGET.match(line)
        if m:
            job = self.plans.by_length.get(int(m.group(3)))
            if job is None or job.port != int(m.group(2)) or job.host != m.group(1):
                self.violations.append("target line of no job sent: " + line)
                return
            if job.attempted:
                self.violations.append("job %s delivered twice: %s" % (job.id, line))
            job.attempted = True
            if self.start is not None:
                minute = int((now() - self.start) // 60)
                self.taken[minute] = self.taken.get(minute, 0) + 1
            if job.source == "backend":
                self.pending.setdefault(job.port, []).append(job)
            return
        for rx, report in ((PRINTED, "printed"), (CONNECT_FAILED, "failed"), (WRITE_FAILED, "failed")):
            m = rx.match(line)
            if m:
                port = int(m.group(2))
                if port not in self.backend_ports:
                    return  # a local job: its reply is its report
                waiting = self.pending.get(port)
                if not waiting:
                    self.violations.append("outcome line of no delivery: " + line)
                    return
                job = waiting.pop(0)
                job.report = report
                job.report_text = line
                return

    def waiting(self):
        return sum(len(v) for v in self.pending.values())


# --- samples and the verdict ----------------------------------------------------------------------

def sample(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            status = f.read()
        rss = int(re.search(r"^VmRSS:\s+(\d+) kB", status, re.M).group(1))
        threads = int(re.search(r"^Threads:\s+(\d+)", status, re.M).group(1))
        fds = len(os.listdir("/proc/%d/fd" % pid))
        return rss, threads, fds
    except (OSError, AttributeError):
        return None


def judge_jobs(plans, violations):
    """Every job's report against what its printer saw; returns the outcome counts."""
    counts = {}

    def count(key):
        counts[key] = counts.get(key, 0) + 1

    for job in plans.jobs.values():
        if not job.sent:
            continue
        arrivals = job.arrivals
        intact = arrivals.count("intact")
        if "corrupt" in arrivals:
            violations.append("job %s arrived corrupt" % job.id)
        if len(arrivals) > 1:
            violations.append("job %s arrived %d times: %s" % (job.id, len(arrivals), arrivals))
        if job.report == "printed":
            count("%s printed" % job.source)
            if intact != 1:
                violations.append("job %s (%s, plan %s, %d B) reported printed but arrived %s" %
                                  (job.id, job.source, job.plan, job.payload_len,
                                   arrivals or "never"))
        elif job.report == "failed":
            count("%s failed (%s)" % (job.source, "refused" if job.plan == "x" else
                                      "reset" if job.plan.startswith("r") else "unplanned"))
            if job.plan != "x" and not job.plan.startswith("r"):
                violations.append("job %s (plan %s) failed with no fault of its printer: %s" %
                                  (job.id, job.plan, job.report_text))
        elif job.report == "busy":
            count("http refused while squeezed (503)")
            if arrivals:
                violations.append("job %s was refused with 503 but arrived" % job.id)
        elif job.source == "backend" and not job.attempted:
            count("backend not taken (connection gone)")
            if arrivals:
                violations.append("job %s arrived though the agent never took it" % job.id)
        else:
            count("%s without a report" % job.source)
            violations.append("job %s (%s) has no report" % (job.id, job.source))
    return counts


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--agent", required=True, help="the agent binary, or a Windows .exe (Wine)")
    ap.add_argument("--work-dir", required=True)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--http-clients", type=int, default=4)
    ap.add_argument("--idle", type=int, default=300)
    ap.add_argument("--pace", type=float, default=0.15, help="mean seconds between back-end jobs")
    ap.add_argument("--big-mib", type=float, default=4)
    ap.add_argument("--drop-every", type=float, default=120, help="mean seconds between drops")
    ap.add_argument("--rss-bound-kib", type=int, default=4096)
    ap.add_argument("--squeeze", type=int, default=160,
                    help="unfinished 1 MiB request heads to try half way through (0: none)")
    ap.add_argument("--quiesce", type=float, default=600,
                    help="seconds the agent may take to finish its work after the load")
    ap.add_argument("--no-talk", action="store_true",
                    help="printers never talk back (their jobs are taken plainly)")
    ap.add_argument("--no-reset", action="store_true",
                    help="printers never reset a connection part way through a job")
    ap.add_argument("--wine-boot", action="store_true",
                    help="start a Wine server here first and end it afterwards")
    args = ap.parse_args()
    faulthandler.register(signal.SIGUSR1, all_threads=True)
    global TALKING, RESETTING
    TALKING = not args.no_talk
    RESETTING = not args.no_reset

    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    random.seed(seed)
    rng = random.Random(seed)
    wine = args.agent.endswith(".exe")
    duration = args.minutes * 60
    violations = []

    # Ports stay taken while the run lasts, so no two roles share one. A refusing printer is a
    # socket bound but not listening.
    plans = Plans(rng, {}, [], args.big_mib)
    sinks = [Sink(plans, violations) for _ in range(9)]
    backend_ports = [s.port for s in sinks[:6]]
    http_ports = [s.port for s in sinks[6:]]
    dead = [socket.socket() for _ in range(2)]
    for d in dead:
        d.bind(("127.0.0.1", 0))
    dead_ports = [d.getsockname()[1] for d in dead]
    plans.sinks = {"backend": backend_ports, "http": http_ports}
    plans.named = {backend_ports[-1]}
    plans.dead = {"backend": dead_ports[0], "http": dead_ports[1]}
    backend = Backend(plans, args.pace, args.drop_every)
    http_port = free_port()
    assert http_port not in set(backend_ports + http_ports + dead_ports + [backend.port])

    work = args.work_dir
    # Some jobs name their printer by a host name, so name lookups run too. The mount is private
    # to this run's mount namespace.
    hosts = os.path.join(work, "hosts")
    with open(hosts, "w") as f:
        f.write("127.0.0.1 localhost printer.test\n::1 localhost\n")
    subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)
    with open(os.path.join(work, "config.json"), "w") as f:
        json.dump({"backend_url": backend.url, "jwt_token": "soak", "reconnect_delay": 1}, f)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("AGENT_") and k.lower() not in ("http_proxy", "https_proxy",
                                                                "no_proxy")}
    argv = [args.agent, "-http", str(http_port)]
    if wine:
        argv = ["wine"] + argv
    if args.wine_boot:
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-k"], **quiet)
        subprocess.run(["wineserver", "-p"], **quiet)
        subprocess.run(["wine", "wineboot", "-i"], timeout=300, **quiet)
    if args.wine_boot:
        CLEANUP.append(lambda: subprocess.run(["wineserver", "-k"], stdin=subprocess.DEVNULL,
                                              stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL))
    agent = Agent(argv, work, env)
    CLEANUP.append(lambda: agent.proc.poll() is None and agent.proc.kill())
    log = LogReader(agent, plans, backend_ports + dead_ports[:1], violations)
    print("soak: seed %d, %g minutes, agent %s" % (seed, args.minutes, args.agent), flush=True)

    agent.wait_line(r"已连接到后端", timeout=120)
    deadline = now() + 60
    while True:
        try:
            socket.create_connection(("127.0.0.1", http_port), timeout=5).close()
            break
        except OSError:
            if now() > deadline:
                raise
            time.sleep(0.2)
    idle = IdleClients(http_port, args.idle)
    time.sleep(1)
    pid = agent.proc.pid
    start_sample = sample(pid)

    start = now()
    log.start = start
    until = start + duration
    backend.start_work(until)
    def backend_printed():
        while True:
            try:
                return sum(1 for j in list(plans.jobs.values())
                           if j.source == "backend" and j.report == "printed")
            except RuntimeError:  # the dict grew meanwhile
                continue

    squeeze = Squeeze(http_port, args.squeeze, min(20.0, duration / 6), violations,
                      backend_printed)
    if args.squeeze > 0:
        squeeze.start_at(start + duration / 2)
    clients = [threading.Thread(target=http_client, daemon=True,
                                args=(http_port, plans, until, violations, seed + i, squeeze))
               for i in range(args.http_clients)]
    for t in clients:
        t.start()

    samples = []  # (seconds since start, rss, threads, fds)
    next_sample = start
    while now() < until:
        log.pump()
        if now() >= next_sample:
            s = sample(pid)
            if s is None:
                violations.append("the agent is gone")
                break
            samples.append((now() - start,) + s)
            next_sample += 5
        if agent.proc.poll() is not None:
            violations.append("the agent ended with status %d" % agent.proc.returncode)
            break
        time.sleep(0.2)

    # Quiesce: the clients finish their last request, the back-end stops sending, the agent works
    # through what it has taken, and the link is up again.
    for t in clients:
        t.join(900)
    squeeze.join()
    quiet_deadline = now() + args.quiesce
    while backend.sending and now() < quiet_deadline:
        time.sleep(0.2)
    # A marker for every printer the back-end's jobs go to, the refusing one included.
    lanes = [(port, "n") for port in backend_ports] + [(None, "x")]
    markers = {}
    while now() < quiet_deadline and agent.proc.poll() is None:
        log.pump()
        for port, plan in lanes:
            marker = markers.get((port, plan))
            if marker is None or (marker.report is None and marker.conn != backend.connections):
                markers[(port, plan)] = backend.send_marker(port, plan)
        if (all(m is not None and m.report is not None for m in markers.values())
                and not log.waiting()):
            break
        time.sleep(0.2)
    else:
        violations.append("the agent did not finish its work after the load stopped")
        with agent.lock:
            print("agent's last lines:\n  " + "\n  ".join(agent.lines[-15:]), file=sys.stderr)
    # The sinks record their last arrivals (a stalled one may still be reading).
    while any(s.active for s in sinks) and now() < quiet_deadline:
        time.sleep(0.2)
    log.pump()
    end_sample = sample(pid)

    counts = judge_jobs(plans, violations)

    # --- the table -------------------------------------------------------------------------------
    print()
    print("minute  RSS KiB (min-max)   threads  descriptors  jobs taken")
    minutes = int((duration + 59) // 60)
    for m in range(minutes):
        rows = [s for s in samples if m * 60 <= s[0] < (m + 1) * 60]
        if not rows:
            continue
        print("%6d  %7d-%-9d  %7d  %11s  %10s" % (
            m + 1, min(r[1] for r in rows), max(r[1] for r in rows), rows[-1][2],
            "%d-%d" % (min(r[3] for r in rows), max(r[3] for r in rows)), log.taken.get(m, 0)))
    print("idle before: RSS %s KiB, %s threads, %s descriptors (%d idle local connections open)" %
          (start_sample[0], start_sample[1], start_sample[2], args.idle))
    if end_sample:
        print("idle after:  RSS %s KiB, %s threads, %s descriptors" % end_sample)
    print()
    print("jobs by outcome:")
    for key in sorted(counts):
        print("  %-40s %d" % (key, counts[key]))
    print("back-end: %d connections, drops %s; agent: %s" % (
        backend.connections, backend.drops, log.counts))
    print("sinks: %d connections with no byte" % sum(s.empty for s in sinks))
    if args.squeeze > 0:
        print("squeeze: %d unfinished 1 MiB heads held, %d refused" % (squeeze.held,
                                                                        squeeze.refused))

    # --- memory, threads and descriptors ---------------------------------------------------------
    # Minute 1 is warm-up. After it, the lowest resident size of each minute (a moment with no
    # large job in hand) may not rise more than the bound above the first such minute's.
    bound = args.rss_bound_kib
    lows = []
    for m in range(1, minutes):
        rows = [s for s in samples if m * 60 <= s[0] < (m + 1) * 60]
        if rows:
            lows.append((m + 1, min(r[1] for r in rows)))
    if lows and end_sample:
        base = lows[0][1]
        for m, low in lows[1:] + [("after", end_sample[0])]:
            if low > base + bound:
                violations.append("resident memory grew: minute %s low %d KiB > %d + %d" %
                                  (m, low, base, bound))
        print("memory bound: each minute's low and the idle size after <= %d + %d KiB" %
              (base, bound))
    if end_sample and not wine:
        if end_sample[2] != start_sample[2]:
            violations.append("descriptors idle before %d, after %d" %
                              (start_sample[2], end_sample[2]))
        # The decode worker starts with the first large job; lookups end with their threads.
        if end_sample[1] > start_sample[1] + 1:
            violations.append("threads idle before %d, after %d" % (start_sample[1], end_sample[1]))

    idle.close()
    agent.proc.send_signal(signal.SIGINT)
    try:
        code = agent.proc.wait(30)
    except subprocess.TimeoutExpired:
        agent.proc.kill()
        code = None
    if code != 0:
        violations.append("the agent's stop request ended it with status %s" % code)
    backend.stop()
    for s in sinks:
        s.close()

    print()
    if violations:
        print("verdict: FAIL (%d violations)" % len(violations))
        for v in violations[:50]:
            print("  " + v)
        return 1
    print("verdict: PASS")
    return 0


if __name__ == "__main__":
    try:
        status = main()
    finally:
        for step in reversed(CLEANUP):
            step()
    sys.exit(status)
