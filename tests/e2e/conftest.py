"""Shared fixtures for the end-to-end suite. It runs inside a private network namespace (see run)."""
import os
import pathlib

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def agent_path():
    return pathlib.Path(os.environ["TOVAREK_AGENT"])


@pytest.fixture(scope="session")
def build_dir(agent_path):
    """The linux-release build folder holding the agent (its tools are beside it)."""
    return agent_path.parents[1]


@pytest.fixture(scope="session")
def windows_build_dir():
    """The Windows build folder, or skip when the cross build is not there."""
    d = REPO / "build" / "windows"
    if not (d / "cmd" / "tovarek-agent.exe").exists():
        pytest.skip("no Windows build")
    return d
