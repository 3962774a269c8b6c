"""Load figures of the local HTTP service over real sockets, run by localhttp_load.sh inside a
private network namespace:

  1. GET /health, keep-alive, with wrk; beside it nginx (one worker) answering "ok", with the
     same wrk settings in the same run, alternating so that both see the same machine;
  2. POST /print with 1 KiB jobs (wrk with localhttp_post.lua) to a sink that drops the bytes;
  3. resident memory added per idle connection with 10,000 of them open, and the time a
     /health request takes while they are.

Usage: localhttp_load.py BUILD_DIR [--seconds N]
"""
import argparse
import base64
import json
import os
import pathlib
import re
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on port {port}")


def many_files():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def start(cmd, **kw):
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, preexec_fn=many_files, **kw)


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise SystemExit("no VmRSS")


def wrk(url, seconds, connections, script=None, env=None):
    cmd = ["wrk", "-t1", f"-c{connections}", f"-d{seconds}s"]
    if script:
        cmd += ["-s", str(script)]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, env=env, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    socket_errors = re.search(r"Socket errors: (.*)", out)
    return rps, (int(errors.group(1)) if errors else 0), (socket_errors.group(1) if socket_errors else "")


def health_exchange_ms(port):
    start_at = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        data = b""
        while not data.endswith(b"ok"):
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    return (time.perf_counter() - start_at) * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir", type=pathlib.Path)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--idle", type=int, default=10000)
    args = ap.parse_args()
    tools = args.build_dir / "tests" / "tools"
    many_files()
    # Each print is a new printer connection; let the sockets of finished ones be reused.
    for key, value in (("net.ipv4.ip_local_port_range", "1024 65535"),
                       ("net.ipv4.tcp_tw_reuse", "1")):
        subprocess.run(["sysctl", "-qw", f"{key}={value}"], check=False)

    work = tempfile.TemporaryDirectory()
    svc_port, nginx_port, sink_port = free_port(), free_port(), free_port()
    log = open(pathlib.Path(work.name) / "service.log", "wb")
    service = start([str(tools / "localhttp_serve"), str(svc_port)], stderr=log)
    sink = start([str(tools / "localhttp_sink"), str(sink_port)])
    conf = pathlib.Path(work.name) / "nginx.conf"
    conf.write_text(f"""worker_processes 1;
daemon off;
error_log {work.name}/nginx-error.log;
pid {work.name}/nginx.pid;
worker_rlimit_nofile 16384;
events {{ worker_connections 10000; }}
http {{
  access_log off;
  keepalive_requests 100000000;
  server {{ listen 127.0.0.1:{nginx_port}; location / {{ return 200 "ok"; }} }}
}}
""")
    nginx = start(["nginx", "-p", work.name, "-c", str(conf)], stdout=subprocess.DEVNULL,
                  stderr=subprocess.DEVNULL)
    try:
        for port in (svc_port, nginx_port, sink_port):
            wait_listening(port)

        print(f"GET /health keep-alive, wrk -t1 -c{args.connections} -d{args.seconds}s "
              "(requests/s; both single-threaded)")
        ours, theirs = [], []
        for _ in range(3):
            ours.append(wrk(f"http://127.0.0.1:{svc_port}/health", args.seconds, args.connections))
            theirs.append(wrk(f"http://127.0.0.1:{nginx_port}/health", args.seconds,
                              args.connections))
        for name, runs in (("tovarek", ours), ("nginx", theirs)):
            rates = [r[0] for r in runs]
            print(f"  {name:8} median {statistics.median(rates):10.0f}   runs "
                  + " ".join(f"{r:.0f}" for r in rates)
                  + f"   non-2xx {sum(r[1] for r in runs)} {runs[-1][2]}")

        job = json.dumps({"ip": "127.0.0.1", "port": sink_port,
                          "data_b64": base64.b64encode(os.urandom(1024)).decode()})
        env = dict(os.environ, LOCALHTTP_JOB=job)
        print(f"POST /print, 1 KiB jobs to a local sink, wrk -t1 -c16 -d{args.seconds}s")
        rps, bad, errs = wrk(f"http://127.0.0.1:{svc_port}/print", args.seconds, 16,
                             HERE / "localhttp_post.lua", env)
        print(f"  tovarek  {rps:10.0f} requests/s   non-2xx {bad} {errs}")

        print(f"Idle connections: {args.idle}")
        time.sleep(1)
        before = rss_kib(service.pid)
        idle = []
        for _ in range(args.idle):
            idle.append(socket.create_connection(("127.0.0.1", svc_port)))
        time.sleep(2)
        after = rss_kib(service.pid)
        print(f"  just connected: resident {before} KiB -> {after} KiB, "
              f"{(after - before) * 1024 / args.idle:.0f} bytes per connection; "
              f"/health meanwhile {health_exchange_ms(svc_port):.1f} ms")
        for s in idle:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        for s in idle:
            data = b""
            while not data.endswith(b"ok"):
                data += s.recv(4096)
        time.sleep(2)
        served = rss_kib(service.pid)
        print(f"  idle after one request each: resident {served} KiB, "
              f"{(served - before) * 1024 / args.idle:.0f} bytes per connection; "
              f"/health meanwhile {health_exchange_ms(svc_port):.1f} ms")
        for s in idle:
            s.close()
    finally:
        # nginx's master stops its worker on SIGTERM; killed outright it would leave it behind.
        nginx.terminate()
        for p in (service, sink):
            p.kill()
        for p in (service, sink, nginx):
            p.wait()
        log.close()
        work.cleanup()


if __name__ == "__main__":
    sys.exit(main())
