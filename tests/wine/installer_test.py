"""The Windows installer under Wine: run silently, it puts the three programs
into Program Files, registers the service with the service manager (which
starts it), adds the Start menu entry and the Apps & features entry; its
uninstaller, also silent, takes all of that away again and keeps the state
folder.

usage: installer_test.py --setup SETUP.EXE --probe SERVICE_PROBE.EXE --version V"""

import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import winestage  # noqa: E402
import harness  # noqa: E402  (found where winestage put it)

SETUP, PROBE, VERSION = None, None, None
NAME = "OrvaneStavel"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\OrvaneStavel"
PROGRAMS = ("staveld.exe", "stavel.exe", "stavel-gui.exe")


class InstallerTest(harness.StageTest):
    @classmethod
    def make_stage(cls):
        return winestage.Stage()

    @classmethod
    def begin(cls):
        cls.stage.system_env()

    def drive_c(self, *parts):
        return os.path.join(self.stage.prefix, "drive_c", *parts)

    def query(self):
        rc, out, err = self.stage.run(PROBE, "query", NAME)
        if rc == 2:
            return None
        self.assertEqual(rc, 0, err)
        return {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", out)}

    def uninstall_entry(self):
        rc, out, _ = self.stage.run("reg", "query", UNINSTALL_KEY)
        if rc != 0:
            return None
        return dict(re.findall(r"^\s+(\w+)\s+REG_\w+\s+(.*?)\s*$", out, re.M))

    def eventually(self, check, limit=60):
        end = time.time() + limit
        while time.time() < end:
            if check():
                return True
            time.sleep(0.5)
        return check()

    def test_silent_install_and_uninstall(self):
        folder = self.drive_c("Program Files", "Orvane Stavel")
        link = self.drive_c("ProgramData", "Microsoft", "Windows", "Start Menu", "Programs",
                            "Orvane Stavel.lnk")
        rc, out, err = self.stage.run(SETUP, "/S", timeout=300)
        self.assertEqual(rc, 0, out + err)
        for p in PROGRAMS + ("uninstall.exe",):
            self.assertTrue(os.path.isfile(os.path.join(folder, p)), p)
        self.assertTrue(os.path.isfile(link))
        entry = self.uninstall_entry()
        self.assertIsNotNone(entry)
        self.assertEqual(entry["DisplayName"], "Orvane Stavel")
        self.assertEqual(entry["DisplayVersion"], VERSION)
        self.assertIn("uninstall.exe", entry["UninstallString"])
        self.assertIn("/S", entry["QuietUninstallString"])
        q = self.query()
        self.assertIsNotNone(q, "the service is not registered")
        self.assertEqual(q["start"], 2)  # automatic
        # It was started: with no TUN driver library here it stops at once,
        # saying so in its log in the state folder.
        log = os.path.join(self.stage.state, "staveld.log")
        self.assertTrue(self.eventually(lambda: os.path.isfile(log)), "the service never ran")
        self.assertTrue(self.eventually(
            lambda: "wintun.dll" in open(log, errors="replace").read()), open(log).read())

        rc, out, err = self.stage.run("C:\\Program Files\\Orvane Stavel\\uninstall.exe", "/S",
                                      timeout=300)
        self.assertEqual(rc, 0, out + err)
        # The uninstaller runs from a copy of itself and returns at once.
        self.assertTrue(self.eventually(lambda: not os.path.exists(folder)),
                        os.listdir(folder) if os.path.isdir(folder) else "")
        self.assertIsNone(self.query(), "the service is still registered")
        self.assertFalse(os.path.exists(link))
        self.assertIsNone(self.uninstall_entry())
        self.assertTrue(os.path.isfile(log), "the state folder went too")


if __name__ == "__main__":
    args = harness.arguments("setup", "probe", "version")
    SETUP, PROBE, VERSION = os.path.abspath(args.setup), os.path.abspath(args.probe), args.version
    if not os.path.isfile(SETUP):
        print("skipped: %s is not built (cmake --build --preset windows --target installer)"
              % SETUP)
        sys.exit(77)
    sys.exit(harness.run_cases())
