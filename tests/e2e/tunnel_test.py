#!/usr/bin/env python3
"""The connection service carries a program's traffic: staveld in a client
namespace connects through the granted SOCKS5 server in a gateway namespace
(see netstage.py), and programs in the client namespace reach the remote
side through the adapter as the user's rules say. Needs root; exits 77
(skipped) otherwise.

    python3 tests/e2e/tunnel_test.py --staveld build/dev/cmd/staveld/staveld"""

import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Stage, arguments, check, run_steps, skipped  # noqa: E402
from netstage import REMOTE, NetStage  # noqa: E402
from service_test import Suite  # noqa: E402


class TunnelStage(Stage):
    """The service's stage in the client namespace of a NetStage: the
    granted servers are the gateway's Dante and tinyproxy, and the probes go
    to the remote side's HTTP server."""

    def __init__(self, staveld):
        self.stage3 = NetStage()
        super().__init__(staveld)

    def _namespace(self):
        self.stage3.__enter__()
        self.ns = self.stage3.cli
        self.ns_ip = self.stage3.gw_ip

    def _proxies(self):
        pass  # the gateway runs them

    def env(self, state=None, sock=None):
        e = super().env(state, sock)
        e["ORVANE_STAVEL_PROBE_URL"] = "http://%s/generate_204" % REMOTE
        # The DoH stand-in's certificate is the only one the core trusts.
        e["SSL_CERT_FILE"] = self.stage3.cert
        return e

    def close(self):
        super().close()
        self.stage3.close()


