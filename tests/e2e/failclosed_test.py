#!/usr/bin/env python3
"""While connected nothing the rules send through the tunnel leaves by another
way, also while the proxy core restarts, is dead, or the service itself is
dead: staveld in the client namespace of a NetStage (see netstage.py) with
tcpdump on the client's physical interface as the leak detector, a probe every
20 ms to the remote site through the tunnel and a lookup every 20 ms through
the system's resolver. Needs root and tcpdump; exits 77 (skipped) otherwise.

    python3 tests/e2e/failclosed_test.py --staveld build/dev/cmd/staveld/staveld"""

import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import arguments, check, reap, run, run_steps, skipped  # noqa: E402
from netstage import REMOTE  # noqa: E402
from tunnel_test import Tunnel, TunnelStage  # noqa: E402

REMOTE6 = "2001:db8:100::10"

# Connects to REMOTE:80 every 20 ms with a short limit and writes one line per
# try: its number and what came of it. The path names the try, so that the
# remote side's log tells where each answered request came from.
PROBE = r'''
import socket, sys, time
out = open(sys.argv[1], "a", buffering=1)
i = 0
while True:
    i += 1
    t = time.time()
    try:
        s = socket.create_connection((sys.argv[2], 80), timeout=0.5)
        s.sendall(b"GET /probe-%d HTTP/1.0\r\nHost: r\r\n\r\n" % i)
        d = s.recv(64)
        s.close()
        what = "ok" if d.startswith(b"HTTP/1.") else "short"
    except OSError as e:
        what = "fail:%s" % (e.errno or type(e).__name__)
    out.write("%d %s %.3f\n" % (i, what, time.time() - t))
    time.sleep(0.02)
'''

# A lookup of a name every 20 ms through the system's resolver, as the
# service left it.
LOOKUP = r'''
import socket, time
while True:
    try:
        socket.getaddrinfo("example.test", 80, socket.AF_INET)
    except OSError:
        pass
    time.sleep(0.02)
'''


