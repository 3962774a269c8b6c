#!/usr/bin/python3
"""Small jobs per second through the whole agent: a local back-end sends print jobs of 1 KiB back
to back, round the printers in turn (--printers, one local sink each), the agent delivers each
printer's jobs one at a time, in order, each over a new connection, and the jobs are counted as
the sinks see each connection end.

The rate includes the Python peers on the same machine, and on a busy machine mostly shows how
often the scheduler lets the agent and the peers run; the CPU time per job of the agent and of
the peers is printed beside it, as the figures that depend least on what else the machine does.

Usage: bench/agent_jobs.py [BUILD_DIR] [--jobs N] [--rounds R] [--size BYTES] [--printers P]
"""
import argparse
import hashlib
import os
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from agent_peers import (CONNECTED, DEFAULT_BUILD, FAILED, AgentProcess, Backend,  # noqa: E402
                         Sink, agent_binary, machine_note, print_job, start_sending, wait_for)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build_dir", nargs="?", default=DEFAULT_BUILD, type=pathlib.Path)
    ap.add_argument("--jobs", type=int, default=5000, help="jobs per round")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--size", type=int, default=1024, help="payload bytes per job")
    ap.add_argument("--warmup", type=int, default=200)
    ap.add_argument("--printers", type=int, default=1, help="printers the jobs go to in turn")
    args = ap.parse_args()
    binary = agent_binary(args.build_dir)

    backend = Backend()
    sinks = [Sink() for _ in range(args.printers)]
    agent = AgentProcess(binary, backend.url)
    try:
        agent.wait_log(CONNECTED)
        payload = os.urandom(args.size)
        expected = (len(payload), hashlib.sha256(payload).digest())
        messages = [print_job(sink.port, payload) for sink in sinks]

        def finished():
            return sum(sink.finished() for sink in sinks)

        def round_of(count):
            firsts = [sink.finished() for sink in sinks]
            first = sum(firsts)
            cpu = agent.cpu_seconds()
            peers = sum(os.times()[:2])
            started = time.monotonic()
            sending = start_sending(backend, [messages[i % len(messages)] for i in range(count)])
            # Generous: even a loaded machine delivers hundreds a second.
            wait_for(lambda: finished() >= first + count, 60 + count / 20,
                     f"{count} jobs at the printer sinks")
            elapsed = time.monotonic() - started
            sending.result(10)
            cpu = agent.cpu_seconds() - cpu
            peers = sum(os.times()[:2]) - peers
            wrong = [j for sink, f in zip(sinks, firsts) for j in sink.jobs(f) if j != expected]
            if wrong:
                raise SystemExit(f"{len(wrong)} of {count} jobs reached the printer altered")
            return count / elapsed, cpu / count, peers / count

        round_of(args.warmup)
        rounds = [round_of(args.jobs) for _ in range(args.rounds)]
        if agent.count(FAILED):
            raise SystemExit("the agent logged a failure:\n" + agent.log()[-4000:])

        rates = [r[0] for r in rounds]
        cpu_us = [r[1] * 1e6 for r in rounds]
        peers_us = [r[2] * 1e6 for r in rounds]
        print(f"agent jobs: {binary} ({machine_note()})")
        print(f"  {args.size}-byte jobs, {args.jobs} per round back to back to "
              f"{args.printers} printer(s) in turn, one printer connection each, bytes checked "
              "at the sinks:")
        for label, unit, values in (("rate", "jobs/s", rates),
                                    ("agent CPU per job", "us", cpu_us),
                                    ("peers' CPU per job", "us", peers_us)):
            print(f"    {label}: median {statistics.median(values):.0f} {unit}, best "
                  f"{(max if unit == 'jobs/s' else min)(values):.0f}; rounds "
                  + " ".join(f"{v:.0f}" for v in values))
    finally:
        agent.stop()
        for sink in sinks:
            sink.close()
        backend.stop()


if __name__ == "__main__":
    main()
