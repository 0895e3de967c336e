#!/usr/bin/env python3
"""The proxy core's packet path end to end: `staveld core` with a TUN inbound
in a client namespace, the granted SOCKS5 and HTTP servers in a gateway
namespace, and the servers the programs reach in a remote namespace (see
netstage.py). Programs in the client namespace (curl, python sockets) use
the adapter as they would on a user's machine. Needs root; exits 77
(skipped) otherwise.

    python3 tests/e2e/dataplane_test.py --staveld build/dev/cmd/staveld/staveld"""

import hashlib
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import arguments, check, run_steps, skipped  # noqa: E402
from netstage import REMOTE, REMOTE_BY_PROGRAM, REMOTE_DIRECT, REMOTE_VIA_HTTP, Core, NetStage, core_config  # noqa: E402


def linux_name(name):
    return "ov" + hashlib.md5(name.encode()).hexdigest()[:8]


UDP_PROBE = r'''
import socket, sys
fam = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
s = socket.socket(fam, socket.SOCK_DGRAM)
s.settimeout(float(sys.argv[3]))
s.connect((sys.argv[1], int(sys.argv[2])))
try:
    s.send(b"ping-%s" % sys.argv[2].encode())
    d = s.recv(65535)
    print("reply", d.decode())
except socket.timeout:
    print("timeout")
except OSError as e:
    print("error", e.errno)
'''

# A request, the sending side shut, then the whole answer and the server's
# end: the time from the shutdown to the end, or the failure.
HALF_CLOSE_PROBE = r'''
import socket, sys, time
s = socket.create_connection((sys.argv[1], 9), timeout=10)
s.sendall(b"request " + sys.argv[2].encode())
t = time.time()
s.shutdown(socket.SHUT_WR)
got = b""
try:
    while True:
        d = s.recv(65536)
        if not d:
            break
        got += d
except OSError as e:
    print("error", e)
    sys.exit(0)
print("%d %.3f %s" % (len(got), time.time() - t, got[:19].decode(errors="replace")))
'''

# Opens N connections to host:7 and keeps them; once the parent says so on
# stdin, every one must echo a byte; then "echoed K".
IDLE_FLOWS = r'''
import socket, sys
n = int(sys.argv[2])
conns = []
for i in range(n):
    s = socket.create_connection((sys.argv[1], 7), timeout=3)
    conns.append(s)
print("open", len(conns), flush=True)
sys.stdin.readline()
ok, bad = 0, []
for i, s in enumerate(conns):
    try:
        s.sendall(b"e")
        got = s.recv(1)
        if got == b"e":
            ok += 1
            continue
        bad.append("%d:%r" % (i, got))
    except OSError as e:
        bad.append("%d:%s" % (i, e))
print("echoed", ok, *bad[:10], flush=True)
# Reset, so that no socket of the program lingers for the next steps.
import struct
for s in conns:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
'''

DNS_PROBE = r'''
import socket, struct, sys, time
q = struct.pack(">HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0)
for label in sys.argv[1].split("."):
    q += bytes([len(label)]) + label.encode()
q += b"\x00" + struct.pack(">HH", int(sys.argv[2]), 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
t = time.time()
s.sendto(q, ("172.19.0.2", 53))
d, _ = s.recvfrom(4096)
print("id=%04x rcode=%d answers=%d ms=%d" % (struct.unpack(">H", d[:2])[0], d[3] & 15,
      struct.unpack(">H", d[6:8])[0], (time.time() - t) * 1000))
'''


