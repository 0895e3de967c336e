"""staveld.exe against Wine's service manager: install, a second install,
start (also after the start type was changed), uninstall and the words on a
missing service, the service serving its pipe while it runs, its log, and
the refusal to run without the TUN driver library beside it.

usage: service_test.py STAVELD.EXE STAVEL.EXE"""

import os
import re
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import winestage  # noqa: E402

STAVELD, STAVEL = None, None
NAME = "OrvaneStavel"


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stage = winestage.Stage()
        cls.stage.__enter__()
        try:
            cls.stage.system_env()
        except BaseException:
            cls.stage.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stage.close()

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

    def state(self):
        rc, out, _ = self.sc("query", NAME)
        if rc != 0:
            return None
        m = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out)
        return m.group(1) if m else out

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
        end = time.time() + 30
        while True:
            rc, out, err = self.stage.run(STAVEL, "status")
            if rc == 0 or time.time() > end:
                return rc, out, err
            time.sleep(0.5)

    def test_lifecycle(self):
        exe = self.install_dir("good")
        rc, out, err = self.stage.run(exe, "install")
        self.assertEqual((rc, err), (0, ""), out)
        self.wait_state("RUNNING")
        rc, out, err = self.status()
        self.assertEqual((rc, out, err), (0, "Не выполнен вход. Войдите: stavel login\n", ""),
                         self.log())
        self.assertRegex(self.log(), r"started.*version=v0\.4\.3")

        rc, out, err = self.stage.run(exe, "install")
        self.assertEqual((rc, err), (1, "staveld: служба уже установлена\n"))
        self.assertEqual(self.state(), "RUNNING")

        # start on a running service succeeds without a change.
        rc, _, err = self.stage.run(exe, "start")
        self.assertEqual((rc, err), (0, ""))

        # start on a stopped service with a manual start type: automatic again, and running.
        self.sc("stop", NAME)
        self.wait_state("STOPPED")
        rc, out, _ = self.sc("config", NAME, "start=", "demand")
        self.assertEqual(rc, 0, out)
        rc, _, err = self.stage.run(exe, "start")
        self.assertEqual((rc, err), (0, ""))
        self.wait_state("RUNNING")
        rc, out, _ = self.sc("qc", NAME)
        self.assertRegex(out, r"START_TYPE\s*:\s*2\s+AUTO_START")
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
            rc, out, _ = self.sc("query", NAME)
            # The service-specific exit code 1.
            self.assertRegex(out, r"WIN32_EXIT_CODE\s*:\s*1066")
            self.assertRegex(out, r"SERVICE_EXIT_CODE\s*:\s*1\b")
            self.assertIn("wintun.dll не найден рядом с " + winestage.windows_path(exe)
                          + ": переустановите Orvane Stavel", self.log())
        finally:
            self.stage.run(exe, "uninstall")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    STAVELD, STAVEL = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    prog = unittest.main(argv=sys.argv[:1], exit=False, verbosity=2)
    sys.exit(0 if prog.result.wasSuccessful() else 1)
