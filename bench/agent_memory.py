#!/usr/bin/python3
"""Resident memory of the agent, connected to a local back-end with the local HTTP service off:
idle, then at its peak while it takes one large job and delivers it to a local printer sink.

A message is held whole while it is read, so the peak cannot be below the message's size; the
figure to watch is the peak above idle as a multiple of the message size (goal: 1.25 at most).
The peak is the kernel's own high-water mark (VmHWM), so no sample can miss it. The Python peers
need several times the message size themselves; only the agent is measured.

Last, the back-end sends the header of a frame that announces a large message, and only a little
of its payload. What the agent then holds writable (VmData, Linux's nearest figure to the memory
that Windows would commit and charge to the machine) must grow with the bytes sent, not with the
size announced.

Usage: bench/agent_memory.py [BUILD_DIR] [--mib N] [--settle SECONDS]
"""
import argparse
import hashlib
import os
import pathlib
import re
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from agent_peers import (CONNECTED, DEFAULT_BUILD, FAILED, PRINTED, TARGET, AgentProcess,  # noqa: E402
                         Backend, Sink, agent_binary, machine_note, print_job, start_sending,
                         wait_for)

MIB = 1 << 20
GOAL = 1.25
ANNOUNCED_MIB = 1024
SENT_KIB = 256


def vm_data(pid):
    """Private writable memory in KiB: reserved address space that nothing committed is not in it."""
    text = pathlib.Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"^VmData:\s+(\d+)", text, re.M).group(1))


def announce_without_sending(backend, mib, kib):
    """Writes a binary frame's header claiming `mib` MiB, then `kib` KiB of its payload."""
    header = bytes([0x82, 127]) + (mib * MIB).to_bytes(8, "big")
    ws = backend.current
    backend.loop.call_soon_threadsafe(ws.transport.write, header + b"A" * (kib * 1024))


def reset_peak(pid):
    """Starts the high-water mark afresh from the current size, where the kernel allows it."""
    try:
        pathlib.Path(f"/proc/{pid}/clear_refs").write_text("5")
        return True
    except OSError:
        return False


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build_dir", nargs="?", default=DEFAULT_BUILD, type=pathlib.Path)
    ap.add_argument("--mib", type=int, default=256, help="payload of the large job, in MiB")
    ap.add_argument("--settle", type=float, default=1.0,
                    help="seconds between the connection and the idle reading")
    args = ap.parse_args()
    binary = agent_binary(args.build_dir)

    backend = Backend()
    sink = Sink()
    agent = AgentProcess(binary, backend.url)
    try:
        agent.wait_log(CONNECTED)
        time.sleep(args.settle)
        idle = agent.status() | agent.rollup()
        print(f"agent memory: {binary} ({machine_note()})")
        print(f"  idle, connected, -http 0: VmRSS {idle['VmRSS']} KiB "
              f"(anonymous {idle['RssAnon']}, file-backed {idle['RssFile']}), "
              f"Pss {idle['Pss']}, private {idle['Private']}, threads {idle['Threads']}")
        print("    resident by mapping (KiB): " + ", ".join(
            f"{name} {kib}" for name, kib in agent.mappings()))

        payload = os.urandom(args.mib * MIB)
        expected = (len(payload), hashlib.sha256(payload).digest())
        message = print_job(sink.port, payload)
        del payload
        message_bytes = len(message)  # ASCII: characters are bytes

        peak_reset = reset_peak(agent.pid)
        baseline = agent.status()
        cpu = agent.cpu_seconds()
        started = time.monotonic()
        sending = start_sending(backend, [message])
        agent.wait_log(TARGET, timeout=600)
        decoded = time.monotonic() - started
        wait_for(lambda: sink.finished() >= 1, 600, "the job at the printer sink", 0.02)
        delivered = time.monotonic() - started
        cpu = agent.cpu_seconds() - cpu
        sending.result(60)
        del message
        agent.wait_log(PRINTED)
        peak = agent.status()["VmHWM"]
        time.sleep(0.5)
        after = agent.status()["VmRSS"]

        got = sink.jobs()[0]
        if got != expected:
            raise SystemExit(f"the printer got {got[0]} bytes that differ from the job's")
        if agent.count(FAILED):
            raise SystemExit("the agent logged a failure:\n" + agent.log())

        above = peak - idle["VmRSS"]
        ratio = above * 1024 / message_bytes
        verdict = "meets" if ratio <= GOAL else "MISSES"
        print(f"  one job of {args.mib} MiB, message {message_bytes} bytes "
              f"({message_bytes / MIB:.1f} MiB):")
        print(f"    peak VmHWM {peak} KiB"
              + ("" if peak_reset else " (high-water mark not reset: includes start-up)")
              + f", {above} KiB above idle = {ratio:.3f} x the message "
              f"({verdict} the goal of {GOAL} x)")
        print(f"    VmRSS before the job {baseline['VmRSS']} KiB, 0.5 s after it {after} KiB")
        print(f"    sent to printed in {delivered:.2f} s ({args.mib / delivered:.0f} MiB/s of "
              f"payload; read and decoded after {decoded:.2f} s); agent CPU {cpu:.2f} s; "
              "bytes checked at the sink")

        data_before = vm_data(agent.pid)
        rss_before = agent.status()["VmRSS"]
        announce_without_sending(backend, ANNOUNCED_MIB, SENT_KIB)
        time.sleep(1.0)
        grown = vm_data(agent.pid) - data_before
        rss_grown = agent.status()["VmRSS"] - rss_before
        verdict = "meets" if grown < SENT_KIB + 4096 else "MISSES"
        print(f"  a frame announcing {ANNOUNCED_MIB} MiB with {SENT_KIB} KiB of it sent:")
        print(f"    VmData +{grown} KiB, VmRSS +{rss_grown} KiB ({verdict} the goal of the bytes "
              "sent plus a few MiB at most)")
    finally:
        agent.stop()
        sink.close()
        backend.stop()


if __name__ == "__main__":
    main()
