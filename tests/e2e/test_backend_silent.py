"""A back-end that stops sending anything while the TCP connection lives on is left after 75 s of
silence, and the agent reconnects after its delay. Three such back-ends at once, one agent each:

- one that completes the opening and then reads and ignores everything (a hung process, or a
  proxy tunnel whose far end has died);
- python3-websockets that stops reading after the opening (a stopped process whose system still
  acknowledges the pings);
- python3-websockets cut off from the network after the opening: every packet either way is
  dropped, so the agent's pings are not even acknowledged;
- python3-websockets over TLS (wss) that stops reading after the opening.
"""
import datetime
import json
import re
import ssl
import subprocess
import time

from agent_fixtures import Agent, Backend
from tls_fixtures import make_pki
from ws_peers import CraftedServer, WsServer

CONNECTED = r"^\[Tovarek\] 已连接到后端$"
SILENT = r"^\[Tovarek\] 读取消息失败: websocket: no frame from the back-end for 75s$"
RECONNECT = r"^\[Tovarek\] 1 秒后重连\.\.\.$"


def start_agent(agent_path, folder, url, env=None):
    folder.mkdir()
    (folder / "config.json").write_text(json.dumps(
        {"backend_url": url, "tenant_id": "t1", "jwt_token": "tok", "reconnect_delay": 1}))
    return Agent([str(agent_path), "-http", "0"], cwd=folder, env=env)


async def stop_reading(ws):
    """Takes the opening, then reads nothing more (and so answers no ping) until dropped."""
    ws.transport.pause_reading()
    await ws.wait_closed()


def stamp(raw_line):
    return datetime.datetime.strptime(raw_line[:19], "%Y/%m/%d %H:%M:%S")


def drop_traffic(port, action):
    """Adds ("-A") or deletes ("-D") the rules that drop every packet to or from `port`."""
    for direction in ("--dport", "--sport"):
        subprocess.run(["iptables", action, "INPUT", "-p", "tcp", direction, str(port), "-j", "DROP"],
                       check=True)


def test_a_silent_back_end_is_left_after_75_seconds_and_reconnected(agent_path, tmp_path):
    ignoring = CraftedServer(linger=300)
    stopped = Backend()
    vanished = Backend()
    pki = make_pki(tmp_path / "pki")
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(pki / "srv.pem", pki / "srv.key")
    stopped_tls = WsServer(stop_reading, ssl=tls, close_timeout=1)
    dropping = False
    agents = []
    try:
        agents.append(start_agent(agent_path, tmp_path / "ignoring", ignoring.url("/agent")))
        agents.append(start_agent(agent_path, tmp_path / "stopped", stopped.url))
        agents.append(start_agent(agent_path, tmp_path / "vanished", vanished.url))
        agents.append(start_agent(
            agent_path, tmp_path / "stopped_tls", f"wss://localhost:{stopped_tls.port}/agent",
            env={"SSL_CERT_FILE": str(pki / "ca.pem"), "SSL_CERT_DIR": str(pki / "empty")}))
        opened = [a.wait_line(CONNECTED) for a in agents]
        since = time.monotonic()
        ws = stopped.current
        stopped.loop.call_soon_threadsafe(ws.transport.pause_reading)
        vanished.wait_connected()
        drop_traffic(vanished.port, "-A")
        dropping = True

        left = []
        for agent, i in zip(agents, opened):
            j = agent.wait_line(SILENT, start=i, timeout=100)
            left.append(j)
            waited = time.monotonic() - since
            print(f"left after {waited:.1f} s")
            # Seconds in the agent's own stamps: the limit, give or take the stamps' rounding.
            assert 75 <= (stamp(agent.raw[j]) - stamp(agent.raw[i])).total_seconds() <= 76
            assert 74 <= waited < 85
        drop_traffic(vanished.port, "-D")
        dropping = False

        for agent, j in zip(agents, left):
            k = agent.wait_line(RECONNECT, start=j)
            agent.wait_line(CONNECTED, start=k)
            assert not any(re.search(r"心跳|消息解析", line) for line in agent.lines)

        # The heartbeat went on as ever: pings at 30 and 60 s, unanswered, and nothing else.
        frames = ignoring.frames(0)
        assert [(f[0], f[3]) for f in frames] == [(0x89, b""), (0x89, b"")]
        assert len(stopped.connections) == 2
        assert len(vanished.connections) == 2
        assert len(stopped_tls.requests) == 2
    finally:
        for a in agents:
            a.stop()
        if dropping:
            drop_traffic(vanished.port, "-D")
        ignoring.close()
        if stopped.sockets:
            stopped.loop.call_soon_threadsafe(stopped.sockets[0].transport.resume_reading)
        stopped.stop()
        vanished.stop()
        stopped_tls.stop()
