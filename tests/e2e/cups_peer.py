"""A real CUPS scheduler inside the suite's private mount and network namespaces, with raw queues
whose devices are sockets to test printer sinks. The machine's own CUPS set-up is never touched:
its folders are covered by scratch folders for as long as the scheduler runs."""
import os
import shutil
import subprocess
import tempfile
import time

COVERED = ["/etc/cups", "/var/spool/cups", "/var/cache/cups", "/run/cups", "/var/log/cups"]

CUPSD_CONF = """LogLevel warn
Listen /run/cups/cups.sock
Browsing No
WebInterface No
IdleExitTimeout 0
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  JobPrivateAccess all
  JobPrivateValues none
  SubscriptionPrivateAccess all
  SubscriptionPrivateValues none
  <Limit All>
    Order deny,allow
    Allow all
  </Limit>
</Policy>
"""


def available():
    return all(shutil.which(p) for p in (
        "/usr/sbin/cupsd", "lpadmin", "lpstat", "cupsdisable", "cupsreject"))


def run(*argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True, timeout=30).stdout


class Cups:
    def __init__(self):
        self.scratch = tempfile.mkdtemp(prefix="tovarek-cups-")
        self.mounted = []
        self.proc = None
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def _start(self):
        # Mounts made from here on stay in this namespace.
        run("mount", "--make-rprivate", "/")
        folders = {}
        for target in COVERED:
            folders[target] = os.path.join(self.scratch, target.strip("/").replace("/", "-"))
            os.makedirs(folders[target])
        etc = folders["/etc/cups"]
        shutil.copytree("/etc/cups", etc, dirs_exist_ok=True)
        with open(os.path.join(etc, "printers.conf"), "w"):
            pass
        for leftover in ("classes.conf", "subscriptions.conf"):
            if os.path.exists(os.path.join(etc, leftover)):
                os.remove(os.path.join(etc, leftover))
        with open(os.path.join(etc, "cupsd.conf"), "w") as f:
            f.write(CUPSD_CONF)
        spool = folders["/var/spool/cups"]
        os.makedirs(os.path.join(spool, "tmp"))
        shutil.chown(spool, group="lp")
        shutil.chown(os.path.join(spool, "tmp"), group="lp")
        os.chmod(spool, 0o710)
        os.chmod(os.path.join(spool, "tmp"), 0o1770)
        for target, source in folders.items():
            os.makedirs(target, exist_ok=True)  # /run/cups is not there until a scheduler makes it
            run("mount", "--bind", source, target)
            self.mounted.append(target)
        self.log = os.path.join(folders["/var/log/cups"], "error_log")
        self.proc = subprocess.Popen(["/usr/sbin/cupsd", "-f"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            r = subprocess.run(["lpstat", "-r"], capture_output=True, text=True)
            if "scheduler is running" in r.stdout and "not" not in r.stdout:
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("cupsd did not start")

    def add_raw_queue(self, name, port):
        """A raw queue (no filter touches the data) whose device is 127.0.0.1:port."""
        run("lpadmin", "-p", name, "-E", "-v", f"socket://127.0.0.1:{port}", "-m", "raw")

    def jobs(self, name):
        """Every job the queue was given, done or not."""
        out = subprocess.run(["lpstat", "-W", "all", "-o", name], capture_output=True,
                             text=True).stdout
        return [line for line in out.splitlines() if line.strip()]

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        for target in reversed(self.mounted):
            subprocess.run(["umount", "-l", target], capture_output=True)
        self.mounted = []
        shutil.rmtree(self.scratch, ignore_errors=True)
