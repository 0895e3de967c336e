"""A Wine prefix of a test's own and the sandbox of outside services on the
loopback, for the Windows programs' tests under Wine. Python 3 standard
library only.

Wine's service manager gives services neither the environment of whoever
started them nor a service's own Environment value: it passes on the
system environment of the prefix's registry. The outside addresses are
written there, so the service under the service manager, like the
console programs, talks to the sandbox and to nothing else."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SANDBOX = os.path.join(ROOT, "tools", "sandbox", "sandbox.py")
SYSTEM_ENV = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"


def windows_path(path):
    """The path of a Unix file as Wine's Z: drive shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Stage:
    """Owns the prefix, the sandbox and a temporary folder; a context manager."""

    def __init__(self, scenario=None):
        self.wine = shutil.which("wine")
        self.tmp = tempfile.mkdtemp(prefix="stv-wine-")
        self.prefix = os.path.join(self.tmp, "prefix")
        self.state = os.path.join(self.tmp, "state")
        self.pipe = "\\\\.\\pipe\\stv-wine-%d" % os.getpid()
        self.scenario = scenario or {}
        self.procs = []
        self.ports = {}

    def __enter__(self):
        try:
            self._sandbox()
            self.run("wineboot", "--init", check=True, timeout=180)
            self.wait_server()
            self.start_server()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    # -- the sandbox ----------------------------------------------------------
    def _sandbox(self):
        path = os.path.join(self.tmp, "scenario.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(self.scenario, f)
        pf = os.path.join(self.tmp, "ports.json")
        with open(os.path.join(self.tmp, "sandbox.log"), "w") as log:
            p = subprocess.Popen([sys.executable, SANDBOX, "--scenario", path, "--port-file", pf,
                                  "--quiet"], stdout=log, stderr=subprocess.STDOUT)
        self.procs.append(p)
        end = time.time() + 15
        while not os.path.exists(pf):
            if time.time() > end or p.poll() is not None:
                raise RuntimeError("the sandbox did not start; see %s" % self.tmp)
            time.sleep(0.05)
        with open(pf) as f:
            self.ports = json.load(f)

    # -- Wine -------------------------------------------------------------------
    def outside(self):
        """The service's outside addresses: the sandbox's."""
        return {
            "ORVANE_STAVEL_STATE": windows_path(self.state),
            "ORVANE_STAVEL_PIPE": self.pipe,
            "ORVANE_STAVEL_ISSUER": self.ports["issuer"],
            "ORVANE_STAVEL_API": self.ports["api"],
            "ORVANE_STAVEL_CATALOG": self.ports["catalog"],
            "ORVANE_STAVEL_GEOSITE": self.ports["geo_source"],
            "ORVANE_STAVEL_PROBE_URL": self.ports["probe"],
            "ORVANE_STAVEL_DOWNLOAD_PAGE": "http://127.0.0.1:%d/download" % self.ports["port"],
            "ORVANE_STAVEL_ACCOUNT": "http://127.0.0.1:%d/account" % self.ports["port"],
            "ORVANE_STAVEL_SHOP": "http://127.0.0.1:%d/shop" % self.ports["port"],
        }

    def env(self):
        e = {k: v for k, v in os.environ.items() if not k.startswith("ORVANE_STAVEL_")}
        e.update({"WINEPREFIX": self.prefix, "WINEDEBUG": "-all",
                  "WINEDLLOVERRIDES": "mscoree,mshtml="})
        e.update(self.outside())
        return e

    def run(self, *args, check=False, timeout=120):
        """A Windows program of the prefix: (exit code, output, errors)."""
        r = subprocess.run([self.wine] + list(args), env=self.env(), stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        # The C runtime writes a line feed to a pipe as CR LF.
        out = r.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        err = r.stderr.decode("utf-8", "replace").replace("\r\n", "\n")
        if check and r.returncode != 0:
            raise RuntimeError("%s: exit %d\n%s%s" % (args, r.returncode, out, err))
        return r.returncode, out, err

    def spawn(self, *args, log):
        with open(os.path.join(self.tmp, log), "wb") as f:
            p = subprocess.Popen([self.wine] + list(args), env=self.env(),
                                 stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT)
        self.procs.append(p)
        return p

    def system_env(self):
        """Writes the outside addresses into the prefix's system environment
        and restarts Wine, whose service manager reads it when it starts."""
        for k, v in self.outside().items():
            self.run("reg", "add", SYSTEM_ENV, "/v", k, "/d", v, "/f", check=True)
        self.restart_server()

    def wait_server(self):
        subprocess.run(["wineserver", "-w"], env=self.env(), timeout=120)

    def start_server(self):
        """A Wine server that stays when the last program ended: without it
        the server leaves a few seconds after each program, taking the
        service manager and its services along."""
        self.server = subprocess.Popen(["wineserver", "-f", "-p"], env=self.env())
        # The first program starts Wine's own (the service manager among
        # them), which keep its standard streams: not pipes of ours.
        subprocess.run([self.wine, "cmd", "/c", "exit"], env=self.env(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120,
                       check=True)

    def stop_server(self):
        subprocess.run(["wineserver", "-k"], env=self.env(), timeout=60)
        self.wait_server()
        if getattr(self, "server", None):
            self.server.wait(30)

    def restart_server(self):
        self.stop_server()
        self.start_server()

    def read(self, name):
        try:
            with open(os.path.join(self.tmp, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        if os.path.isdir(self.prefix):
            subprocess.run(["wineserver", "-k"], env=self.env(), timeout=60)
            if getattr(self, "server", None):
                self.server.wait(30)
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.procs = []
        if os.environ.get("STAVEL_E2E_KEEP"):
            print("kept", self.tmp)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)
