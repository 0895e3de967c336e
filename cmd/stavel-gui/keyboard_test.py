"""The real window against the real service, driven from the keyboard with
xdotool under a private Xvfb display: an open dialog holds the keyboard.

The service runs on the host's loopback with the sandbox (no namespace, no
root needed) and is signed in with one routing rule. In the window: the
routing page, «Добавить правило» with Enter, then Tab and Space in the
new-rule dialog the way that once pressed the hidden row's delete button:
the service's rules stay as they were and the page stays dimmed. Escape
closes the dialog (the page is bright again) and gives the focus back to
«Добавить правило»: Enter opens the new-rule dialog again, its field has the
focus, and what is typed there and saved becomes a second rule.

usage: keyboard_test.py --staveld STAVELD --gui STAVEL_GUI
STAVEL_SHOTS=<folder> keeps the screen at each step as PNG files.
(keyboard_test.py --window GUI SOCK FBDIR TMP is the part under tests/xvfb/run.sh.)"""

import json
import os
import shutil
import struct
import subprocess
import sys
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402

RUN_SH = os.path.join(ROOT, "tests", "xvfb", "run.sh")
SKIP = 77
RULE = {"kind": "domain", "values": ["domain:a.example"], "action": "direct"}


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def call(sock, method, path, body=None):
    code, text = harness.curl(sock, method, path, body, timeout=30)
    return code, text


def rules(sock):
    code, body = call(sock, "GET", "/v1/status")
    if code != 200:
        fail("status: %s %s" % (code, body))
    return json.loads(body).get("routing", {}).get("rules") or []


def sign_in(st):
    code, body = call(st.sock, "POST", "/v1/login")
    if code != 200:
        fail("POST /v1/login: %s %s" % (code, body))
    url = json.loads(body)["url"]

    class Stay(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *a, **k):
            return None
    try:
        urllib.request.build_opener(Stay).open(url, timeout=15)
        fail("the sign-in page did not redirect")
    except urllib.error.HTTPError as e:
        back = e.headers["Location"]
    code, body = call(st.sock, "POST", "/v1/login/paste", json.dumps({"address": back}))
    if code != 204:
        fail("paste: %s %s" % (code, body))
    end = time.time() + 30
    while time.time() < end:
        s = json.loads(call(st.sock, "GET", "/v1/status")[1])
        if s.get("signed_in") and s.get("servers"):
            return
        time.sleep(0.2)
    fail("the service did not sign in")


# ---- the part under Xvfb -----------------------------------------------------

def screen(fbdir):
    """The screen's pixels from Xvfb's XWD file: (width, height, bytes per
    line, pixel bytes), 32 bits a pixel."""
    with open(os.path.join(fbdir, "Xvfb_screen0"), "rb") as f:
        data = f.read()
    head = struct.unpack(">25I", data[:100])
    size, bpp, stride, ncolors = head[0], head[11], head[12], head[19]
    if bpp != 32:
        fail("unexpected screen depth %d" % bpp)
    return head[4], head[5], stride, data[size + 12 * ncolors:]


def brightness(fbdir, box):
    """The mean of the green channel over box (x, y, w, h), every 4th pixel."""
    _, _, stride, px = screen(fbdir)
    x0, y0, w, h = box
    total = n = 0
    for y in range(y0, y0 + h, 4):
        row = y * stride
        for x in range(x0, x0 + w, 4):
            total += px[row + 4 * x + 1]
            n += 1
    return total / n


def keep(fbdir, name):
    """With STAVEL_SHOTS set, the screen as a PNG file in that folder."""
    out = os.environ.get("STAVEL_SHOTS")
    if not out:
        return
    import zlib
    w, h, stride, px = screen(fbdir)
    raw = b"".join(b"\0" + bytes(v for i in range(w) for v in (px[y * stride + 4 * i + 2],
                                                              px[y * stride + 4 * i + 1],
                                                              px[y * stride + 4 * i]))
                   for y in range(h))

    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, name + ".png"), "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def xdo(env, *args):
    r = subprocess.run(["xdotool"] + list(args), env=env, capture_output=True, text=True,
                       timeout=20)
    if r.returncode != 0:
        fail("xdotool %s: %s" % (" ".join(args), r.stderr))
    return r.stdout


