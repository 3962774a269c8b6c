"""wss: the client's opening over TLS against python3-websockets with a private CA."""
import socket
import ssl

import pytest

from tls_fixtures import make_pki
from ws_peers import WsServer, probe_env, run_probe, sha1


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture(scope="module")
def server(pki):
    async def greet(ws):
        await ws.send("secure")

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pki / "srv.pem", pki / "srv.key")
    s = WsServer(greet, ssl=ctx)
    yield s
    s.stop()


def trusting(pki):
    env = probe_env()
    env.update(SSL_CERT_FILE=str(pki / "ca.pem"), SSL_CERT_DIR=str(pki / "empty"))
    return env


def test_wss_with_a_trusted_certificate(build_dir, pki, server):
    out = run_probe(build_dir, f"WSS://localhost:{server.port}/agent?t=1", "--messages", 1,
                    env=trusting(pki))
    assert out == ["connected", f"message text 6 {sha1(b'secure')}"]
    path, headers = server.requests[-1]
    assert path == "/agent?t=1" and headers["host"] == f"localhost:{server.port}"


def test_wss_with_an_unknown_issuer_fails_in_tls(build_dir, pki, server):
    env = probe_env()
    env.update(SSL_CERT_FILE=str(pki / "empty" / "none.pem"), SSL_CERT_DIR=str(pki / "empty"))
    out = run_probe(build_dir, f"wss://localhost:{server.port}/agent", env=env)
    assert len(out) == 1 and out[0].startswith("error: tls: "), out


def test_tls_handshake_cut_off_by_the_opening_limit(build_dir, pki):
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(1)
    try:
        port = silent.getsockname()[1]
        out = run_probe(build_dir, f"wss://127.0.0.1:{port}/", "--limit-ms", 500, env=trusting(pki))
        assert out == [f"error: tls: handshake with 127.0.0.1:{port}: i/o timeout"]
    finally:
        silent.close()
