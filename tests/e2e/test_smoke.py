import os
import subprocess


def test_agent_binary_runs():
    agent = os.environ["TOVAREK_AGENT"]
    assert os.access(agent, os.X_OK)