class Leaks(Tunnel):
    def __init__(self, st):
        super().__init__(st)
        self.n3 = st.stage3
        self.pcap = os.path.join(self.n3.tmp, "phys.pcap")
        self.probes = os.path.join(self.n3.tmp, "probes.log")
        self.dump = self.probe = self.lookup = None

    # -- helpers ------------------------------------------------------------------
    def core_pid(self):
        kids = subprocess.run(["pgrep", "-P", str(self.st.service.pid), "-f", "core"],
                              capture_output=True, text=True).stdout.split()
        return int(kids[0]) if len(kids) == 1 else None

    def captured(self):
        """The packets the leak detector saw so far, one line each."""
        r = subprocess.run(["tcpdump", "-n", "-r", self.pcap], capture_output=True, text=True)
        return [l for l in r.stdout.splitlines() if l.strip()]

    def direct(self):
        """Probe requests the remote side answered from the client's own
        address: each is a request that went around the tunnel."""
        src = " from %s\n" % self.n3.cli_ip
        return [l for l in self.remote_log().splitlines(True)
                if l.startswith("GET /probe-") and l.endswith(src)]

    def probe_results(self):
        try:
            with open(self.probes) as f:
                return [l.split() for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def until_probe_ok(self, what, limit=20):
        """Waits for a probe that came through after now."""
        n = len(self.probe_results())
        end = time.time() + limit
        while True:
            got = self.probe_results()[n:]
            if any(r[1] == "ok" for r in got):
                return
            check(time.time() < end, what, got[-5:])
            time.sleep(0.1)

    def no_leak(self, what):
        check(self.direct() == [], "%s: no request answered directly" % what, self.direct()[:5])
        check(self.captured() == [], "%s: nothing to the remote site or DNS on the physical "
              "interface" % what, self.captured()[:10])

    def put(self, body):
        t = time.time()
        code, text = self.call("PUT", "/v1/settings", json.dumps(body))
        check(code == 204, "the settings are taken", text)
        self.until(lambda s: s["state"] == "connected", "connected again")
        return time.time() - t

    # -- cases ------------------------------------------------------------------
    def ipv6_direct_before(self):
        """The remote site's IPv6 address is reachable directly before any
        connection, so that its refusal later means something."""
        self.n3.with_ipv6()
        rc, code, _, err = self.curl("http://[%s]:8080/" % REMOTE6, "-6", limit=5)
        check(rc == 0 and code == "200", "IPv6 goes direct while disconnected", err)

    def watch(self):
        """The leak detector and the probes, from here to the end."""
        self.dump = self.n3.spawn(self.n3.cli, [
            "tcpdump", "-i", self.n3.cli_if, "-n", "-U", "-w", self.pcap,
            "host %s or host %s or port 53" % (REMOTE, REMOTE6)], "tcpdump.log")
        end = time.time() + 10
        while "listening on" not in self.n3.read("tcpdump.log"):
            check(time.time() < end and reap(self.dump, 0) is None, "tcpdump starts",
                  self.n3.read("tcpdump.log"))
            time.sleep(0.05)
        self.probe = self.n3.spawn(self.n3.cli, ["python3", "-c", PROBE, self.probes, REMOTE],
                                   "probe.err")
        self.lookup = self.n3.popen(["nsenter", "-t", str(self.st.service.pid), "-m", "-n",
                                     "python3", "-c", LOOKUP], "lookup.err")
        self.until_probe_ok("the probes come through the tunnel")
        self.no_leak("connected")

    def routing_changes(self):
        for i in range(3):
            before = self.core_pid()
            self.put({"routing": {"rules": [{"kind": "domain", "values": ["r%d.test" % i],
                                             "action": "direct"}], "ru": False, "default": "proxy"}})
            check(self.core_pid() not in (None, before), "the core restarted")
            self.until_probe_ok("probes come through after the routing change")
        self.no_leak("routing changes")

    def server_changes(self):
        for name in ("🇳🇱 Амстердам", "🇩🇪 Франкфурт", ""):
            self.put({"selected": name})
            self.until_probe_ok("probes come through after choosing %r" % name)
        self.no_leak("server changes")

    def back_to_automatic(self):
        """From a dead server back to automatic: traffic works within a second,
        and every server keeps its health meanwhile."""
        dead = {"remarks": "Мёртвый", "outbounds": [{"tag": "proxy", "protocol": "socks", "settings": {
            "servers": [{"address": self.n3.gw_ip, "port": 1}]}}]}
        # The usual answer with a dead server in front, once.
        usual = self.backend_servers()
        self.sandbox("POST", "/_faults", {"method": "GET", "path": "/api/v1/me/devices/*",
                                          "status": 200, "body": [dead] + usual, "times": 1})
        code, body = self.call("POST", "/v1/refresh", timeout=60)
        check(code == 204, "a refresh brings the dead server", body)
        self.put({"selected": "Мёртвый"})
        self.until(lambda s: s["servers"][0].get("alive") is False
                   and all(x.get("alive") for x in s["servers"][1:]),
                   "the observatory finds the dead server dead and the others alive", 20)
        # Under -debug the core child's flow failures reach the service's log.
        end = time.time() + 10
        while "tun: dial failed" not in self.st.read("staveld.log"):
            check(time.time() < end, "the core's failed flows are in the service's log")
            time.sleep(0.1)
        n = len(self.probe_results())
        t = time.time()
        self.put({"selected": ""})
        s = self.status()
        check(all("alive" in x for x in s["servers"]), "every server keeps its health", s["servers"])
        check(s.get("active") != "Мёртвый", "the dead server is not the one in use", s.get("active"))
        while True:
            got = self.probe_results()[n:]
            if any(r[1] == "ok" for r in got):
                break
            check(time.time() - t < 5, "traffic works again", got[-5:])
            time.sleep(0.02)
        took = time.time() - t
        print("  traffic again %.2f s after going back to automatic" % took)
        check(took < 1, "traffic works within a second of going back to automatic", "%.2f s" % took)
        self.no_leak("back to automatic")

    def backend_servers(self):
        """What the sandbox answers for this device's servers."""
        dev = self.sandbox("GET", "/_state")["devices"][0]["id"]
        token = self.sandbox("POST", "/_token")["access_token"]
        r = subprocess.run(self.st.inside(
            "curl", "-sS", "--max-time", "10", "-H", "Authorization: Bearer " + token,
            "http://127.0.0.1:%d/api/v1/me/devices/%s/config?format=core-json" % (self.st.ports["port"], dev)),
            capture_output=True, text=True)
        return json.loads(r.stdout)

    def core_killed(self):
        for _ in range(3):
            pid = self.core_pid()
            check(pid, "one core child")
            os.kill(pid, signal.SIGKILL)
            end = time.time() + 30
            while self.core_pid() in (None, pid):
                check(time.time() < end, "a new core")
                time.sleep(0.05)
            check(self.status()["state"] == "connected", "the status stays connected")
            self.until_probe_ok("probes come through after the core was killed")
        self.no_leak("core killed")

    def no_ipv6_on_new_interfaces(self):
        self.n3.ns(self.n3.cli, "sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1")
        try:
            took = self.put({"routing": {"rules": [], "ru": False, "default": "proxy"}})
            print("  a restart onto an adapter without IPv6 took %.2f s" % took)
            self.until_probe_ok("probes come through an adapter without IPv6")
            rc, _, took, err = self.curl("http://[%s]:8080/" % REMOTE6, "-6", limit=5)
            check(rc != 0 and took < 2, "IPv6 to the remote site is refused at once",
                  "%s %.1f s %s" % (rc, took, err))
            self.no_leak("adapter without IPv6")
        finally:
            self.n3.ns(self.n3.cli, "sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=0")

    def service_killed(self):
        """A crashed service leaves the stand-ins: no traffic until it is back,
        and its next start takes them away before it resumes."""
        os.kill(self.lookup.pid, signal.SIGKILL)  # it lives in the service's namespaces
        os.kill(self.st.service.pid, signal.SIGKILL)
        reap(self.st.service, 10)
        time.sleep(1)
        n = len(self.probe_results())
        time.sleep(1)
        got = self.probe_results()[n:]
        check(got and all(r[1] != "ok" for r in got), "no probe comes through a dead service", got)
        self.no_leak("service killed")
        self.st.start(["-debug"])
        self.until(lambda s: s["state"] == "connected", "the next start resumes", 60)
        self.until_probe_ok("probes come through after the service is back")
        self.no_leak("service back")

    def detector_sees_direct(self):
        """After the disconnect the same probes go straight out: the detector
        sees them, so its silence before meant no leak."""
        self.disconnect()
        end = time.time() + 10
        while not self.direct() or not self.captured():
            check(time.time() < end, "direct probes after the disconnect show up")
            time.sleep(0.1)
        rules = run("ip", "-n", self.n3.cli, "rule", "show").stdout
        check("20310" not in rules and "20311" not in rules, "no stand-in rule is left", rules)
        total = self.probe_results()
        print("  %d probes, %d came through" % (len(total), sum(r[1] == "ok" for r in total)))

    def stop_watching(self):
        for p in (self.probe, self.dump):
            if p and reap(p, 0) is None:
                os.kill(p.pid, signal.SIGTERM)
                reap(p, 5)


def main():
    args = arguments("staveld")
    skip = skipped("the fail-closed suite", "network namespaces",
                   ("ip", "curl", "pgrep", "tcpdump", "nsenter"),
                   " (scripts/install-deps installs it)")
    if skip:
        return skip
    with TunnelStage(args.staveld) as st:
        st.start(["-debug"])
        suite = Leaks(st)
        try:
            return run_steps(st, [(name, getattr(suite, name)) for name in (
                "ipv6_direct_before", "sign_in_browser", "connect", "watch", "routing_changes",
                "server_changes", "back_to_automatic", "core_killed", "no_ipv6_on_new_interfaces", "service_killed",
                "detector_sees_direct")], "staveld.log")
        finally:
            suite.stop_watching()


if __name__ == "__main__":
    sys.exit(main())
