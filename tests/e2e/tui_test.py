#!/usr/bin/env python3
"""End-to-end test of the terminal client's full-screen view: `stavel tui`
under tmux against the real service in its own network namespace and the
sandbox. Keys go in with send-keys, the screen comes back with capture-pane.
Needs root (for the namespace) and tmux; exits 77 (skipped) otherwise.

    python3 tests/e2e/tui_test.py --staveld build/dev/cmd/staveld/staveld \
        --stavel build/dev/cmd/stavel/stavel"""

import json
import os
import shlex
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Failure, Stage, arguments, curl, run_steps, skipped  # noqa: E402


class Tmux:
    def __init__(self, name, command, env):
        self.name = name
        self.base = ["tmux", "-L", name, "-f", "/dev/null"]
        subprocess.run(self.base + ["new-session", "-d", "-s", name, "-x", "120", "-y", "40",
                                    "sh", "-c", command], check=True, env=env)

    def keys(self, *keys):
        subprocess.run(self.base + ["send-keys", "-t", self.name] + list(keys), check=True)

    def paste(self, text):
        # paste-buffer -p sends a bracketed paste when the program asked for one.
        subprocess.run(self.base + ["set-buffer", "-b", "p", text], check=True)
        subprocess.run(self.base + ["paste-buffer", "-p", "-b", "p", "-t", self.name], check=True)

    def screen(self):
        r = subprocess.run(self.base + ["capture-pane", "-p", "-t", self.name],
                           capture_output=True, text=True)
        return r.stdout

    def until(self, pred, what, limit=30):
        end = time.time() + limit
        while True:
            s = self.screen()
            if pred(s):
                return s
            if time.time() > end:
                raise Failure("%s; the screen shows:\n%s" % (what, s))
            time.sleep(0.1)

    def resize(self, width, height):
        subprocess.run(self.base + ["resize-window", "-t", self.name, "-x", str(width),
                                    "-y", str(height)], check=True)

    def close(self):
        subprocess.run(self.base + ["kill-server"], capture_output=True)


