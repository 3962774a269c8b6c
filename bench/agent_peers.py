"""What the agent benchmarks share: the built agent as a process whose memory and CPU time can be
read from /proc, a printer sink that can take thousands of connections a second, and the
end-to-end suite's WebSocket back-end.

The agent's log goes to a file rather than a pipe: a Python reader of the pipe would hold the
agent back on a busy machine and become part of what is measured."""
import hashlib
import json
import os
import pathlib
import re
import selectors
import socket
import subprocess
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from agent_fixtures import Backend  # noqa: E402,F401  (re-exported for the drivers)

DEFAULT_BUILD = REPO / "build" / "linux-release"
CONNECTED = "已连接到后端"
PRINTED = "打印成功"
TARGET = r"打印到 \S+ \(len="
FAILED = re.compile(r"失败")


def agent_binary(build_dir):
    path = pathlib.Path(build_dir).resolve() / "cmd" / "tovarek-agent"
    if not path.is_file():
        raise SystemExit(f"no agent at {path}: build linux-release first")
    return path


def print_job(printer_port, payload, printer_ip="127.0.0.1"):
    """A PrintJob message as a back-end writes it, built without a second copy of the Base64."""
    import base64

    head = json.dumps({"printer_ip": printer_ip, "printer_port": printer_port})[:-1]
    return head + ', "data_base64": "' + base64.b64encode(payload).decode("ascii") + '"}'


def wait_for(predicate, timeout, what, interval=0.005):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise SystemExit(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


class AgentProcess:
    """The agent connected to `backend_url`, with the local HTTP service off."""

    def __init__(self, binary, backend_url):
        self.work = tempfile.TemporaryDirectory(prefix="tovarek-bench-")
        folder = pathlib.Path(self.work.name)
        (folder / "config.json").write_text(json.dumps(
            {"backend_url": backend_url, "tenant_id": "bench", "jwt_token": "bench-token"}))
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("AGENT_") and k.lower() not in ("http_proxy", "https_proxy")}
        self.log_path = folder / "agent.log"
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([str(binary), "-http", "0"], cwd=folder, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self._log)
        self.pid = self.proc.pid

    def log(self):
        return self.log_path.read_text("utf-8", "replace")

    def count(self, pattern):
        return len(re.findall(pattern, self.log()))

    def wait_log(self, pattern, count=1, timeout=30):
        def seen():
            if self.proc.poll() is not None:
                raise SystemExit(f"the agent ended with status {self.proc.returncode}:\n{self.log()}")
            return self.count(pattern) >= count
        wait_for(seen, timeout, f"{count} log line(s) matching {pattern!r}", interval=0.01)

    def status(self):
        """Sizes from /proc/<pid>/status in KiB (VmRSS, VmHWM, RssAnon, RssFile), and Threads."""
        text = pathlib.Path(f"/proc/{self.pid}/status").read_text()
        return {k: int(v) for k, v in
                re.findall(r"^(VmRSS|VmHWM|RssAnon|RssFile|Threads):\s+(\d+)", text, re.M)}

    def rollup(self):
        """Proportional and private sizes in KiB: what the process costs beyond shared pages."""
        text = pathlib.Path(f"/proc/{self.pid}/smaps_rollup").read_text()
        sizes = {k: int(v) for k, v in re.findall(r"^(\w+):\s+(\d+) kB", text, re.M)}
        return {"Pss": sizes["Pss"],
                "Private": sizes["Private_Clean"] + sizes["Private_Dirty"]}

    def mappings(self, top=8):
        """The largest resident mappings, by file: where the idle figure comes from."""
        by_name = {}
        name = None
        for line in pathlib.Path(f"/proc/{self.pid}/smaps").read_text().splitlines():
            head = re.match(r"^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$", line)
            if head:
                name = os.path.basename(head.group(1)) or "[anonymous]"
            elif line.startswith("Rss:"):
                by_name[name] = by_name.get(name, 0) + int(line.split()[1])
        return sorted(by_name.items(), key=lambda kv: -kv[1])[:top]

    def cpu_seconds(self):
        fields = pathlib.Path(f"/proc/{self.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self._log.close()
        self.work.cleanup()


class Sink:
    """A printer that records each connection's length and SHA-256, on one thread with one
    selector, so that it keeps up with an agent that opens thousands of connections a second."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1024)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.done = []  # (length, sha256 digest) per finished connection, in order of ending
        self._lock = threading.Lock()
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        sel = selectors.DefaultSelector()
        sel.register(self.listener, selectors.EVENT_READ)
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        while not self._stop:
            for key, _ in sel.select(0.1):
                if key.fileobj is self.listener:
                    while True:
                        try:
                            conn, _ = self.listener.accept()
                        except (BlockingIOError, OSError):
                            break
                        conn.setblocking(False)
                        sel.register(conn, selectors.EVENT_READ, [0, hashlib.sha256()])
                    continue
                conn, job = key.fileobj, key.data
                try:
                    n = conn.recv_into(buf)
                except BlockingIOError:
                    continue
                except OSError:
                    n = 0
                if n:
                    job[0] += n
                    job[1].update(view[:n])
                    continue
                sel.unregister(conn)
                conn.close()
                with self._lock:
                    self.done.append((job[0], job[1].digest()))
        sel.close()

    def finished(self):
        with self._lock:
            return len(self.done)

    def jobs(self, start=0):
        with self._lock:
            return self.done[start:]

    def close(self):
        self._stop = True
        self._thread.join(5)
        self.listener.close()


def start_sending(backend, messages):
    """Sends the messages back to back on the back-end's newest connection. The future is done
    once the last one is handed to the transport and its buffer has drained below the mark."""
    import asyncio

    ws = backend.current

    async def send():
        for m in messages:
            await ws.send(m)

    return asyncio.run_coroutine_threadsafe(send(), backend.loop)


def machine_note():
    load = os.getloadavg()
    return f"{os.cpu_count()} CPUs, load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}"
