"""The back-end connection's TLS layer against real peers, on Linux and (under Wine) on Windows.

tls_probe opens a connection the way the agent does (startTls with a server name) and reports
"OK" or the failure text. The same cases run against both builds and must give the same words.
A test CA is trusted on Linux through SSL_CERT_FILE/SSL_CERT_DIR, and under Wine by mounting a
bundle holding it over the host's (see tls_fixtures.WinePrefix); the product has no knob for it.
"""
import contextlib
import os
import subprocess
import time

import pytest

from tls_fixtures import (BindMount, SServer, TlsPeer, WinePrefix, free_port, make_pki,
                          wait_listening)

HOST_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


class NativeProbe:
    def __init__(self, exe, pki):
        self.exe, self.pki = exe, pki

    def command(self, args):
        return [str(self.exe), *args]

    def env(self, trusted):
        roots = self.pki / "ca.pem" if trusted else self.pki / "empty" / "none.pem"
        return dict(os.environ, SSL_CERT_FILE=str(roots), SSL_CERT_DIR=str(self.pki / "empty"))


class WineProbe:
    """Runs the Windows build under a private Wine prefix; switches what it trusts by restarting
    its wineserver with or without the test CA mounted over the host's bundle."""

    def __init__(self, exe, pki, prefix_dir):
        self.exe, self.pki = exe, pki
        self.prefix = WinePrefix(prefix_dir)
        self.mount = None

    def command(self, args):
        return ["wine", str(self.exe), *args]

    def env(self, trusted):
        if trusted and self.mount is None:
            self.mount = BindMount(self.pki / "bundle.pem", HOST_BUNDLE).__enter__()
            self.prefix.restart()
        elif not trusted and self.mount is not None:
            self.mount.__exit__(None, None, None)
            self.mount = None
            self.prefix.restart()
        return self.prefix.env

    def close(self):
        self.prefix.stop()
        if self.mount is not None:
            self.mount.__exit__(None, None, None)


@pytest.fixture(scope="module", params=["linux", "windows"])
def probe(request, pki, tmp_path_factory):
    if request.param == "linux":
        build_dir = request.getfixturevalue("build_dir")
        yield NativeProbe(build_dir / "tests" / "tools" / "tls_probe", pki)
        return
    build_dir = request.getfixturevalue("windows_build_dir")
    exe = build_dir / "tests" / "tools" / "tls_probe.exe"
    if not exe.exists():
        pytest.skip("no Windows build of tls_probe")
    wine = WineProbe(exe, pki, tmp_path_factory.mktemp("wineprefix"))
    yield wine
    wine.close()


def run(probe, port, name, *args, trusted=True):
    """Runs the probe to its end; returns its exit status and output lines."""
    env = probe.env(trusted)
    proc = subprocess.run(probe.command(["127.0.0.1", str(port), name, *args]), env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    return proc.returncode, proc.stdout.replace("\r", "").splitlines()


@pytest.mark.parametrize("name", ["localhost", "backend.test", "127.0.0.1"])
def test_connects_to_a_server_whose_certificate_names_it(probe, pki, name):
    with SServer(pki) as server:
        status, lines = run(probe, server.port, name)
    assert (status, lines) == (0, ["ANSWER eborp keravot", "OK"])


@pytest.mark.parametrize("name,cause", [
    ("wrong.test", "hostname mismatch"),
    ("127.0.0.2", "IP address mismatch"),
])
def test_refuses_a_certificate_for_another_name(probe, pki, name, cause):
    with SServer(pki) as server:
        status, lines = run(probe, server.port, name)
    assert (status, lines) == (1, [f"FAIL tls: certificate verify failed: {cause}"])


@pytest.mark.parametrize("delivery,ending", [
    ("whole", "close_notify"),   # many records in one segment, then an orderly TLS end
    ("dribble", "fin"),          # records cut into 3-byte pieces, then a bare TCP close
])
def test_reads_records_however_they_arrive_and_the_end_as_eof(probe, pki, delivery, ending):
    with TlsPeer(pki, "line", delivery, ending) as peer:
        status, lines = run(probe, peer.port, "localhost", "--eof")
    assert (status, lines) == (0, ["ANSWER eborp keravot", "EOF", "OK"])
    assert peer.errors == []


def test_carries_megabytes_both_ways_at_once(probe, pki):
    with TlsPeer(pki, "echo") as peer:
        status, lines = run(probe, peer.port, "localhost", "--bulk", "3000000")
    assert (status, lines) == (0, ["OK"])


def test_a_server_renegotiation_is_followed_or_refused_cleanly(probe, pki):
    """OpenSSL follows a TLS 1.2 renegotiation (and checks the certificate again); the SChannel
    build refuses it, which ends the connection instead of hanging or letting data through."""
    port = free_port()
    server = subprocess.Popen(
        ["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-naccept", "1", "-tls1_2",
         "-cert", str(pki / "srv.pem"), "-key", str(pki / "srv.key"),
         "-no-CApath", "-no-CAfile", "-no-CAstore"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        wait_listening(port)
        env = probe.env(True)
        client = subprocess.Popen(probe.command(["127.0.0.1", str(port), "localhost"]), env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        for line in server.stdout:  # s_server prints what it receives
            if "tovarek probe" in line:
                break
        server.stdin.write("r\n")  # renegotiate
        server.stdin.flush()
        time.sleep(0.5)
        with contextlib.suppress(BrokenPipeError):
            server.stdin.write("hello\n")
            server.stdin.flush()
        out, _ = client.communicate(timeout=60)
    finally:
        server.kill()
        server.communicate()
    lines = out.replace("\r", "").splitlines()
    if isinstance(probe, WineProbe):
        assert (client.returncode, lines) == (1, ["FAIL read: tls: renegotiation refused"])
    else:
        assert (client.returncode, lines) == (0, ["ANSWER hello", "OK"])


# Last: it changes what the Wine prefix trusts.
def test_refuses_a_certificate_from_an_unknown_issuer(probe, pki):
    with SServer(pki) as server:
        status, lines = run(probe, server.port, "localhost", trusted=False)
    assert (status, lines) == (
        1, ["FAIL tls: certificate verify failed: unable to get local issuer certificate"])
