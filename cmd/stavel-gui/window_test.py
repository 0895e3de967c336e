"""The real stavel-gui program: the screenshot mode without any display, and
under a private Xvfb display the start in the tray with -hidden, the second
start that shows the first instance's window and ends at once. No service
runs: the pipe path leads nowhere.

usage: window_test.py STAVEL_GUI [STAVEL]  (with STAVEL: the two programs' versions agree)
(window_test.py --tray STAVEL_GUI TMP is the part that runs under
tests/xvfb/run.sh.)"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

SKIP = 77
RUN_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "xvfb",
                      "run.sh")


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[1:4] != b"PNG":
        fail(f"{path} is no PNG file")
    return struct.unpack(">II", head[16:24])


def shots(gui, tmp, env):
    env = dict(env)
    env.pop("DISPLAY", None)
    out = os.path.join(tmp, "default.png")
    p = subprocess.run([gui, "-shot", out], env=env, capture_output=True, text=True, timeout=60)
    if p.returncode != 0 or p.stdout.strip() != "wrote " + out:
        fail(f"-shot: status {p.returncode}, stdout {p.stdout!r}, stderr {p.stderr[-2000:]}")
    if png_size(out) != (1120, 780):
        fail(f"-shot: size {png_size(out)}")
    small = os.path.join(tmp, "small.png")
    p = subprocess.run([gui, "-shot", small, "-demo", "offline", "-w", "400", "-h", "800",
                        "-scale", "2", "-theme", "dark.pond"],
                       env=env, capture_output=True, text=True, timeout=60)
    if p.returncode != 0 or png_size(small) != (400, 800):
        fail(f"-shot -demo offline: status {p.returncode}, {p.stderr[-2000:]}")
    for bad in (["-nosuchoption"], ["-shot", small, "-scale", "two"]):
        p = subprocess.run([gui] + bad, env=env, capture_output=True, text=True, timeout=60)
        if p.returncode != 2:
            fail(f"{bad}: status {p.returncode}, want 2")
    p = subprocess.run([gui, "-shot", "/nonexistent-dir/x.png"], env=env, capture_output=True,
                       text=True, timeout=60)
    if p.returncode != 1 or "stavel-gui:" not in p.stderr:
        fail(f"unwritable shot: status {p.returncode}, {p.stderr[-2000:]}")
    print("screenshot mode: ok")


def same_version(gui, stavel, env):
    """The window program's version is the build's, as the terminal client's."""
    g = subprocess.run([gui, "--version"], env=env, capture_output=True, text=True, timeout=60)
    t = subprocess.run([stavel, "version"], env=env, capture_output=True, text=True, timeout=60)
    gv = g.stdout.split()[1:2]
    tv = t.stdout.splitlines()[0].split()[1:2] if t.stdout else []
    if g.returncode != 0 or t.returncode != 0 or not gv or gv != tv:
        fail(f"versions: stavel-gui {g.stdout!r}, stavel {t.stdout!r}")
    print("the window's version is stavel's:", gv[0])


def windows(env):
    """The program's windows titled "Orvane Stavel" (the tray has its own)."""
    p = subprocess.run(["xdotool", "search", "--class", "orvane-stavel"], env=env,
                       capture_output=True, text=True, timeout=10)
    out = []
    for w in p.stdout.split():
        n = subprocess.run(["xdotool", "getwindowname", w], env=env, capture_output=True,
                           text=True, timeout=10)
        if n.stdout.strip() == "Orvane Stavel":
            out.append(w)
    return out


def wait_for(pred, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.1)
    return pred()


def tray_start(gui, tmp, env):
    if not shutil.which("Xvfb") or not shutil.which("xdotool"):
        print("SKIP: Xvfb or xdotool is not installed")
        sys.exit(SKIP)
    display = os.environ["DISPLAY"]  # tests/xvfb/run.sh's private display
    first = None
    # The tray keeps its pictures in a folder of the runtime folder. One left
    # by a process that is gone is cleaned at the next start.
    runtime = os.path.join(tmp, "run")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    dead = subprocess.Popen(["true"])
    dead.wait()
    stale = os.path.join(runtime, "orvane-stavel-tray-%d-XXXXXX" % dead.pid)
    os.makedirs(stale)
    open(os.path.join(stale, "orvane-stavel-0.png"), "w").close()
    pictures = lambda: [d for d in os.listdir(runtime) if d.startswith("orvane-stavel-tray-")]
    try:
        env = dict(env, DISPLAY=display, SDL_VIDEODRIVER="x11", SDL_AUDIODRIVER="dummy",
                   XDG_RUNTIME_DIR=runtime)
        first = subprocess.Popen([gui, "-hidden"], env=env, stdout=subprocess.DEVNULL,
                                 stderr=open(os.path.join(tmp, "first.log"), "w"))
        time.sleep(2)
        if first.poll() is not None:
            fail(f"-hidden ended with status {first.returncode}")
        if windows(env):
            fail("-hidden opened a window")
        second = subprocess.run([gui], env=env, capture_output=True, text=True, timeout=20)
        if second.returncode != 0:
            fail(f"the second start: status {second.returncode}, {second.stderr[-2000:]}")
        if not wait_for(lambda: windows(env), 15):
            fail("the second start did not bring up the first instance's window")
        third = subprocess.run([gui], env=env, capture_output=True, text=True, timeout=20)
        if third.returncode != 0 or first.poll() is not None:
            fail("a start while the window is open must end at once and leave the first")
        if len(windows(env)) != 1:
            fail(f"one window expected, found {windows(env)}")
        if os.path.exists(stale):
            fail("a stale picture folder of a process that is gone was left")
        print("tray start and second start: ok")
        # SIGTERM takes the quit path: status 0 and no picture folder left.
        first.terminate()
        try:
            code = first.wait(15)
        except subprocess.TimeoutExpired:
            fail("SIGTERM did not end the program")
        if code != 0:
            fail(f"SIGTERM: status {code}, {open(os.path.join(tmp, 'first.log')).read()[-2000:]}")
        if pictures():
            fail(f"the tray's picture folder was left after SIGTERM: {pictures()}")
        print("SIGTERM ends the program and removes the tray's pictures: ok")
    finally:
        if first and first.poll() is None:
            first.terminate()
            try:
                first.wait(10)
            except subprocess.TimeoutExpired:
                first.kill()
                first.wait()


def main():
    if sys.argv[1] == "--tray":  # under tests/xvfb/run.sh, which gives DISPLAY
        tray_start(sys.argv[2], sys.argv[3], dict(os.environ))
        return
    gui = sys.argv[1]
    tmp = tempfile.mkdtemp(prefix="stavel-gui-test-")
    try:
        env = dict(os.environ)
        env.update(HOME=tmp, XDG_CONFIG_HOME=os.path.join(tmp, "config"),
                   ORVANE_STAVEL_PIPE=os.path.join(tmp, "no-service.sock"))
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        shots(gui, tmp, env)
        if len(sys.argv) > 2:
            same_version(gui, sys.argv[2], env)
        # The tray part under the private Xvfb display of the shared starter;
        # its steps have limits of their own, so the starter's is wide.
        tray = subprocess.run([RUN_SH, sys.executable, os.path.abspath(__file__), "--tray", gui,
                               tmp], env=dict(env, XVFB_TIMEOUT="100"))
        if tray.returncode != 0:
            sys.exit(tray.returncode)
    finally:
        if os.environ.get("KEEP"): print("kept", tmp)
        else: shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
