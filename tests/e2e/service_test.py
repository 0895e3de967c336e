#!/usr/bin/env python3
"""End-to-end suite of the connection service: staveld in console mode (and
once in service mode) inside a network namespace of its own, the sandbox of
outside services, Dante and tinyproxy as the granted servers, driven over the
local API's socket with curl. Needs root; exits 77 (skipped) otherwise.

    python3 tests/e2e/service_test.py --staveld build/dev/cmd/staveld/staveld

STAVEL_E2E_KEEP=1 keeps the temporary folder with every log."""

import fcntl
import glob
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (SOCKS_PORT, Failure, Stage, arguments, check, curl, reap,  # noqa: E402
                     run_steps, skipped)

LIMIT_BYTES = 5242880


def host_resolv():
    try:
        with open("/etc/resolv.conf", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return None


class Suite:
    def __init__(self, st):
        self.st = st
        self.host_resolv = host_resolv()

    # -- helpers --------------------------------------------------------------
    def call(self, method, path, body=None, timeout=60):
        return curl(self.st.sock, method, path, body, timeout)

    def status(self):
        code, body = self.call("GET", "/v1/status")
        check(code == 200, "status answers 200", code)
        return json.loads(body)

    def until(self, pred, what, limit=30):
        """Long-polls until pred(status) holds."""
        s = self.status()
        end = time.time() + limit
        while not pred(s):
            left = end - time.time()
            check(left > 0, what, json.dumps(s, ensure_ascii=False))
            code, body = self.call("GET", "/v1/status?after=%d" % s["version"],
                                   timeout=max(1, int(left) + 1))
            if code == 200:
                s = json.loads(body)
        return s

    def problem(self, method, path, body, status, code):
        got, text = self.call(method, path, body)
        check(got == status, "%s %s answers %d" % (method, path, status), "%d %s" % (got, text))
        p = json.loads(text)
        check(p.get("code") == code, "%s %s gives %s" % (method, path, code), text)
        check(p.get("message"), "%s %s carries a message" % (method, path), text)
        return p

    def sandbox(self, method, path, body=None):
        args = ["curl", "-sS", "--max-time", "10", "-X", method]
        if body is not None:
            args += ["--data-binary", json.dumps(body)]
        args.append("http://127.0.0.1:%d%s" % (self.st.ports["port"], path))
        out = subprocess.run(self.st.inside(*args), capture_output=True, text=True).stdout
        return json.loads(out) if out.strip() else None

    def browser(self, url, follow):
        """Opens the sign-in address inside the namespace as a browser would:
        following the identity server's redirect to the service's loopback
        callback, or only reading where it points."""
        args = ["curl", "-sS", "--max-time", "15", "-o", "/dev/null" if not follow else "-"]
        if follow:
            args.append("-L")
        else:
            args += ["-w", "%{redirect_url}"]
        r = subprocess.run(self.st.inside(*(args + [url])), capture_output=True, text=True)
        check(r.returncode == 0, "the browser reaches " + url, r.stderr)
        return r.stdout

    def login_url(self):
        code, body = self.call("POST", "/v1/login")
        check(code == 200, "POST /v1/login answers 200", body)
        url = json.loads(body)["url"]
        check(url.startswith(self.st.ports["issuer"]), "the sign-in address is the issuer's", url)
        return url

    def devices(self):
        return self.sandbox("GET", "/_state")["devices"]

    # -- the cases, in order ----------------------------------------------------
    def fresh(self):
        s = self.status()
        check(s["signed_in"] is False and s["state"] == "disconnected", "a fresh service", s)
        check(s["daemon_version"] == VERSION and s["core_version"], "versions in the status", s)
        check(s["servers"] == [] and "login" not in s, "no servers, no sign-in", s)

    def after_edges(self):
        v = self.status()["version"]
        for q in ("after=x", "after=-1", "after=", "after=%2B1", "after=99999999999999999999"):
            t = time.time()
            code, _ = self.call("GET", "/v1/status?" + q, timeout=10)
            check(code == 200 and time.time() - t < 5, "GET /v1/status?%s answers at once" % q)
        # A current counter holds the request (the limit is 25 s) unless
        # something changes meanwhile; then it is tried again.
        for attempt in range(5):
            v = self.status()["version"]
            t = time.time()
            code, _ = self.call("GET", "/v1/status?after=%d" % v, timeout=2)
            if code == 0:
                break
        check(code == 0 and time.time() - t >= 1.9, "after equal to the counter waits", code)
        code, _ = self.call("GET", "/v1/status?after=%d" % (v - 1), timeout=5)
        check(code == 200, "after below the counter answers at once", code)

    def problems_signed_out(self):
        self.problem("POST", "/v1/connect", None, 401, "signed_out")
        self.problem("POST", "/v1/login/paste", '{"address":"http://127.0.0.1:1/callback"}', 400,
                     "no_login")
        code, _ = self.call("DELETE", "/v1/login")
        check(code == 204, "DELETE /v1/login without a sign-in answers 204", code)
        got, text = self.call("PUT", "/v1/settings", "")
        check(got == 400 and json.loads(text) == {"code": "invalid_json", "message": "EOF"},
              "an empty settings body", "%d %s" % (got, text))
        self.problem("PUT", "/v1/settings", '{"auto_connect":"yes"}', 400, "invalid_json")
        # Idle and signed out nothing else moves the counter: a refused
        # routing must not either.
        v = self.status()["version"]
        self.problem("PUT", "/v1/settings", '{"routing":{"rules":[{"kind":"ip","values":["300.1.1.1"],'
                     '"action":"direct"}]}}', 400, "invalid_rule")
        check(self.status()["version"] == v, "a refused routing leaves the counter")
        p = self.problem("POST", "/v1/update/install", None, 400, "update_manual")
        check("/download" in p["message"], "update_manual names the download page", p)
        got, text = self.call("GET", "/v1/nothing")
        check(got == 404 and text == "404 page not found", "an unknown route", text)
        got, text = self.call("DELETE", "/v1/connect")
        check(got == 404, "a known path with another method", got)
        code, _ = self.call("POST", "/v1/update/check")
        check(code == 204, "POST /v1/update/check answers 204", code)

    def long_poll(self):
        # Another change (a late start-up check) may wake the poll first:
        # then it is tried again.
        for attempt in range(5):
            v = self.status()["version"]
            box = {}

            def poll():
                box["r"] = self.call("GET", "/v1/status?after=%d" % v, timeout=30)

            th = threading.Thread(target=poll)
            th.start()
            time.sleep(1)
            if not th.is_alive():
                th.join()
                continue
            code, _ = self.call("PUT", "/v1/settings", "{}")
            check(code == 204, "PUT /v1/settings {} answers 204", code)
            th.join(10)
            check(not th.is_alive(), "the change wakes the long poll")
            code, body = box["r"]
            check(code == 200 and json.loads(body)["version"] > v, "the poll brings the new counter",
                  body)
            return
        raise Failure("the long poll never waited for a change")

    def sign_in_browser(self):
        url = self.login_url()
        s = self.status()
        check(s.get("login") == url, "the status carries the pending sign-in", s)
        page = self.browser(url, follow=True)
        check("Вход выполнен" in page, "the callback page", page[:200])
        s = self.until(lambda s: s["signed_in"] and "login" not in s and s["servers"],
                       "signed in with servers")
        check(s["email"] == "user@example.com", "the account's e-mail", s)
        check(s.get("device", {}).get("id"), "this computer is a device", s)
        check(len(self.devices()) == 1, "one device at the backend")

    def sign_in_paste(self):
        url = self.login_url()
        where = self.browser(url, follow=False)
        check("/callback?" in where and "code=" in where, "the redirect carries the code", where)
        self.problem("POST", "/v1/login/paste", '{"address":"не адрес"}', 400, "bad_redirect")
        check(self.status().get("login") == url, "a bad paste leaves the sign-in pending")
        code, body = self.call("POST", "/v1/login/paste", json.dumps({"address": where}))
        check(code == 204, "the paste completes the sign-in", body)
        self.until(lambda s: s["signed_in"] and "login" not in s and s["servers"], "signed in by paste")

    def connect(self):
        t = time.time()
        code, body = self.call("POST", "/v1/connect", timeout=90)
        check(code == 204, "POST /v1/connect answers 204", body)
        s = self.status()
        check(s["state"] == "connected", "connected once the answer comes", s)
        check(s.get("active") in [x["name"] for x in s["servers"]], "the server in use", s)
        check(any(x.get("alive") for x in s["servers"]), "servers with health", s)
        check(all("delay_ms" in x for x in s["servers"] if x.get("alive")), "delays", s)
        check(s.get("connected_at"), "the connection's start", s)
        if self.st.netns:
            rc = self.st.etc("resolv.conf")
            check(rc and rc.startswith("# Orvane Stavel:")
                  and [l for l in rc.splitlines() if l.startswith("nameserver")] == ["nameserver 172.19.0.2"],
                  "the system's resolver asks the adapter's DNS address", rc)
            check(self.st.etc("resolv.conf.orvane-stavel") == self.host_resolv,
                  "the original resolv.conf is kept beside it")
        s = self.until(lambda s: s["up"] > 0 or s["down"] > 0, "traffic counters move", 15)
        print("  connect took %.2f s; active %s" % (time.time() - t, s["active"]))

    def settings(self):
        routing = {"rules": [{"kind": "domain", "values": ["example.org"], "action": "direct"}],
                   "ru": True, "default": "proxy"}
        code, body = self.call("PUT", "/v1/settings", json.dumps({"routing": routing, "auto_connect": False}))
        check(code == 204, "a valid routing is taken", body)
        s = self.status()
        got = s["routing"]
        check(got["ru"] and len(got["rules"]) == 1 and got["rules"][0]["action"] == "direct"
              and got["rules"][0]["values"][0].endswith("example.org") and s["state"] == "connected",
              "the routing applies", got)
        routing = got
        bad = {"routing": {"rules": [{"kind": "domain", "values": [], "action": "proxy"}]}}
        self.problem("PUT", "/v1/settings", json.dumps(bad), 400, "invalid_rule")
        s = self.status()
        check(s["routing"] == routing, "a refused routing changes nothing", s)

    def restart_resumes(self):
        # 20 long polls are open at the stop: the service waits for them to
        # end before the core object goes (a sanitizer build reports any use
        # after that).
        v = self.status()["version"]
        def poll():
            try:
                self.call("GET", "/v1/status?after=%d" % v, timeout=30)
            except RuntimeError:
                pass  # cut by the stop
        polls = [threading.Thread(target=poll) for _ in range(20)]
        for th in polls:
            th.start()
        time.sleep(0.5)
        rc = self.st.stop()
        for th in polls:
            th.join(30)
        check(rc == 0, "staveld ends with 0 on SIGTERM with 20 long polls open", rc)
        check("AddressSanitizer" not in self.st.read("staveld.log"), "no sanitizer report at stop")
        self.st.start()
        s = self.until(lambda s: s["state"] == "connected", "the connection resumes after a restart", 60)
        check(s["signed_in"] and s["routing"]["rules"], "session and settings survive", s)

    def refresh(self):
        before = self.status()["refreshed"]
        time.sleep(0.05)
        code, body = self.call("POST", "/v1/refresh")
        check(code == 204, "POST /v1/refresh answers 204", body)
        check(self.status()["refreshed"] != before, "the refresh time moves")
        # The backend out of reach: the problem is answered and recorded.
        self.sandbox("POST", "/_faults", {"path": "/api/v1/me", "hangup": True, "times": 1})
        self.problem("POST", "/v1/refresh", None, 502, "offline")
        check(self.status().get("error_code") == "offline", "the problem stays in the status")
        code, _ = self.call("POST", "/v1/refresh")
        check(code == 204 and "error_code" not in self.status(), "a later refresh clears it")

    def core_child(self):
        kids = subprocess.run(["pgrep", "-P", str(self.st.service.pid), "-f", "core"],
                              capture_output=True, text=True).stdout.split()
        check(len(kids) == 1, "one core child", kids)
        return int(kids[0])

    def descriptors(self):
        """A client's connection open while the core starts is held by the
        service alone: the child gets its pipes and nothing else, so the
        connection ends when the service lets it go."""
        c = socket.socket(socket.AF_UNIX)
        c.connect(self.st.sock)
        try:
            ino = os.fstat(c.fileno()).st_ino
            routing = {"rules": [{"kind": "domain", "values": ["fd.test"], "action": "direct"}],
                       "ru": False, "default": "proxy"}
            code, body = self.call("PUT", "/v1/settings", json.dumps({"routing": routing}))
            check(code == 204, "a routing change restarts the core", body)
            core = self.core_child()
            # The service's end lives in the network namespace of the side that
            # connected: this one.
            out = subprocess.run(["ss", "-xpn"], capture_output=True, text=True).stdout
            ends = [l for l in out.splitlines()
                    if self.st.sock in l and re.search(r"\s\*\s+%d(\s|$)" % ino, l)]
            check(len(ends) == 1, "the service's end of the connection", out[-3000:])
            holders = {int(p) for p in re.findall(r"pid=(\d+)", ends[0])}
            check(holders == {self.st.service.pid}, "held by the service only (core %d)" % core,
                  ends[0])
            served = re.search(r"\s(\d+)\s+\*\s+%d(\s|$)" % ino, ends[0]).group(1)
            links = [os.readlink("/proc/%d/fd/%s" % (core, f)) for f in os.listdir("/proc/%d/fd" % core)]
            check("socket:[%s]" % served not in links, "not among the core's descriptors", links)
        finally:
            c.close()

    def big_server_lists(self):
        """A 50,000-server list is refused with its problem and the servers
        held stay; a 500-server list connects, and the core's threads stay
        few while its observatory works through them."""
        def fault(n):
            servers = [{"remarks": "s%d" % i, "outbounds": [{
                "tag": "proxy", "protocol": "socks",
                "settings": {"servers": [{"address": self.st.ns_ip, "port": SOCKS_PORT}]}}]}
                for i in range(n)]
            path = os.path.join(self.st.tmp, "servers.json")
            with open(path, "w") as f:
                json.dump([{"method": "GET", "path": "/api/v1/me/devices/*", "status": 200,
                            "body": servers, "times": 1}], f)
            r = subprocess.run(self.st.inside(
                "curl", "-sS", "--max-time", "60", "-X", "POST", "--data-binary", "@" + path,
                "http://127.0.0.1:%d/_faults" % self.st.ports["port"]), capture_output=True, text=True)
            check(r.returncode == 0, "the sandbox takes the list", r.stderr)

        names = [x["name"] for x in self.status()["servers"]]
        fault(50000)
        p = self.problem("POST", "/v1/refresh", None, 502, "too_many_servers")
        check("50000" in p["message"] and "1000" in p["message"], "the problem says how many", p)
        s = self.status()
        check([x["name"] for x in s["servers"]] == names and s["state"] == "connected",
              "the servers held and the connection stay", s)

        fault(500)
        code, body = self.call("POST", "/v1/refresh", timeout=90)
        check(code == 204, "a 500-server list is taken", body)
        s = self.status()
        check(len(s["servers"]) == 500 and s["state"] == "connected", "connected with 500", s["state"])
        core = self.core_child()
        peak = {"core": 0, "service": 0}
        end = time.time() + 5
        while time.time() < end:
            for who, pid in (("core", core), ("service", self.st.service.pid)):
                with open("/proc/%d/status" % pid) as f:
                    n = int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))
                peak[who] = max(peak[who], n)
            time.sleep(0.05)
        print("  threads with 500 servers: %s" % peak)
        check(peak["core"] <= 48 and peak["service"] <= 96, "a bounded number of threads", peak)
        self.until(lambda s: sum(1 for x in s["servers"] if x.get("alive")) >= 250,
                   "the observatory reports on the servers", 60)

        code, body = self.call("POST", "/v1/refresh", timeout=90)
        check(code == 204, "back to the usual list", body)
        check([x["name"] for x in self.status()["servers"]] == names, "the usual servers")

    def disconnect(self):
        code, body = self.call("POST", "/v1/disconnect")
        check(code == 204, "POST /v1/disconnect answers 204", body)
        s = self.status()
        check(s["state"] == "disconnected" and "active" not in s, "disconnected", s)
        if self.st.netns:
            check(self.st.etc("resolv.conf") == self.host_resolv
                  and self.st.etc("resolv.conf.orvane-stavel") is None,
                  "the original resolv.conf is back", self.st.etc("resolv.conf"))
            check(host_resolv() == self.host_resolv, "the host's own resolv.conf never changed")

    def logout(self):
        code, _ = self.call("POST", "/v1/logout?forget=TRUE")
        check(code == 204, "POST /v1/logout?forget=TRUE answers 204", code)
        s = self.status()
        check(not s["signed_in"] and not s["servers"], "signed out", s)
        check(len(self.devices()) == 1, "forget=TRUE keeps the device")
        self.sign_in_paste()
        check(len(self.devices()) == 1, "the kept device is reused")
        code, _ = self.call("POST", "/v1/logout?forget=true")
        check(code == 204, "POST /v1/logout?forget=true answers 204", code)
        check(self.devices() == [], "forget=true deletes the device")

    def device_limit(self):
        self.sandbox("POST", "/_faults", {"method": "POST", "path": "/api/v1/me/devices", "status": 409,
                                          "body": {"code": "device_limit", "message": "limit"}})
        url = self.login_url()
        self.browser(url, follow=True)
        self.until(lambda s: s["signed_in"] and "login" not in s, "signed in again")
        self.problem("POST", "/v1/connect", None, 409, "device_limit")
        check(self.status()["state"] == "disconnected", "a refused connect stays disconnected")

    def second_service(self):
        other = os.path.join(self.st.tmp, "state2")
        p = self.st.start(env=self.st.env(state=other), log="second.log", wait=False)
        rc = reap(p, 30)
        if rc is None:
            p.kill()
            raise Failure("a second service on the same socket keeps running")
        log = self.st.read("second.log")
        check(rc == 1 and "local API: " in log and "exit" in log, "a second service is refused",
              "%s %s" % (rc, log))
        check(self.status()["signed_in"], "the first service goes on")

    def bad_input(self):
        before = self.status()

        def raw(data, read=True, timeout=10):
            s = socket.socket(socket.AF_UNIX)
            s.settimeout(timeout)
            s.connect(self.st.sock)
            try:
                s.sendall(data)
            except OSError:
                pass  # the service answered and closed before reading it all
            out = b""
            while read:
                try:
                    b = s.recv(65536)
                except OSError:
                    break
                if not b:
                    break
                out += b
            s.close()
            return out

        out = raw(b"GARBAGE\r\n\r\n")
        check(out.startswith(b"HTTP/1.1 400"), "malformed HTTP answers 400", out[:80])
        # Fields and trailers past Beast's own 64 KiB field store but within the
        # header's limit are served, and the service lives on.
        field = b"a" * 65534
        out = raw(b"GET /v1/status HTTP/1.1\r\nHost: x\r\nX-A: " + field + b"\r\n"
                  b"Connection: close\r\n\r\n")
        check(out.startswith(b"HTTP/1.1 200"), "a 65,534-byte field is served", out[:80])
        out = raw(b"PUT /v1/settings HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                  b"Connection: close\r\n\r\n2\r\n{}\r\n0\r\nX-T: " + field + b"\r\n\r\n")
        check(out.startswith(b"HTTP/1.1 204"), "a 65,534-byte trailer is served", out[:80])
        out = raw(b"GET /v1/status HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (2 << 20) + b"\r\n\r\n")
        check(out.startswith(b"HTTP/1.1 431"), "huge headers answer 431", out[:80])

        # A JSON body of 300 MB: refused after the first 32 MiB, never held.
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(30)
        s.connect(self.st.sock)
        size = 300 << 20
        s.sendall(b"PUT /v1/settings HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Content-Length: %d\r\n\r\n{\"selected\":\"" % size)
        chunk = b"x" * (1 << 20)
        sent = 0
        try:
            while sent < size:
                s.sendall(chunk)
                sent += len(chunk)
        except OSError:
            pass  # the service stopped reading and closed
        out = b""
        try:
            while True:
                b = s.recv(65536)
                if not b:
                    break
                out += b
        except OSError:
            pass
        s.close()
        check(b" 400 " in out.split(b"\r\n")[0] and b"request body too large" in out,
              "a huge body answers invalid_json", out[:200])

        # Half a request that stalls: others are answered, and the header
        # time-out closes it.
        stall = socket.socket(socket.AF_UNIX)
        stall.connect(self.st.sock)
        stall.sendall(b"GET /v1/status HTTP/1.1\r\nHo")
        t = time.time()
        self.status()
        check(time.time() - t < 5, "a stalled client does not hold the others up")
        stall.settimeout(20)
        try:
            rest = stall.recv(100)
        except socket.timeout:
            rest = None
        stall.close()
        check(rest is not None and time.time() - t < 15, "the stalled connection is closed", rest)

        # 200 clients at once.
        results = []
        lock = threading.Lock()

        def one():
            r = curl(self.st.sock, "GET", "/v1/status", timeout=30)
            with lock:
                results.append(r)

        ths = [threading.Thread(target=one) for _ in range(200)]
        for th in ths:
            th.start()
        for th in ths:
            th.join(60)
        check(len(results) == 200 and all(c == 200 for c, _ in results), "200 clients are answered",
              [c for c, _ in results if c != 200][:5])
        after = self.status()
        names = lambda s: [x["name"] for x in s["servers"]]  # noqa: E731
        check(names(after) == names(before), "no servers lost", after)
        for k in ("signed_in", "email", "state", "routing", "device", "auto_connect"):
            check(after.get(k) == before.get(k), "no state lost (%s)" % k,
                  "%s != %s" % (before.get(k), after.get(k)))

    def access(self):
        """The socket lets in root and users with a login session (or, with no
        logind, the regular accounts); a system account is closed on."""
        def as_uid(uid):
            r = subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid,
                                "--clear-groups", "curl", "-sS", "--max-time", "10",
                                "--unix-socket", self.st.sock, "-o", "/dev/null", "-w",
                                "%{http_code}", "http://staveld/v1/status"],
                               capture_output=True, text=True)
            return r.returncode, r.stdout
        # The test folder is the service's parent folder; others may pass it
        # for this step only.
        mode = os.stat(self.st.tmp).st_mode & 0o777
        os.chmod(self.st.tmp, 0o755)
        try:
            code, out = as_uid(65534)
            # curl sees an empty reply or a reset, depending on when the close
            # comes; the service's log tells why.
            check(code != 0 and out == "000", "a system account is closed on",
                  "curl %d %s" % (code, out))
            check("connection refused\" uid=65534" in self.st.read("staveld.log"),
                  "the refusal is logged with the uid")
            users = "/run/systemd/users"
            regular = None
            if not os.path.isdir(users):
                regular = 1000
            else:
                sessions = [int(n) for n in os.listdir(users) if n.isdigit() and n != "0"]
                regular = sessions[0] if sessions else None
            if regular is None:
                print("     (no login session on this machine: the served account is not tried)")
            else:
                code, out = as_uid(regular)
                check(code == 0 and out == "200", "uid %d is served" % regular,
                      "curl %d %s" % (code, out))
        finally:
            os.chmod(self.st.tmp, mode)

    def connect_close(self):
        """A connect asked with Connection: close (and over HTTP/1.0) gets its
        answer and its connection closed at once, although the core child
        it starts outlives the request."""
        for what, req in (("Connection: close",
                           b"POST /v1/connect HTTP/1.1\r\nHost: s\r\nConnection: close\r\n\r\n"),
                          ("HTTP/1.0", b"POST /v1/connect HTTP/1.0\r\nHost: s\r\n\r\n")):
            s = socket.socket(socket.AF_UNIX)
            s.settimeout(60)
            s.connect(self.st.sock)
            s.sendall(req)
            got, ended = b"", False
            try:
                while True:
                    b = s.recv(65536)
                    if not b:
                        ended = True
                        break
                    got += b
                    if b"\r\n\r\n" in got:
                        s.settimeout(10)  # the answer is in: the end must follow at once
            except socket.timeout:
                pass
            finally:
                s.close()
            check(got.split(b" ")[1:2] == [b"204"], "a %s connect answers 204" % what, got)
            check(ended, "a %s connect's connection ends after its answer" % what, got)
            check(self.status()["state"] == "connected", "connected after a %s connect" % what)
            code, body = self.call("POST", "/v1/disconnect")
            check(code == 204, "disconnect after a %s connect" % what, body)

    def stalled_log(self):
        """A reader of the standard error that stalls holds up no request:
        the service runs with -debug into a pipe nobody reads, made as small
        as a pipe gets, and settings changes go on being answered."""
        check(self.st.stop() == 0, "the console service stops")
        r, w = os.pipe()
        try:
            fcntl.fcntl(w, 1031, 4096)  # F_SETPIPE_SZ
        except OSError:
            pass
        try:
            p = self.st.start(["-debug"], env=self.st.env(), log="stalled.log", wait=False, stderr=w)
            os.close(w)
            w = None
            self.st.wait_ready(p, "stalled.log")
            t = time.time()
            for i in range(300):
                code, body = self.call("PUT", "/v1/settings", json.dumps({"auto_connect": i % 2 == 1}),
                                       timeout=10)
                check(code == 204, "settings change %d answered with the log's reader stalled" % i, body)
            print("  300 settings changes with a stalled log in %.2f s" % (time.time() - t))
            os.kill(p.pid, signal.SIGTERM)
            data = b""
            end = time.time() + 30
            while time.time() < end:
                b = os.read(r, 65536)
                if not b:
                    break
                data += b
            rc = reap(p, 20)
            check(rc == 0, "the service ends with 0 after the stall", rc)
            check(b"settings change requested" in data and b"msg=started" in data,
                  "the lines reach the reader once it reads", data[-2000:])
        finally:
            if w is not None:
                os.close(w)
            os.close(r)
        self.st.start()

    def bad_state_files(self):
        """An unusable state file never keeps the service down: it is moved
        aside and the service starts signed out; a good file comes back."""
        check(self.st.stop() == 0, "the console service stops")
        path = os.path.join(self.st.state, "state.json")
        with open(path, "rb") as f:
            good = f.read()
        cases = [("truncated", good[:len(good) // 2]), ("empty", b""), ("garbage", os.urandom(512)),
                 ("wrong type", b"[1, 2, 3]"), ("deep", b"[" * 100000 + b"]" * 100000),
                 ("huge", good + b" " * (16 * 1024 * 1024)), ("folder", None)]
        for n, (what, data) in enumerate(cases):
            log = "bad-state-%d.log" % n
            for old in glob.glob(path + ".bad-*"):
                subprocess.run(["rm", "-rf", old], check=True)
            if data is None:
                os.remove(path)
                os.makedirs(os.path.join(path, "inside"))
            else:
                with open(path, "wb") as f:
                    f.write(data)
            self.st.start(log=log)
            s = self.status()
            check(not s["signed_in"] and s["state"] == "disconnected",
                  "a %s state file: the service runs signed out" % what, s)
            aside = glob.glob(path + ".bad-*")
            check(len(aside) == 1 and (os.path.isdir(aside[0]) if data is None
                                       else open(aside[0], "rb").read() == data),
                  "the %s file is kept aside" % what, aside)
            check("state file unusable, moved aside" in self.st.read(log),
                  "the reason is logged", self.st.read(log)[-2000:])
            check(self.st.stop() == 0, "the service stops")
        for old in glob.glob(path + ".bad-*"):
            subprocess.run(["rm", "-rf", old], check=True)
        with open(path, "wb") as f:
            f.write(good)
        self.st.start()
        check(self.status()["signed_in"], "the good file signs in again")

    def service_mode(self):
        rc = self.st.stop()
        check(rc == 0, "the console service stops", rc)
        log = os.path.join(self.st.state, "staveld.log")
        with open(log, "wb") as f:
            f.write(b"x" * (LIMIT_BYTES + 1))
        ns = os.path.join(self.st.tmp, "notify.sock")
        n = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        n.bind(ns)
        n.settimeout(30)
        env = self.st.env()
        env["NOTIFY_SOCKET"] = ns
        # As systemd starts it: the standard error goes to the journal.
        env["JOURNAL_STREAM"] = "8:12345"
        p = self.st.start(env=env, log="service.log", wait=False)
        try:
            msg = n.recv(256)
            check(msg == b"READY=1", "the service reports readiness", msg)
            self.st.wait_ready(p, "service.log")
            check(os.path.getsize(log + ".1") == LIMIT_BYTES + 1, "the long log moved to .1")
            check(self.status()["signed_in"], "the service mode serves the same state")
            # A stop while a connect hangs on the backend cancels the connect:
            # the service ends within the local API's 2 s grace, not at the
            # 10 s last resort, and with every destructor run (the sanitizer
            # build's leak check passes).
            self.sandbox("POST", "/_faults", {"path": "/api/v1/me", "delay_ms": 40000, "times": 1})
            def connect():
                try:
                    self.call("POST", "/v1/connect", timeout=60)
                except RuntimeError:
                    pass  # the service ends before it answers

            th = threading.Thread(target=connect)
            th.daemon = True
            th.start()
            self.until(lambda s: s["state"] == "connecting", "the connect is under way", 10)
            t = time.time()
            p.send_signal(15)
            msg = n.recv(256)
            check(msg == b"STOPPING=1", "the service reports stopping", msg)
            rc = reap(p, 20)
            took = time.time() - t
            check(rc == 0 and took < 5, "the service ends with 0 within the grace",
                  "%s after %.1f s:\n%s" % (rc, took, self.st.read("service.log")[-4000:]))
            with open(log, errors="replace") as f:
                text = f.read()
            check("msg=started" in text and "stavel_core=" in text, "the service logs to staveld.log", text)
            journal = self.st.read("service.log")
            check("msg=started" in journal and "stavel_core=" in journal,
                  "under systemd the lines also reach the standard error (the journal)", journal[-2000:])
            check(os.stat(log).st_mode & 0o777 == 0o600, "the log file is private")
        finally:
            if reap(p, 0) is None:
                p.kill()
                reap(p, 10)
            n.close()


def words(staveld):
    r = subprocess.run([staveld, "bogus"], capture_output=True, text=True)
    check(r.returncode == 2 and r.stdout == "" and "staveld install" in r.stderr
          and r.stderr.startswith("staveld %s — служба Orvane Stavel\n\n" % VERSION), "staveld bogus", r)
    r = subprocess.run([staveld, "-debug", "version", "more"], capture_output=True, text=True)
    check(r.returncode == 0 and r.stdout.startswith("staveld %s, " % VERSION) and r.stdout.count("\n") == 1,
          "staveld -debug version", r)
    r = subprocess.run([staveld, "-nope"], capture_output=True, text=True)
    check(r.returncode == 2 and "-nope" in r.stderr, "an unknown option", r)
    # A usage asked for answers on standard output, as --version does.
    for ask in ("-h", "--help"):
        r = subprocess.run([staveld, ask], capture_output=True, text=True)
        check(r.returncode == 0 and "staveld version" in r.stdout and r.stderr == "",
              "staveld " + ask, r)
    r = subprocess.run([staveld, "--version"], capture_output=True, text=True)
    check(r.returncode == 0 and r.stdout.startswith("staveld %s, " % VERSION) and r.stderr == "",
          "staveld --version", r)


VERSION = None  # set from the command line: the version the build wrote into the programs


def main():
    args = arguments("staveld", "version")
    global VERSION
    VERSION = args.version
    skip = skipped("the end-to-end suite", "its own network namespace", ("ip", "curl"))
    if skip:
        return skip

    words(args.staveld)
    print("ok   words")
    with Stage(args.staveld) as st:
        st.start()
        suite = Suite(st)
        return run_steps(st, [(name, getattr(suite, name)) for name in (
            "fresh", "after_edges", "problems_signed_out", "long_poll", "sign_in_browser", "connect",
            "settings", "restart_resumes", "refresh", "descriptors", "big_server_lists",
            "second_service", "bad_input", "access",
            "disconnect", "connect_close", "stalled_log", "bad_state_files", "logout", "device_limit",
            "service_mode")], "staveld.log")


if __name__ == "__main__":
    sys.exit(main())