def main():
    args = arguments("staveld", "stavel")
    skip = skipped("the view's end-to-end test", "its own network namespace", ("ip", "curl", "tmux"))
    if skip:
        return skip

    with Stage(args.staveld) as st:
        st.start()
        env = dict(st.env())
        env["TERM"] = "xterm-256color"
        env["COLORTERM"] = "truecolor"
        # The browser opener is a fake that writes to all three of its
        # streams: none of that may reach the view.
        opener = os.path.join(st.tmp, "bin")
        os.makedirs(opener, exist_ok=True)
        opened = os.path.join(st.tmp, "opened")
        with open(os.path.join(opener, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\necho OPENER-STDOUT\necho OPENER-STDERR >&2\n"
                    "echo OPENER-STDIN >&0\nprintf '%%s' \"$1\" > %s\n" % shlex.quote(opened))
        os.chmod(os.path.join(opener, "xdg-open"), 0o755)
        env["PATH"] = opener + ":" + env.get("PATH", "")
        st.opened = opened
        env.pop("TMUX", None)
        before = os.path.join(st.tmp, "stty-before")
        after = os.path.join(st.tmp, "stty-after")
        cmd = "stty -g > %s; %s tui; echo EXITED $?; stty -g > %s; sleep 60" % (
            shlex.quote(before), shlex.quote(os.path.abspath(args.stavel)), shlex.quote(after))
        tm = Tmux("stv-tui-%d" % os.getpid(), cmd, env)
        try:
            return run_steps(st, [("tui", lambda: run_and_quit(st, tm, before, after))],
                             "staveld.log")
        finally:
            tm.close()


def run_and_quit(st, tm, before, after):
    run(st, tm)
    tm.keys("q")
    tm.until(lambda s: "EXITED 0" in s, "q quits the view")
    time.sleep(0.3)
    with open(before) as f, open(after) as g:
        if f.read() != g.read():
            raise Failure("the terminal's settings were not restored")
    if "Orvane Stavel" in tm.screen():
        raise Failure("the view's screen stayed after quitting:\n" + tm.screen())


def run(st, tm):
    tm.until(lambda s: "Вход не выполнен." in s, "the view appears signed out")
    resize(tm, lambda s: "Вход не выполнен." in s)
    tm.keys("l")
    s = tm.until(lambda s: "Откройте в браузере и войдите:" in s and "http" in s,
                 "l starts a sign-in and shows its address")
    code, body = curl(st.sock, "GET", "/v1/status")
    url = json.loads(body)["login"]
    end = time.time() + 10
    while not os.path.exists(st.opened) and time.time() < end:
        time.sleep(0.1)
    with open(st.opened) as f:
        if f.read() != url:
            raise Failure("the opener did not get the sign-in address")
    time.sleep(0.5)
    if "OPENER" in tm.screen():
        raise Failure("the opener's output reached the view:\n" + tm.screen())
    # The browser's final address: where the identity server sends it back.
    r = subprocess.run(st.inside("curl", "-sS", "--max-time", "15", "-o", "/dev/null", "-w",
                                 "%{redirect_url}", url), capture_output=True, text=True)
    where = r.stdout.strip()
    if "/callback?" not in where:
        raise Failure("the identity server did not redirect: %r %s" % (where, r.stderr))
    tm.paste("  " + where + " ")
    tm.until(lambda s: where[:60] in s, "the pasted address shows in the input line")
    tm.keys("Enter")
    tm.until(lambda s: "ОТКЛЮЧЕНО" in s and "Автоматически" in s, "the pasted address signs in")

    tm.keys("c")
    s = tm.until(lambda s: "ЗАЩИЩЕНО" in s, "c connects and the state line changes", limit=60)
    # The connection time moves on by itself, with no status change.
    first = elapsed(s)
    tm.until(lambda s: elapsed(s) not in (None, first), "the connection time advances", limit=5)
    resize(tm, lambda s: "ЗАЩИЩЕНО" in s and "Автоматически" in s)

    tm.keys("j")
    tm.until(lambda s: "▸   🇩🇪 Франкфурт" in s, "j moves the cursor to the first server")
    tm.keys("Enter")
    tm.until(lambda s: "✓ 🇩🇪 Франкфурт" in s and "Сервер выбран" in s, "Enter selects the server")

    tm.keys("a")
    tm.until(lambda s: "Подключается при старте системы" in s, "a switches auto-connect on")

    tm.keys("L")
    tm.until(lambda s: "Выйти из аккаунта? y — да" in s, "L asks before signing out")
    tm.keys("y")
    tm.until(lambda s: "Вход не выполнен." in s, "y signs out", limit=60)


def elapsed(screen):
    for line in screen.splitlines():
        if "ЗАЩИЩЕНО" in line and "·" in line:
            return line.split("·")[1].strip()
    return None


def resize(tm, whole):
    """Shrinks the terminal and gives it its size back: at each size the
    view is drawn again from the top, lines cut rather than wrapped, and at
    the full size everything is whole again."""
    tm.resize(40, 12)
    s = tm.until(lambda s: s.splitlines()[:1] == ["Orvane Stavel"], "the small view starts with the title")
    if any(len(l) > 40 for l in s.splitlines()) or len(s.splitlines()) > 12:
        raise Failure("the small view overflows:\n" + s)
    tm.resize(20, 5)
    tm.until(lambda s: s.strip() == "Окно терминала слишк", "a tiny terminal shows the hint")
    tm.resize(120, 40)

    def ok(s):
        lines = s.splitlines()
        if lines[:1] != ["Orvane Stavel"] or not whole(s):
            return False
        top = [l for l in lines if l.startswith("╭")]
        bottom = [l for l in lines if l.startswith("╰")]
        if "╭" in s and not (top and bottom and top[0].endswith("╮") and bottom[0].endswith("╯")):
            return False
        return True
    tm.until(ok, "after the terminal grows back the title and the box are whole")


if __name__ == "__main__":
    sys.exit(main())
