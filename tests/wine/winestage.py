"""A Wine prefix of a test's own and the sandbox of outside services on the
loopback, for the Windows programs' tests under Wine. Python 3 standard
library only.

Wine's service manager gives services neither the environment of whoever
started them nor a service's own Environment value: it passes on the
system environment of the prefix's registry. The outside addresses are
written there, so the service under the service manager, like the
console programs, talks to the sandbox and to nothing else."""

import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402

# The account Wine gives every process of a prefix, services included.
WINE_USER = "S-1-5-21-0-0-0-1000"
SYSTEM_ENV = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"


def windows_path(path):
    """The path of a Unix file as Wine's Z: drive shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Stage(harness.Processes):
    """Owns the prefix, the sandbox and a temporary folder; a context manager."""

    def __init__(self, scenario=None):
        super().__init__("stv-wine-")
        self.wine = shutil.which("wine")
        self.prefix = os.path.join(self.tmp, "prefix")
        # Under a folder outside the ANSI code page, as a Cyrillic user's.
        self.state = os.path.join(self.tmp, "Пользователь Тест", "state")
        self.pipe = "\\\\.\\pipe\\stv-wine-%d" % os.getpid()
        self.scenario = scenario or {}
        self.ports = {}
        self.server = None

    def _setup(self):
        self.start_sandbox(self.scenario)
        self.run("wineboot", "--init", check=True, timeout=180)
        self.wait_server()
        self.start_server()

    # -- Wine -------------------------------------------------------------------
    def outside(self):
        """The service's outside addresses: the sandbox's."""
        return {
            "ORVANE_STAVEL_STATE": windows_path(self.state),
            "ORVANE_STAVEL_PIPE": self.pipe,
            # Wine runs the service as the prefix's one user, not as the
            # system: the clients are told to expect that account there.
            "ORVANE_STAVEL_PIPE_OWNER": WINE_USER,
            **harness.outside(self.ports),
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
        return self.popen([self.wine] + list(args), log, env=self.env())

    def system_env(self):
        """Writes the outside addresses into the prefix's system environment
        and restarts Wine, whose service manager reads it when it starts.
        One regedit import, not a reg call per value: under the whole
        parallel run a Wine call has hung, and the import is tried once
        more with a fresh Wine server when it does."""
        def quoted(v):
            return '"%s"' % v.replace("\\", "\\\\").replace('"', '\\"')

        lines = ["Windows Registry Editor Version 5.00", "", "[%s]" % SYSTEM_ENV.replace(
            "HKLM", "HKEY_LOCAL_MACHINE", 1)]
        lines += ["%s=%s" % (quoted(k), quoted(v)) for k, v in sorted(self.outside().items())]
        path = os.path.join(self.tmp, "environment.reg")
        with open(path, "w", encoding="utf-16", newline="\r\n") as f:
            f.write("\n".join(lines) + "\n")
        for attempt in (1, 2):
            try:
                self.run("regedit", "/S", windows_path(path), check=True, timeout=60)
                # An ASCII value: reg prints in the console's code page.
                rc, out, _ = self.run("reg", "query", SYSTEM_ENV, "/v", "ORVANE_STAVEL_PIPE",
                                      timeout=60)
                if rc == 0 and self.pipe in out:
                    break
                if attempt == 2:
                    raise RuntimeError("the system environment was not written:\n" + out)
            except subprocess.TimeoutExpired:
                if attempt == 2:
                    raise
            self.restart_server()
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
        if self.server:
            self.server.wait(30)

    def restart_server(self):
        self.stop_server()
        self.start_server()

    def close(self):
        # The server first: it ends every program of the prefix, the
        # services its service manager started among them. A server that
        # hangs must not keep the sandbox and the folder from going too.
        try:
            if os.path.isdir(self.prefix):
                subprocess.run(["wineserver", "-k"], env=self.env(), timeout=60)
                if self.server:
                    self.server.wait(30)
        finally:
            super().close()
