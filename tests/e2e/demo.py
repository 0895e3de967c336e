#!/usr/bin/env python3
"""The demo: the connection service against the sandbox of outside services,
with Dante and tinyproxy as its VPN servers, inside a network namespace of its
own (as root; without root on the host's loopback, where it can sign in but
not connect). It shows a short tour over the local API with curl, then tells
how to drive the service yourself and waits for Ctrl+C (at most --wait
seconds; at once when standard input is no terminal). Everything it started
is stopped and the namespace removed at the end."""

import argparse
import json
import os
import shlex
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Stage, curl, reap  # noqa: E402


def say(text=""):
    print(text, flush=True)


def show(st, method, path, body=None, timeout=90):
    cmd = "curl --unix-socket %s -X %s http://staveld%s" % (st.sock, method, path)
    if body is not None:
        cmd += " -d " + shlex.quote(body)
    say("$ " + cmd)
    code, out = curl(st.sock, method, path, body, timeout)
    if out:
        try:
            out = json.dumps(json.loads(out), ensure_ascii=False, indent=2)
        except ValueError:
            pass
        lines = out.splitlines()
        if len(lines) > 40:
            lines = lines[:40] + ["  …"]
        say("\n".join(lines))
    say("HTTP %d\n" % code)
    return code, out


def summary(st):
    s = json.loads(curl(st.sock, "GET", "/v1/status")[1])
    servers = ", ".join("%s %s" % (x["name"], ("%d ms" % x["delay_ms"]) if x.get("alive") else "—")
                        for x in s["servers"])
    say("  state: %s   active: %s   signed in: %s (%s)" % (s["state"], s.get("active", "—"),
                                                           s["signed_in"], s.get("email", "")))
    say("  servers: %s" % (servers or "—"))
    say("  traffic: up %d B, down %d B   change counter: %d\n" % (s["up"], s["down"], s["version"]))
    return s


def wait_for(st, pred, limit=30):
    s = json.loads(curl(st.sock, "GET", "/v1/status")[1])
    end = time.time() + limit
    while not pred(s) and time.time() < end:
        code, body = curl(st.sock, "GET", "/v1/status?after=%d" % s["version"], timeout=int(end - time.time()) + 1)
        if code == 200:
            s = json.loads(body)
    return pred(s)


def stop_on_term(*_):
    raise KeyboardInterrupt()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--staveld", required=True)
    ap.add_argument("--stavel", help="the terminal client, when built")
    ap.add_argument("--wait", type=int, default=900, help="longest wait for Ctrl+C in seconds")
    args = ap.parse_args()
    root = os.geteuid() == 0
    stavel = os.path.abspath(args.stavel) if args.stavel and os.path.exists(args.stavel) else None
    signal.signal(signal.SIGTERM, stop_on_term)

    say("staveld: " + subprocess.run([args.staveld, "version"], capture_output=True, text=True).stdout.strip())
    if not root:
        say("(not root: no network namespace, the service can sign in but not connect)")
    with Stage(args.staveld, netns=root) as st:
        try:
            st.start()
            say("The service runs in console mode%s; its log: %s/staveld.log\n"
                % (" in the network namespace " + st.ns if root else "", st.tmp))
            show(st, "GET", "/v1/status")
            code, out = show(st, "POST", "/v1/login")
            url = json.loads(out)["url"]
            say("# the browser opens the sign-in address; the sandbox's identity server sends it")
            say("# straight back to the service's loopback callback:")
            say("$ curl -L '%s…'\n" % url[:60])
            subprocess.run(st.inside("curl", "-sS", "-L", "-o", "/dev/null", "--max-time", "15", url))
            wait_for(st, lambda s: s["signed_in"] and s["servers"])
            summary(st)
            if root:
                show(st, "POST", "/v1/connect")
                wait_for(st, lambda s: s["up"] > 0 or s["down"] > 0, 5)
                summary(st)
            show(st, "PUT", "/v1/settings",
                 '{"routing":{"rules":[{"kind":"domain","values":["example.org"],"action":"direct"}],"ru":true}}')
            if stavel:
                env = dict(os.environ, ORVANE_STAVEL_PIPE=st.sock)
                for words in (["status"], ["servers"], ["route"]):
                    say("$ stavel " + " ".join(words))
                    r = subprocess.run([stavel] + words, env=env, stdin=subprocess.DEVNULL,
                                       capture_output=True, text=True, timeout=30)
                    say((r.stdout + r.stderr).rstrip() + "\n")
            show(st, "PUT", "/v1/settings", '{"routing":{"rules":[{"kind":"nope","values":["x"],"action":"proxy"}]}}')

            c = "curl --unix-socket %s" % st.sock
            say("Drive it yourself (in another terminal):")
            say("  %s http://staveld/v1/status" % c)
            say("  %s 'http://staveld/v1/status?after=N'      # long poll until the counter passes N" % c)
            say("  %s -X POST http://staveld/v1/disconnect" % c)
            say("  %s -X POST http://staveld/v1/connect" % c)
            say("  %s -X POST http://staveld/v1/refresh" % c)
            say("  %s -X PUT http://staveld/v1/settings -d '{\"auto_connect\":true}'" % c)
            say("  %s -X POST 'http://staveld/v1/logout?forget=true'" % c)
            say("  %s -X POST http://staveld/v1/login    # then open the url with:" % c)
            say("  %scurl -L 'URL'" % ("ip netns exec %s " % st.ns if root else ""))
            if stavel:
                say("With the terminal client:")
                say("  export ORVANE_STAVEL_PIPE=%s" % st.sock)
                for words in ("status", "tui", "servers", "down", "up", "route add domain direct vk.com"):
                    say("  %s %s" % (stavel, words))
            say()
            if sys.stdin.isatty() and args.wait > 0:
                say("Ctrl+C stops the demo (it ends by itself after %d s)." % args.wait)
                end = time.time() + args.wait
                while time.time() < end and reap(st.service, 0) is None:
                    time.sleep(0.5)
        except KeyboardInterrupt:
            say()
        finally:
            # Cleaning up is not to be cut short by a second Ctrl+C.
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            say("Stopping: the service, the sandbox, the proxies%s." % (" and the namespace" if root else ""))
            try:
                st.stop()
            except (RuntimeError, KeyboardInterrupt):
                pass
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
