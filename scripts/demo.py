"""Runs the agent against a local test back-end and a virtual printer, and shows what happened."""
import json
import os
import pathlib
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from agent_fixtures import Agent, Backend, PrinterSink, wait_until  # noqa: E402

JOB = (
    b"Tovarek print agent demo\r\n"
    b"------------------------\r\n"
    b"This page went from a WebSocket back-end to a raw TCP printer, byte for byte.\r\n"
    b"\x0c"
)


def main():
    agent_path = os.path.abspath(sys.argv[1])
    work = pathlib.Path(tempfile.mkdtemp(prefix="tovarek-demo-"))
    printer = PrinterSink()
    backend = Backend()
    config = {
        "backend_url": backend.url,
        "tenant_id": "demo-tenant",
        "jwt_token": "demo-token",
        "reconnect_delay": 5,
    }
    (work / "config.json").write_text(json.dumps(config, indent=2))
    print(f"demo folder:      {work}")
    print(f"test back-end:    {backend.url}")
    print(f"virtual printer:  127.0.0.1:{printer.port}\n")

    agent = Agent([agent_path, "-config", "config.json", "-http", "0"], cwd=work)
    try:
        if not backend.wait_connected():
            raise SystemExit("the agent did not connect to the back-end")
        agent.wait_line(r"已连接到后端")
        print("back-end: sending one print job")
        backend.send_job(printer.port, JOB)
        jobs = wait_until(lambda: printer.finished(), timeout=15)
        agent.wait_line(r"打印成功")
        time.sleep(0.2)
    finally:
        agent.stop()
        backend.stop()
        printer.close()

    print("\nagent log (standard error):")
    for line in agent.raw:
        print("  " + line)
    out = work / "printed-job-1.bin"
    out.write_bytes(jobs[0]["data"])
    print(f"\nprinter received {len(jobs[0]['data'])} bytes, saved to {out}:")
    print("  " + jobs[0]["data"].decode("ascii", "replace").replace("\r\n", "\n  "))
    if jobs[0]["data"] != JOB:
        raise SystemExit("the printed bytes differ from the job")
    print("the printed bytes are exactly the job's bytes.")


if __name__ == "__main__":
    main()