def window_part(gui, sock, fbdir, tmp):
    env = dict(os.environ, ORVANE_STAVEL_PIPE=sock, HOME=tmp,
               XDG_CONFIG_HOME=os.path.join(tmp, "config"), XDG_RUNTIME_DIR=tmp)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    # A session bus of its own, as a desktop has, for the tray icon.
    bus = None
    if shutil.which("dbus-daemon"):
        r = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1",
                            "--print-pid=1"], env=env, capture_output=True, text=True, timeout=20)
        if r.returncode == 0:
            address, pid = r.stdout.split()[:2]
            env["DBUS_SESSION_BUS_ADDRESS"] = address
            bus = int(pid)
    log = open(os.path.join(tmp, "gui.log"), "w")
    p = subprocess.Popen([gui], env=env, stdout=log, stderr=log)
    try:
        win = None
        end = time.time() + 40
        while time.time() < end and not win:
            if p.poll() is not None:
                fail("stavel-gui ended with %s (another instance of this user running?)"
                     % p.returncode)
            r = subprocess.run(["xdotool", "search", "--class", "orvane-stavel"], env=env,
                               capture_output=True, text=True, timeout=10)
            for w in r.stdout.split():
                if xdo(env, "getwindowname", w).strip() == "Orvane Stavel":
                    win = w
            time.sleep(0.2)
        if not win:
            fail("no window appeared")
        geo = xdo(env, "getwindowgeometry", "--shell", win)
        g = dict(l.split("=") for l in geo.split())
        # The navigation rail's empty middle: beside any dialog, under its scrim.
        box = (int(g["X"]) + 20, int(g["Y"]) + 400, 200, 250)
        xdo(env, "windowfocus", "--sync", win)
        time.sleep(1.5)  # the first status arrives, the page settles

        def keys(*names):
            for k in names:
                xdo(env, "key", "--delay", "60", k)
            time.sleep(0.6)

        # The navigation comes first: its second destination is the routing
        # page; after the third come the rule row (its edit and delete
        # buttons) and the add button.
        keep(fbdir, "0-home")
        keys("Tab", "Tab", "Return")
        keep(fbdir, "1-routing")
        keys("Tab", "Tab", "Tab", "Tab")
        keep(fbdir, "2-add-focused")
        bright = brightness(fbdir, box)
        keys("Return")
        keep(fbdir, "3-dialog")
        dim = brightness(fbdir, box)
        if not dim < bright * 0.9:
            fail("Enter on «Добавить правило» opened no dialog (brightness %.0f, then %.0f)"
                 % (bright, dim))
        # Tab×5 and Space, then a whole round of Tab and Space again.
        keys(*["Tab"] * 5, "space")
        keys(*["Tab"] * 9, "space")
        keep(fbdir, "4-after-keys")
        if rules(sock) != [RULE]:
            fail("keys in the dialog changed the page beneath: %s" % rules(sock))
        if brightness(fbdir, box) > dim + 2:
            fail("the dialog closed under Tab and Space")
        keys("Escape")
        keep(fbdir, "5-closed")
        if brightness(fbdir, box) < bright - 2:
            fail("Escape did not close the dialog")
        # The focus is back on «Добавить правило»: Enter opens a new rule,
        # whose field takes what is typed; Tab×5 reaches «Сохранить».
        keys("Return")
        if brightness(fbdir, box) > dim + 2:
            fail("Enter after Escape opened no dialog: the focus did not come back")
        xdo(env, "type", "--delay", "60", "b.example")
        keep(fbdir, "6-typed")
        keys(*["Tab"] * 5, "space")
        end = time.time() + 10
        while time.time() < end and len(rules(sock)) < 2:
            time.sleep(0.2)
        want = [RULE, {"kind": "domain", "values": ["domain:b.example"], "action": "direct"}]
        if rules(sock) != want:
            fail("the saved rule: %s, want %s" % (rules(sock), want))
        print("the dialog holds the keyboard and gives it back: ok")
    finally:
        p.terminate()
        try:
            p.wait(15)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        if bus:
            os.kill(bus, 15)


def main():
    if sys.argv[1] == "--window":
        window_part(*sys.argv[2:6])
        return
    args = harness.arguments("staveld", "gui")
    if not shutil.which("Xvfb") or not shutil.which("xdotool") or not shutil.which("curl"):
        print("SKIP: Xvfb, xdotool or curl is not installed")
        sys.exit(SKIP)
    with harness.Stage(args.staveld, netns=False) as st:
        st.start()
        sign_in(st)
        code, body = call(st.sock, "PUT", "/v1/settings", json.dumps({"routing": {"rules": [RULE]}}))
        if code != 204 or rules(st.sock) != [RULE]:
            fail("the routing: %s %s %s" % (code, body, rules(st.sock)))
        fbdir = os.path.join(st.tmp, "fb")
        os.makedirs(fbdir)
        r = subprocess.run([RUN_SH, sys.executable, os.path.abspath(__file__), "--window",
                            os.path.abspath(args.gui), st.sock, fbdir, st.tmp],
                           env=dict(st.env(), XVFB_FBDIR=fbdir, XVFB_TIMEOUT="120"))
        if r.returncode != 0:
            print(st.read("gui.log")[-3000:])
            sys.exit(r.returncode)


if __name__ == "__main__":
    main()
