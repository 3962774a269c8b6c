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
    if os.environ.get("TOVAREK_E2E_WINDOWS") == "0":
        pytest.skip("the Windows cases run with the release build's suite")
    if not (d / "cmd" / "tovarek-agent.exe").exists():
        pytest.skip("no Windows build")
    return d


@pytest.fixture(scope="session")
def wine_env(windows_build_dir):
    """Environment for running the Windows build under Wine inside this suite's namespaces.

    Wine opens sockets in its server process: a server started outside this suite's network
    namespace would put the programs' connections there, out of the test peers' reach. So the
    server is restarted here, and ended with the suite."""
    import shutil
    import subprocess

    if shutil.which("wine") is None:
        pytest.skip("no wine")
    env = dict(os.environ)
    env.update(WINEPREFIX=str(windows_build_dir / "wineprefix"), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=", WINEARCH="win64")
    env.pop("DISPLAY", None)
    quiet = dict(env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-k"], **quiet)
    subprocess.run(["wineserver", "-p"], **quiet)
    # A plain first program creates the prefix when it is missing and starts Wine's services
    # once. An explicit `wineboot -i` after that (or on a fresh prefix, which the loader sets up
    # first) starts a second service manager: both then start Wine's own driver services, which
    # time out one after the other and are ended for minutes while the tests run.
    subprocess.run(["wine", "cmd", "/c", "exit"], timeout=180, **quiet)
    yield {k: env[k] for k in ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "WINEARCH")}
    subprocess.run(["wineserver", "-k"], **quiet)
