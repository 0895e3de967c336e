"""staveld.exe against Wine's service manager: install, a second install,
start (also after the start type was changed), uninstall and the words on a
missing service, the service serving its pipe while it runs, its log, and
the refusal to run without the TUN driver library beside it.

usage: service_test.py --staveld STAVELD.EXE --stavel STAVEL.EXE --probe SERVICE_PROBE.EXE"""

import os
import re
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import winestage  # noqa: E402
import harness  # noqa: E402  (found where winestage put it)

STAVELD, STAVEL, PROBE = None, None, None
NAME = "OrvaneStavel"


class ServiceTest(harness.StageTest):
    @classmethod
    def make_stage(cls):
        return winestage.Stage()

    @classmethod
    def begin(cls):
        cls.stage.system_env()

    def install_dir(self, name, wintun=True):
        """A copy of the program in a folder of its own, with a stand-in for
        the TUN driver library beside it when wintun is set (only its
        presence is checked before the service starts)."""
        d = os.path.join(self.stage.tmp, name)
        os.makedirs(d)
        exe = os.path.join(d, "staveld.exe")
        shutil.copy(STAVELD, exe)
        if wintun:
            open(os.path.join(d, "wintun.dll"), "wb").close()
        return exe

    def sc(self, *args):
        return self.stage.run("sc", *args)

    def query(self):
        """The service's state, start type and exit codes; None when it
        does not exist."""
        rc, out, err = self.stage.run(PROBE, "query", NAME)
        if rc == 2:
            return None
        self.assertEqual(rc, 0, err)
        return {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", out)}

    def state(self):
        q = self.query()
        if q is None:
            return None
        return {1: "STOPPED", 2: "START_PENDING", 3: "STOP_PENDING", 4: "RUNNING"}.get(
            q["state"], q["state"])

    def wait_state(self, want, limit=30):
        end = time.time() + limit
        while time.time() < end:
            got = self.state()
            if got == want:
                return
            time.sleep(0.3)
        self.fail("service state %s, want %s\n%s" % (self.state(), want, self.log()))

    def log(self):
        try:
            with open(os.path.join(self.stage.state, "staveld.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def status(self):
        """stavel status over the pipe, retried while the service comes up."""
        return harness.until(lambda: self.stage.run(STAVEL, "status"), lambda r: r[0] == 0, 30)

    def tearDown(self):
        # A failed test leaves no service behind for the next.
        for name in ("good", "bare", "cyrillic"):
            exe = os.path.join(self.stage.tmp, name, "staveld.exe")
            if os.path.exists(exe):
                self.stage.run(exe, "uninstall")

    def test_cyrillic_state_folder(self):
        """The service in a state folder under a Cyrillic name: an oversized
        log is rotated, a save's leftover is removed, the new log written."""
        os.makedirs(self.stage.state, exist_ok=True)
        log = os.path.join(self.stage.state, "staveld.log")
        with open(log, "wb") as f:
            f.write(b"x" * (5 * 1024 * 1024 + 1))
        leftover = os.path.join(self.stage.state, ".state-0a1b2c3d4e5f")
        open(leftover, "wb").close()
        exe = self.install_dir("cyrillic")
        try:
            rc, out, err = self.stage.run(exe, "install")
            self.assertEqual((rc, err), (0, ""), out)
            self.wait_state("RUNNING")
            self.assertEqual(os.path.getsize(log + ".1"), 5 * 1024 * 1024 + 1)
            end = time.time() + 30
            while os.path.exists(leftover) and time.time() < end:
                time.sleep(0.2)
            self.assertFalse(os.path.exists(leftover), self.log())
            self.assertIn("removed unfinished state files", self.log())
            self.assertRegex(self.log(), r"started.*version=")
        finally:
            self.stage.run(exe, "uninstall")
            self.wait_state(None)

    def test_lifecycle(self):
        exe = self.install_dir("good")
        rc, out, err = self.stage.run(exe, "install")
        self.assertEqual((rc, err), (0, ""), out)
        self.wait_state("RUNNING")
        rc, out, err = self.status()
        self.assertEqual((rc, out, err), (0, "Не выполнен вход. Войдите: stavel login\n", ""),
                         self.log())
        self.assertRegex(self.log(), r"started.*version=" + re.escape(harness.VERSION))

        rc, out, err = self.stage.run(exe, "install")
        self.assertEqual((rc, err), (1, "staveld: служба уже установлена\n"))
        self.assertEqual(self.state(), "RUNNING")

        # start on a running service succeeds without a change.
        rc, _, err = self.stage.run(exe, "start")
        self.assertEqual((rc, err), (0, ""))

        # start on a stopped service with a manual start type: automatic again, and running.
        self.sc("stop", NAME)
        self.wait_state("STOPPED")
        rc, _, err = self.stage.run(PROBE, "demand", NAME)
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.query()["start"], 3)
        rc, _, err = self.stage.run(exe, "start")
        self.assertEqual((rc, err), (0, ""))
        self.wait_state("RUNNING")
        self.assertEqual(self.query()["start"], 2)  # automatic
        # The stop on the service manager's request is an orderly one.
        self.assertEqual(self.status()[0], 0)

        rc, _, err = self.stage.run(exe, "uninstall")
        self.assertEqual((rc, err), (0, ""))
        self.assertIsNone(self.state())
        rc, _, err = self.stage.run(STAVEL, "status")
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith("stavel: служба Orvane Stavel не запущена ("), err)

        rc, _, err = self.stage.run(exe, "uninstall")
        self.assertEqual((rc, err), (1, "staveld: служба не установлена\n"))
        rc, _, err = self.stage.run(exe, "start")
        self.assertEqual((rc, err), (1, "staveld: служба не установлена: переустановите Orvane Stavel\n"))

    def test_without_the_driver_library(self):
        exe = self.install_dir("bare", wintun=False)
        rc, out, err = self.stage.run(exe, "install")
        try:
            self.wait_state("STOPPED")
            q = self.query()
            self.assertEqual((q["exit"], q["specific"]), (1066, 1))  # service-specific 1
            self.assertIn("wintun.dll не найден рядом с " + winestage.windows_path(exe)
                          + ": переустановите Orvane Stavel", self.log())
        finally:
            self.stage.run(exe, "uninstall")


if __name__ == "__main__":
    args = harness.arguments("staveld", "stavel", "probe")
    STAVELD, STAVEL, PROBE = (os.path.abspath(a) for a in (args.staveld, args.stavel, args.probe))
    sys.exit(harness.run_cases())