class Suite:
    def __init__(self, st, staveld):
        self.st = st
        self.staveld = staveld
        self.name = "Orvane Stavel e2e %d" % os.getpid()
        self.dev = linux_name(self.name)
        self.rules = [
            {"type": "field", "domain": ["domain:direct.test"], "outboundTag": "direct"},
            {"type": "field", "process": ["curl"], "ip": [REMOTE_BY_PROGRAM + "/32"],
             "outboundTag": "direct"},
            {"type": "field", "ip": [REMOTE_DIRECT + "/32"], "outboundTag": "direct"},
            {"type": "field", "ip": ["198.51.100.66/32"], "outboundTag": "block"},
            {"type": "field", "ip": [REMOTE_VIA_HTTP + "/32"], "outboundTag": "p1"},
            {"type": "field", "network": "udp", "port": "443", "outboundTag": "block"},
            {"type": "field", "network": "tcp,udp", "outboundTag": "p0"},
        ]
        self.core = None

    def start(self):
        self.core = Core(self.st, self.staveld, core_config(self.st, self.name, self.rules),
                         self.dev)

    def curl(self, url, *extra, limit=20):
        t = time.time()
        r = self.st.ns(self.st.cli, "curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                       "--max-time", str(limit), *extra, url, check=False)
        return r.returncode, r.stdout.strip(), time.time() - t, r.stderr.strip()

    def remote_log(self):
        return self.st.read("remote.log")

    def udp(self, host, port, wait=2.0):
        r = self.st.ns(self.st.cli, "python3", "-c", UDP_PROBE, host, str(port), str(wait),
                       check=False)
        return r.stdout.strip()

    # -- cases ------------------------------------------------------------------
    def through_socks(self):
        before = self.remote_log().count("GET / from 198.51.100.1\n")
        rc, code, _, err = self.curl("http://%s/" % REMOTE)
        check(rc == 0 and code == "200", "curl through the tunnel", "%s %s %s" % (rc, code, err))
        check(self.remote_log().count("GET / from 198.51.100.1\n") == before + 1,
              "the remote side sees the proxy's address", self.remote_log()[-500:])
        check("198.51.100.10.80" in self.st.read("danted.log")
              or REMOTE in self.st.read("danted.log"), "the SOCKS server logs the connection",
              self.st.read("danted.log")[-800:])

    def through_http(self):
        rc, code, _, err = self.curl("http://%s/" % REMOTE_VIA_HTTP)
        check(rc == 0 and code == "200", "a flow through the HTTP proxy", "%s %s %s" % (rc, code, err))
        check(REMOTE_VIA_HTTP in self.st.read("tinyproxy.log"), "tinyproxy saw the CONNECT",
              self.st.read("tinyproxy.log")[-800:])
        # A destination the proxy cannot reach: the program's connection is
        # reset, not left hanging.
        rc, _, took, err = self.curl("http://198.51.100.77/", "--connect-timeout", "20")
        check(rc != 0, "a failed dial resets the flow", err)

    def direct(self):
        rc, code, _, err = self.curl("http://%s/" % REMOTE_DIRECT)
        check(rc == 0 and code == "200", "a direct flow", "%s %s %s" % (rc, code, err))
        check(("GET / from %s\n" % self.st.cli_ip) in self.remote_log(),
              "the direct flow comes from the client's own address", self.remote_log()[-500:])

    def sniffed_domain(self):
        # The Host header names a domain whose rule sends it direct; the
        # connection still goes to the address curl chose (routeOnly).
        rc, code, _, err = self.curl("http://%s/sniffed" % REMOTE, "-H", "Host: www.direct.test")
        check(rc == 0 and code == "200", "a sniffed flow", err)
        check(("GET /sniffed from %s\n" % self.st.cli_ip) in self.remote_log(),
              "the sniffed name chose the direct route", self.remote_log()[-500:])

    def program_rule(self):
        rc, code, _, err = self.curl("http://%s/by-curl" % REMOTE_BY_PROGRAM)
        check(rc == 0 and code == "200", "curl to the program rule's address", err)
        check(("GET /by-curl from %s\n" % self.st.cli_ip) in self.remote_log(),
              "the rule for curl sends curl direct", self.remote_log()[-500:])
        r = self.st.ns(self.st.cli, "python3", "-c",
                       "import urllib.request;urllib.request.urlopen('http://%s/by-python',"
                       "timeout=10).read()" % REMOTE_BY_PROGRAM, check=False)
        check(r.returncode == 0, "another program to the same address", r.stderr)
        check("GET /by-python from 198.51.100.1\n" in self.remote_log(),
              "another program goes through the proxy", self.remote_log()[-500:])

    def half_close(self):
        # The program's FIN ends the outbound's sending side and the
        # server's end comes back as a FIN. (tinyproxy, the HTTP proxy here,
        # ends the whole tunnel at its client's FIN, so HTTP CONNECT is not
        # among them.)
        want = len(b"answer to request x") + 1 + 100000
        for host, via in ((REMOTE, "socks"), (REMOTE_DIRECT, "freedom")):
            r = self.st.ns(self.st.cli, "python3", "-c", HALF_CLOSE_PROBE, host, "x", check=False)
            out = r.stdout.split(" ", 2)
            ok = (len(out) == 3 and out[0] == str(want) and float(out[1]) < 1.0
                  and out[2].strip() == "answer to request x")
            check(ok, "a half-closed request is answered whole through " + via,
                  r.stdout + r.stderr)

    def idle_flows(self):
        # Ten thousand open connections cost the core no thread of their
        # own: its thread count stays at its pool's while they are held,
        # and each of them still carries bytes.
        n = 10000
        pid = self.core.p.pid
        before = len(os.listdir("/proc/%d/task" % pid))
        p = self.st.spawn(self.st.cli, ["python3", "-c", IDLE_FLOWS, REMOTE_DIRECT, str(n)],
                          "idle.log", stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            line = p.stdout.readline().decode().strip()
            check(line == "open %d" % n, "%d connections open through the tunnel" % n,
                  line + self.st.read("idle.log")[-500:])
            held = len(os.listdir("/proc/%d/task" % pid))
            cores = os.cpu_count() or 1
            check(held <= before + 2,
                  "the core's threads stay at its pool's with %d flows" % n,
                  "%d threads before, %d with the flows, %d cores" % (before, held, cores))
            p.stdin.write(b"go\n")
            p.stdin.flush()
            line = p.stdout.readline().decode().strip()
            check(line == "echoed %d" % n, "every held flow still echoes",
                  line + self.st.read("idle.log")[-800:])
        finally:
            p.kill()
            p.wait()

    def blocked(self):
        rc, _, took, err = self.curl("http://198.51.100.66/")
        check(rc != 0 and took < 3, "a blocked destination fails at once", "%s %.1f s %s" % (rc, took, err))

    def ipv6_refused(self):
        rc, _, took, err = self.curl("http://[2001:db8::1]/", "-6")
        check(rc != 0 and took < 3, "an IPv6 destination is refused at once",
              "%s %.1f s %s" % (rc, took, err))
        out = self.udp("2001:db8::1", 9, 3)
        check(out.startswith("error"), "IPv6 UDP is refused with an ICMPv6 error", out)

    def udp_echo(self):
        out = self.udp(REMOTE, 7)
        check(out == "reply ping-7", "UDP echo through SOCKS", out)
        check("UDP 7 from 198.51.100.1\n" in self.remote_log(), "the echo came through Dante",
              self.remote_log()[-500:])
        out = self.udp(REMOTE, 443, 1.5)
        check(out == "timeout", "UDP to port 443 is dropped", out)
        check("UDP 443" not in self.remote_log(), "nothing reached port 443")

    def dns(self):
        r = self.st.ns(self.st.cli, "python3", "-c", DNS_PROBE, "example.test", "1", check=False)
        check(r.returncode == 0 and r.stdout.startswith("id=1234 rcode=0 answers=1 "),
              "a name resolves through 172.19.0.2 and the DoH server", r.stdout + r.stderr)
        check("DOH example.test 1\n" in self.remote_log(), "the DoH server was asked",
              self.remote_log()[-300:])
        r = self.st.ns(self.st.cli, "python3", "-c", DNS_PROBE, "example.test", "28", check=False)
        check(r.stdout.startswith("id=1234 rcode=0 answers=0 "), "AAAA is empty", r.stdout + r.stderr)
        r = self.st.ns(self.st.cli, "python3", "-c", DNS_PROBE, "nowhere.test", "1", check=False)
        check(r.stdout.startswith("id=1234 rcode=3 "), "a missing name", r.stdout + r.stderr)

    def counters(self):
        up0 = self.core.counter("outbound>>>p0>>>traffic>>>uplink")
        down0 = self.core.counter("outbound>>>p0>>>traffic>>>downlink")
        n = 3 * 1024 * 1024
        rc, code, _, err = self.curl("http://%s/big?n=%d" % (REMOTE, n))
        check(rc == 0 and code == "200", "a download through the tunnel", err)
        up1 = self.core.counter("outbound>>>p0>>>traffic>>>uplink")
        down1 = self.core.counter("outbound>>>p0>>>traffic>>>downlink")
        check(down1 - down0 >= n and up1 > up0, "the counters grow by the flow's bytes",
              (up0, up1, down0, down1))
        # The bytes arrive whole and in order, through both outbounds.
        want = hashlib.sha256((bytes(range(256)) * (n // 256 + 1))[:n]).hexdigest()
        for host in (REMOTE, REMOTE_DIRECT):
            r = self.st.ns(self.st.cli, "sh", "-c", "curl -sS --max-time 20 http://%s/big?n=%d | sha256sum"
                           % (host, n), check=False)
            check(r.stdout.split()[0] == want, "the download's bytes are intact via " + host, r.stderr)

    def many_flows(self):
        # Parallel short requests: every one gets its own destination.
        urls = []
        for i in range(200):
            urls += ["-o", "/dev/null", "http://%s/?i=%d" % (REMOTE, i)]
        r = self.st.ns(self.st.cli, "curl", "-sS", "--parallel", "--parallel-max", "50",
                       "-w", "%{http_code}\n", *urls, check=False)
        codes = r.stdout.split()
        check(codes.count("200") == 200, "200 parallel requests", "%d ok: %s %s" % (codes.count("200"), sorted(set(codes)), r.stderr[-1500:]))

    def port_reuse(self):
        # The same source port again right after a closed connection: the
        # stack's TIME_WAIT must not swallow the new SYN.
        probe = ("import socket,sys,time\n"
                 "for i in range(3):\n"
                 " time.sleep(0.3)\n"
                 " s=socket.socket()\n s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                 " s.bind(('0.0.0.0',41234))\n s.settimeout(5)\n s.connect((%r,80))\n"
                 " s.sendall(b'GET /reuse HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n')\n"
                 " while s.recv(4096): pass\n s.close()\n"
                 "print('ok')\n" % REMOTE)
        r = self.st.ns(self.st.cli, "python3", "-c", probe, check=False)
        check(r.stdout.strip() == "ok", "a source port used again at once", r.stderr[-500:])

    def restart(self):
        rc = self.core.stop()
        check(rc == 0, "the core ends on the end of its input", "%s\n%s" % (rc, self.st.read("core.log")[-2000:]))
        r = self.st.ns(self.st.cli, "ip", "link", "show", self.dev, check=False)
        check(r.returncode != 0, "the device is gone with the core")
        self.start()
        rc, code, _, err = self.curl("http://%s/" % REMOTE)
        check(rc == 0 and code == "200", "the same device name works after a restart", err)

    def stop(self):
        rc = self.core.stop()
        check(rc == 0, "the core ends cleanly", "%s\n%s" % (rc, self.st.read("core.log")[-2000:]))


def main():
    args = arguments("staveld")
    skip = skipped("the packet-path suite", "network namespaces", ("ip", "curl"))
    if skip:
        return skip
    with NetStage() as st:
        suite = Suite(st, os.path.abspath(args.staveld))
        suite.start()
        return run_steps(st, [(name, getattr(suite, name)) for name in (
            "through_socks", "direct", "sniffed_domain", "program_rule", "blocked", "through_http",
            "half_close",
            "ipv6_refused", "udp_echo", "dns", "counters", "many_flows", "port_reuse",
            # Last before the restart: the burst of its ten thousand
            # closing flows would crowd the steps after it.
            "idle_flows", "restart",
            "stop")], "core.log")


if __name__ == "__main__":
    sys.exit(main())
