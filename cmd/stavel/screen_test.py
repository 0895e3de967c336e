"""The real stavel against the real service (on the host's loopback with the
sandbox; no namespace, no root needed), as a person sees it in a terminal:

- the sign-in address of the full-screen view, read back whole from a tmux
  capture at 120×40 and at 40×20 (the terminal wraps it), and the key help
  within the width at both sizes;
- servers whose names from the backend try to steer the terminal (OSC 0,
  CSI 2J, SGR, OSC 52, the 8-bit CSI U+009B, CR and BS): `stavel servers`
  and `stavel status` write them with stand-ins and without an ESC, BEL or C1
  byte, and the full-screen view shows the stand-ins while the bytes it sends
  the terminal (tmux pipe-pane) hold none of the names' sequences.

usage: screen_test.py --staveld STAVELD --stavel STAVEL"""

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "e2e"))
import harness  # noqa: E402

HOSTILE = [
    "\x1b]0;pwned\x07Франкфурт",
    "\x1b[2J\x1b[31mАмстердам\x1b[0m",
    "\x1b]52;c;cHduZWQ=\x07Рига",
    "\u009b2JВена",
    "Берлин\rПАРИЖ\b\b",
]
STAND = "\ufffd"
# What each name looks like on the screen.
SHOWN = ["%s]0;pwned%sФранкфурт" % (STAND, STAND), "%s[2J%s[31mАмстердам%s[0m" % (STAND, STAND, STAND),
         "%s]52;c;cHduZWQ=%sРига" % (STAND, STAND), STAND + "2JВена",
         "Берлин%sПАРИЖ%s%s" % (STAND, STAND, STAND)]


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def controls(data):
    """The terminal controls in bytes: ESC, BEL, CR, BS, other C0 but LF, DEL, C1."""
    text = data.decode("utf-8", errors="replace")
    return [c for c in text if (ord(c) < 0x20 and c != "\n") or 0x7F <= ord(c) <= 0x9F]


class Tmux:
    def __init__(self, name, command, env, width, height, raw):
        self.name = name
        self.base = ["tmux", "-L", name, "-f", "/dev/null"]
        subprocess.run(self.base + ["new-session", "-d", "-s", name, "-x", str(width), "-y",
                                    str(height), "sh", "-c", command], check=True, env=env)
        # Every byte the program sends the terminal, to look at afterwards.
        subprocess.run(self.base + ["pipe-pane", "-t", name, "-o", "cat >> " + shlex.quote(raw)],
                       check=True)

    def keys(self, *keys):
        subprocess.run(self.base + ["send-keys", "-t", self.name] + list(keys), check=True)

    def screen(self, joined=False):
        r = subprocess.run(self.base + ["capture-pane", "-p"] + (["-J"] if joined else []) +
                           ["-t", self.name], capture_output=True, text=True)
        return r.stdout

    def until(self, pred, what, limit=30, joined=False):
        end = time.time() + limit
        while True:
            s = self.screen(joined)
            if pred(s):
                return s
            if time.time() > end:
                fail("%s; the screen shows:\n%s" % (what, s))
            time.sleep(0.1)

    def resize(self, width, height):
        subprocess.run(self.base + ["resize-window", "-t", self.name, "-x", str(width), "-y",
                                    str(height)], check=True)

    def close(self):
        subprocess.run(self.base + ["kill-server"], capture_output=True)


def status(st):
    return json.loads(harness.curl(st.sock, "GET", "/v1/status")[1])


def address_back(screen, url):
    """The sign-in address as the screen holds it: the rows it was wrapped
    across, joined."""
    rows = screen.split("\n")
    for i, row in enumerate(rows):
        if row.startswith(url[:30]):
            got = row
            j = i + 1
            while len(got) < len(url) and j < len(rows) and rows[j]:
                got += rows[j]
                j += 1
            return got
    return None


