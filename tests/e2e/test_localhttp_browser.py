"""A real browser cannot make the agent print from a page on another site: neither by a
cross-site POST to 127.0.0.1 (a "simple" request that needs no preflight) nor by rebinding its own
host name to 127.0.0.1 and posting to itself. A page on a loopback origin still can."""
import base64
import json
import os
import signal
import subprocess
import tempfile

import pytest

from localhttp_peers import (PageServer, PrinterSink, Service, chromium_command, free_port,
                             have_chromium, wait_listening, wait_until)

pytestmark = pytest.mark.skipif(not have_chromium(), reason="chromium not installed")

EVIL = "evil.test"
# The page's host name leads to this machine, as a rebinding DNS server would make it; every
# other name resolves to nothing, so the browser makes no outside queries.
RESOLVER = f"MAP {EVIL} 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1"

DATA = b"\x1b%-12345X@PJL printed by a web page\r\n"

# Posts the job once and reports how the fetch ended: "status-0" is an opaque reply to a no-cors
# request (the server answered), "error-..." a request that got no reply.
CROSS_SITE_PAGE = """<!doctype html><title>page</title><script>
(async () => {
  let outcome;
  try {
    const r = await fetch(%(target)s, {method: "POST", mode: "no-cors",
                                      headers: {"Content-Type": "text/plain"}, body: %(job)s});
    outcome = "status-" + r.status;
  } catch (e) { outcome = "error-" + e.name; }
  await fetch("/report?" + encodeURIComponent(outcome));
})();
</script>"""

# Served first by a web server on the service's port, then (after the "rebinding") the same
# origin leads to the service. The page posts to its own origin until the service answers.
REBINDING_PAGE = """<!doctype html><title>rebind</title><script>
(async () => {
  for (let i = 0; i < 150; i++) {
    await new Promise(ok => setTimeout(ok, 200));
    try {
      const r = await fetch("/print", {method: "POST", headers: {"Content-Type": "text/plain"},
                                       body: %(job)s});
      if (r.status == 501) continue;  // still the page's own server, which takes no POST
      const text = await r.text();
      await fetch(%(report)s + "/report?" + encodeURIComponent("status-" + r.status + " " + text),
                  {mode: "no-cors"});
      return;
    } catch (e) { /* between the two servers */ }
  }
})();
</script>"""


@pytest.fixture
def serve_command(build_dir):
    tool = build_dir / "tests" / "tools" / "localhttp_serve"
    if not tool.exists():
        pytest.skip("localhttp_serve not built")
    return [str(tool)]


@pytest.fixture
def sink():
    s = PrinterSink()
    yield s
    s.close()


class Browser:
    def __init__(self, url):
        self.profile = tempfile.TemporaryDirectory()
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(chromium_command(self.profile.name, RESOLVER, url),
                                     stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL,
                                     start_new_session=True)

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=30)
        self.log.close()
        self.profile.cleanup()


def job_json(sink):
    return json.dumps(json.dumps({"ip": "127.0.0.1", "port": sink.port,
                                  "data_b64": base64.b64encode(DATA).decode()}))


def open_page(page_host, pages, path):
    server = PageServer(pages)
    browser = Browser(f"http://{page_host}:{server.port}{path}")
    return server, browser


@pytest.mark.parametrize("page_host, prints", [
    (EVIL, False),         # another site
    ("127.0.0.1", True),   # a page served from this machine
    ("localhost", True),
])
def test_cross_site_post(serve_command, sink, page_host, prints):
    service = Service(serve_command, port=free_port())
    wait_listening(service.port)
    page = CROSS_SITE_PAGE % {"target": json.dumps(f"http://127.0.0.1:{service.port}/print"),
                              "job": job_json(sink)}
    server, browser = open_page(page_host, {"/page.html": page}, "/page.html")
    try:
        reports = server.wait_reports(1, timeout=60)
        # The browser sent the request and the service answered it (an opaque reply, not a
        # network error): the answer, not the browser, is what kept the page from printing.
        assert reports == ["status-0"]
        if prints:
            assert wait_until(lambda: sink.finished())
            assert [j["data"] for j in sink.finished()] == [DATA]
        else:
            assert sink.jobs == []
    finally:
        browser.close()
        server.close()
        service.stop()


def test_rebinding_page_cannot_print(serve_command, sink):
    port = free_port()
    reports = PageServer({})
    page = REBINDING_PAGE % {"job": job_json(sink),
                             "report": json.dumps(f"http://127.0.0.1:{reports.port}")}
    first = PageServer({"/rebind.html": page}, port=port)
    browser = Browser(f"http://{EVIL}:{port}/rebind.html")
    service = None
    try:
        assert wait_until(lambda: "/rebind.html" in first.requests, timeout=60)
        first.close()
        service = Service(serve_command, port=port)
        got = reports.wait_reports(1, timeout=60)
        # Refused for its Origin, or failing that for its Host.
        assert got in (["status-403 forbidden: cross-origin request\n"],
                       ["status-403 forbidden: host not allowed\n"])
        assert sink.jobs == []
    finally:
        browser.close()
        reports.close()
        if service:
            service.stop()
