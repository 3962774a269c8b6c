import subprocess


def test_agent_starts_and_exits(agent_path):
    proc = subprocess.run([str(agent_path)], capture_output=True, timeout=30)
    assert proc.returncode == 0