def main():
    args = harness.arguments("staveld", "stavel")
    stavel = os.path.abspath(args.stavel)
    if not shutil.which("tmux") or not shutil.which("curl"):
        print("SKIP: tmux or curl is not installed")
        return 77
    scenario = {"servers": [{"remarks": n, "protocol": "socks"} for n in HOSTILE]}
    with harness.Stage(args.staveld, scenario=scenario, netns=False) as st:
        st.start()
        env = dict(st.env(), TERM="xterm-256color", COLORTERM="truecolor")
        env.pop("TMUX", None)
        bin_ = os.path.join(st.tmp, "bin")
        os.makedirs(bin_)
        with open(os.path.join(bin_, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(bin_, "xdg-open"), 0o755)
        env["PATH"] = bin_ + ":" + env["PATH"]
        raw = os.path.join(st.tmp, "tui.raw")
        tm = Tmux("stv-screen-%d" % os.getpid(), "%s tui; sleep 60" % shlex.quote(stavel), env,
                  120, 40, raw)
        try:
            # The sign-in address, whole at both sizes.
            tm.until(lambda s: "Вход не выполнен." in s, "the view appears signed out")
            tm.keys("l")
            tm.until(lambda s: "Откройте в браузере и войдите:" in s and "http" in s,
                     "l starts a sign-in")
            url = status(st)["login"]
            if len(url) < 120:
                fail("the sign-in address is short (%d): the test shows nothing" % len(url))
            for width, height in ((120, 40), (40, 20)):
                tm.resize(width, height)
                s = tm.until(lambda s: address_back(s, url) == url,
                             "the address whole at %dx%d" % (width, height))
                if url not in tm.screen(joined=True):
                    fail("the wrapped rows do not join into the address at %d:\n%s" % (width, s))
            # Sign in with the browser's final address.
            tm.resize(120, 40)

            class Stay(urllib.request.HTTPRedirectHandler):
                def redirect_request(self, *a, **k):
                    return None
            try:
                urllib.request.build_opener(Stay).open(url, timeout=15)
                fail("the sign-in page did not redirect")
            except urllib.error.HTTPError as e:
                back = e.headers["Location"]
            subprocess.run(tm.base + ["set-buffer", "-b", "p", back], check=True)
            subprocess.run(tm.base + ["paste-buffer", "-p", "-b", "p", "-t", tm.name], check=True)
            tm.keys("Enter")
            # The hostile names, as stand-ins; the key help within the width.
            # (The view redraws whole once it hears of the new size; the
            # frames before that may show the old width.)
            tm.until(lambda s: "закрыть" in s and all(n[:30] in s for n in SHOWN),
                     "signed in, every server's name with its stand-ins")
            tm.resize(40, 20)
            tm.until(lambda s: "Автоматически" in s and "закрыть" in s
                     and all(len(l) <= 40 for l in s.split("\n")),
                     "signed in at 40x20 with every line within 40 columns")
            tm.keys("q")
            time.sleep(0.5)
        finally:
            tm.close()
        with open(raw, "rb") as f:
            sent = f.read()
        # The view's own sequences (its colours, its question about the
        # background) are there; none of the names' are.
        for seq in (b"\x1b]0;", b"\x1b]52;", b"pwned\x07", b"=\x07", b"\x1b[31m\xd0\x90",
                    b"\xc2\x9b", b"\x08", b"\r\xd0\x9f\xd0\x90"):
            if seq in sent:
                fail("the view sent %r to the terminal" % seq)

        # The commands, with the hostile server selected.
        name = HOSTILE[0]
        code, body = harness.curl(st.sock, "PUT", "/v1/settings", json.dumps({"selected": name}))
        if code != 204:
            fail("selecting a server: %s %s" % (code, body))
        for cmd in (["servers"], ["status"]):
            r = subprocess.run([stavel] + cmd, env=env, capture_output=True, timeout=60)
            if r.returncode != 0:
                fail("stavel %s: %s %r" % (cmd[0], r.returncode, r.stderr))
            bad = controls(r.stdout) + controls(r.stderr)
            if bad:
                fail("stavel %s wrote controls %r:\n%r" % (cmd[0], bad, r.stdout))
            out = r.stdout.decode()
            for want in (SHOWN if cmd == ["servers"] else SHOWN[:1]):
                if want not in out:
                    fail("stavel %s does not show %r:\n%s" % (cmd[0], want, out))
        print("the address is whole at 120 and 40 columns; outside names show as stand-ins: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
