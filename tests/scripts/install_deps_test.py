#!/usr/bin/env python3
"""scripts/install-deps on a machine where packages are missing, with every
command it may run replaced by a stub that records its call: it installs
what is missing and stops, disables or kills nothing (the machine's own
services stay as they are).

    python3 tests/scripts/install_deps_test.py"""

import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "install-deps")

STUB = """#!/bin/sh
echo "$(basename "$0") $*" >> "%s"
%s
"""


def main():
    tmp = tempfile.mkdtemp(prefix="install-deps-test-")
    try:
        calls = os.path.join(tmp, "calls")
        stubs = os.path.join(tmp, "bin")
        os.mkdir(stubs)
        # dpkg-query finds nothing installed; everything else only records.
        for name, body in (("dpkg-query", "exit 1"), ("apt-get", "exit 0"), ("sudo", '"$@"'),
                           ("systemctl", "exit 0"), ("pkill", "exit 0"), ("service", "exit 0"),
                           ("kill", "exit 0"), ("killall", "exit 0")):
            path = os.path.join(stubs, name)
            with open(path, "w") as f:
                f.write(STUB % (calls, body))
            os.chmod(path, 0o755)
        env = dict(os.environ, PATH=stubs + ":/usr/bin:/bin")
        r = subprocess.run(["bash", SCRIPT], env=env, capture_output=True, text=True,
                           stdin=subprocess.DEVNULL)
        with open(calls) as f:
            lines = f.read().splitlines()
        ran = sorted({l.split()[0] for l in lines} - {"dpkg-query", "sudo"})
        ok = (r.returncode == 0 and ran == ["apt-get"]
              and any(l.startswith("apt-get install") and " tinyproxy" in l for l in lines))
        if not ok:
            print("FAIL: install-deps ran %s (exit %d)\n%s%s" % (ran, r.returncode, r.stdout,
                                                              r.stderr))
            return 1
        print("ok   install-deps installs the missing packages and touches no service")
        return 0
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
