#!/usr/bin/python3
"""A stuck printer beside a working one, through the whole agent: a printer that accepts the
connection and never reads gets a large job, then a printer that reads gets a small one; then the
stuck printer gets --jobs small jobs more, which wait in its lane, and the agent's memory is read.

Figures: how long the working printer's job took to arrive while the other printer was stuck, and
the agent's resident memory (the kernel's high-water mark, VmHWM) with the jobs waiting, beside
its idle figure and the large job's message size, which is held while the stuck printer has it.

Usage: bench/agent_lanes.py [BUILD_DIR] [--jobs N] [--size BYTES] [--large-mib M]
"""
import argparse
import os
import pathlib
import socket
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from agent_peers import (CONNECTED, DEFAULT_BUILD, AgentProcess, Backend, Sink,  # noqa: E402
                         agent_binary, machine_note, print_job, start_sending, wait_for)

MIB = 1 << 20


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build_dir", nargs="?", default=DEFAULT_BUILD, type=pathlib.Path)
    ap.add_argument("--jobs", type=int, default=1000, help="small jobs left waiting")
    ap.add_argument("--size", type=int, default=1024, help="payload bytes per small job")
    ap.add_argument("--large-mib", type=int, default=16, help="payload of the stuck job, in MiB")
    args = ap.parse_args()
    binary = agent_binary(args.build_dir)

    backend = Backend()
    sink = Sink()
    # Accepts, never reads: its small receive buffer fills, and the agent's write stalls.
    stuck = socket.socket()
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
    stuck.bind(("127.0.0.1", 0))
    stuck.listen(16)
    stuck_port = stuck.getsockname()[1]
    agent = AgentProcess(binary, backend.url)
    try:
        agent.wait_log(CONNECTED)
        time.sleep(1.0)
        idle = agent.status()["VmRSS"]

        large = print_job(stuck_port, os.urandom(args.large_mib * MIB))
        start_sending(backend, [large]).result(120)
        agent.wait_log(rf"打印到 127.0.0.1:{stuck_port} \(len=", timeout=120)

        started = time.monotonic()
        start_sending(backend, [print_job(sink.port, os.urandom(args.size))]).result(10)
        wait_for(lambda: sink.finished() >= 1, 600, "the working printer's job", 0.001)
        beside = time.monotonic() - started

        small = print_job(stuck_port, os.urandom(args.size))
        start_sending(backend, [small] * args.jobs).result(120)
        time.sleep(2.0)
        status = agent.status()
        print(f"agent lanes: {binary} ({machine_note()})")
        print(f"  a {args.large_mib} MiB job ({len(large)} bytes of message) to a printer that "
              "never reads, then a small job to one that does:")
        print(f"    the small job reached its printer after {beside * 1000:.1f} ms")
        print(f"  then {args.jobs} jobs of {args.size} bytes ({len(small)} bytes of message "
              "each) waiting for the stuck printer:")
        print(f"    VmRSS idle {idle} KiB, now {status['VmRSS']} KiB, peak VmHWM "
              f"{status['VmHWM']} KiB: {status['VmHWM'] - idle} KiB above idle, of which "
              f"{len(large) // 1024} KiB the stuck job's message")
    finally:
        agent.stop()
        sink.close()
        stuck.close()
        backend.stop()


if __name__ == "__main__":
    main()