class Tunnel(Suite):
    def curl(self, url, *extra, limit=20):
        t = time.time()
        r = subprocess.run(self.st.inside("curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                                          "--max-time", str(limit), *extra, url),
                           capture_output=True, text=True)
        return r.returncode, r.stdout.strip(), time.time() - t, r.stderr.strip()

    def remote_log(self):
        return self.st.stage3.read("remote.log")

    def seen(self, path, source):
        return ("GET %s from %s\n" % (path, source)) in self.remote_log()

    def set_routing(self, rules, default="proxy"):
        routing = {"rules": rules, "ru": False, "default": default}
        code, body = self.call("PUT", "/v1/settings", json.dumps({"routing": routing}))
        check(code == 204, "the routing is taken", body)
        self.until(lambda s: s["state"] == "connected", "connected with the new routing")

    # -- cases ------------------------------------------------------------------
    def through_tunnel(self):
        rc, code, _, err = self.curl("http://%s/first" % REMOTE)
        check(rc == 0 and code == "200", "curl through the tunnel", "%s %s %s" % (rc, code, err))
        check(self.seen("/first", "198.51.100.1"), "the remote side sees the proxy",
              self.remote_log()[-500:])
        check(REMOTE in self.st.stage3.read("danted.log"), "the SOCKS server logs the connection")

    def dns(self):
        probe = ("import socket,struct,sys\n"
                 "q=struct.pack('>HHHHHH',0x4242,0x0100,1,0,0,0)+b'\\x07example\\x04test\\x00'"
                 "+struct.pack('>HH',int(sys.argv[1]),1)\n"
                 "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\ns.settimeout(5)\n"
                 "s.sendto(q,('172.19.0.2',53))\nd=s.recv(4096)\n"
                 "print(d[3]&15,struct.unpack('>H',d[6:8])[0])\n")
        r = subprocess.run(self.st.inside("python3", "-c", probe, "1"), capture_output=True, text=True)
        check(r.stdout.strip() == "0 1", "a name resolves through 172.19.0.2 via the DoH server",
              r.stdout + r.stderr)
        r = subprocess.run(self.st.inside("python3", "-c", probe, "28"), capture_output=True, text=True)
        check(r.stdout.strip() == "0 0", "AAAA is empty", r.stdout + r.stderr)
        # A program that uses the system's resolver, as the service left it.
        r = subprocess.run(["nsenter", "-t", str(self.st.service.pid), "-m", "-n", "curl", "-sS",
                            "--max-time", "10", "http://example.test/by-name"],
                           capture_output=True, text=True)
        check(r.returncode == 0 and r.stdout == "ok", "curl by name through the tunnel's DNS",
              r.stderr)

    def rules(self):
        self.set_routing([
            {"kind": "domain", "values": ["direct.test"], "action": "direct"},
            {"kind": "ip", "values": ["198.51.100.66"], "action": "block"},
        ])
        rc, code, _, err = self.curl("http://%s/sniffed" % REMOTE, "-H", "Host: www.direct.test")
        check(rc == 0 and code == "200" and self.seen("/sniffed", self.st.stage3.cli_ip),
              "a domain rule with action direct goes straight out", err + self.remote_log()[-300:])
        rc, _, took, err = self.curl("http://198.51.100.66/")
        check(rc != 0 and took < 3, "a block rule fails at once", "%s %.1f s" % (rc, took))
        self.set_routing([{"kind": "process", "values": ["curl"], "action": "direct"}])
        rc, code, _, err = self.curl("http://%s/by-curl" % REMOTE)
        check(rc == 0 and self.seen("/by-curl", self.st.stage3.cli_ip),
              "a program rule matches curl by name", err + self.remote_log()[-300:])
        self.set_routing([])

    def udp(self):
        probe = ("import socket,sys\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                 "s.settimeout(2)\ns.sendto(b'ping',(%r,int(sys.argv[1])))\n"
                 "try:\n print(s.recv(100).decode())\nexcept OSError:\n print('none')\n" % REMOTE)
        r = subprocess.run(self.st.inside("python3", "-c", probe, "7"), capture_output=True, text=True)
        check(r.stdout.strip() == "ping", "UDP echo through SOCKS", r.stdout + r.stderr)
        r = subprocess.run(self.st.inside("python3", "-c", probe, "443"), capture_output=True,
                           text=True)
        check(r.stdout.strip() == "none", "UDP to port 443 is dropped", r.stdout)
        rc, _, took, _ = self.curl("http://[2001:db8::1]/", "-6")
        check(rc != 0 and took < 3, "an IPv6 destination is refused at once", "%s %.1f" % (rc, took))

    def counters(self):
        s0 = self.status()
        n = 4 * 1024 * 1024
        rc, code, _, err = self.curl("http://%s/big?n=%d" % (REMOTE, n))
        check(rc == 0 and code == "200", "a download through the tunnel", err)
        self.until(lambda s: s["down"] - s0["down"] >= n and s["up"] > s0["up"],
                   "up and down grow by the download", 10)

    def core_killed(self):
        pid = self.st.service.pid
        kids = subprocess.run(["pgrep", "-P", str(pid), "-f", "core"], capture_output=True,
                              text=True).stdout.split()
        check(len(kids) == 1, "one core child", kids)
        dl = subprocess.Popen(self.st.inside("curl", "-sS", "-o", "/dev/null", "--limit-rate", "2M",
                                             "--max-time", "30",
                                             "http://%s/big?n=%d" % (REMOTE, 50 * 1024 * 1024)),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(1)
        os.kill(int(kids[0]), signal.SIGKILL)
        dl.wait(40)
        check(dl.returncode != 0, "the download through the killed core fails")
        self.until(lambda s: s["state"] == "connected", "the service reconnects", 30)
        end = time.time() + 20
        while True:
            rc, code, _, err = self.curl("http://%s/big?n=%d" % (REMOTE, 1024 * 1024))
            if rc == 0 and code == "200":
                break
            check(time.time() < end, "a new download works after the reconnect", err)
            time.sleep(0.5)

    def after_disconnect(self):
        self.disconnect()
        rc, code, _, err = self.curl("http://%s/after" % REMOTE)
        check(rc == 0 and code == "200" and self.seen("/after", self.st.stage3.cli_ip),
              "after the disconnect curl goes direct", err + self.remote_log()[-300:])


def main():
    args = arguments("staveld")
    skip = skipped("the tunnel suite", "network namespaces", ("ip", "curl", "pgrep"))
    if skip:
        return skip
    with TunnelStage(args.staveld) as st:
        st.start()
        suite = Tunnel(st)
        return run_steps(st, [(name, getattr(suite, name)) for name in (
            "sign_in_browser", "connect", "through_tunnel", "dns", "rules", "udp", "counters",
            "core_killed", "after_disconnect")], "staveld.log")


if __name__ == "__main__":
    sys.exit(main())
