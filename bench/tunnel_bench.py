#!/usr/bin/env python3
"""The proxy core's packet path against its references, all measured in one
run (a benchmark, not a test): the namespaces of tests/e2e/netstage.py
(client, gateway with Dante, remote), `staveld core` with the TUN inbound in
the client namespace, and for every figure the same work done the other
ways. Needs root, a release build and the Debian packages of
scripts/install-deps (iperf3, apache2-utils, nginx-light, redsocks, iptables,
dante-server, shadowsocks-libev, v2ray, curl):

    cmake --preset release && cmake --build --preset release --target staveld
    sudo python3 bench/tunnel_bench.py --staveld build/release/cmd/staveld/staveld \\
        [--out figures.md] [--json figures.json]

The four ways of the first three figures, all to the same remote host:
  none      without the tunnel (the ceiling: the same veth pairs and gateway);
  direct    through the adapter and the core, a rule to the "direct" outbound;
  dante     through the adapter and the core's SOCKS outbound to Dante;
  redsocks  redsocks with an iptables REDIRECT rule, to the same Dante
            (the classic transparent proxy, the core stopped).

Figures:
  (a) iperf3, 1 and 8 parallel TCP streams, each way, both directions;
  (b) ab: 2,000 requests to nginx, each on a new connection (no keep-alive),
      one at a time and 16 at a time, each way;
  (c) a 64-byte request and its echo on one kept-alive connection, each way;
  (d) 10,000 idle TCP flows through the core (direct): how many it holds, its
      threads and its resident memory per flow;
  (e) 200 MiB over HTTP through the core's shadowsocks outbound to
      ss-server against ss-local + curl, and through its vmess outbound to
      v2ray against a v2ray client + curl (medians of three);
  (f) the time from connect to an SSH-style banner through the core.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
from harness import SOCKS_PORT  # noqa: E402
from netstage import (REMOTE, REMOTE_BY_PROGRAM, REMOTE_DIRECT, REMOTE_VIA_HTTP,  # noqa: E402
                      Core, NetStage, core_config)

REMOTE_SS = REMOTE_VIA_HTTP      # routed to the shadowsocks outbound
REMOTE_VMESS = REMOTE_BY_PROGRAM  # routed to the vmess outbound
NGINX_PORT, ECHO_PORT, HOLD_PORT, BANNER_PORT = 8080, 9007, 9009, 22
SS_PORT, VMESS_PORT, REDSOCKS_PORT = 8388, 10086, 12345
SS_LOCAL_PORT, V2RAY_LOCAL_PORT = 1081, 1082
PASSWORD = "bench secret"
VMESS_ID = "0b7a3f4e-5c1d-4e8f-9a2b-3c4d5e6f7a8b"
BIG = 200 << 20
IDLE_FLOWS = 10000

RULES = [
    {"type": "field", "ip": [REMOTE_DIRECT + "/32"], "outboundTag": "direct"},
    {"type": "field", "ip": [REMOTE_SS + "/32"], "outboundTag": "ss"},
    {"type": "field", "ip": [REMOTE_VMESS + "/32"], "outboundTag": "vm"},
    {"type": "field", "network": "tcp,udp", "outboundTag": "p0"},
]

# The remote side's own servers, beside netstage's: a TCP echo, a listener
# that holds every connection it accepts, and an SSH-style banner.
REMOTE_EXTRA = r'''
import resource, socket, sys, threading
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
echo_port, hold_port, banner_port = map(int, sys.argv[1:4])
def listener(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.listen(4096)
    return s
def echo_conn(c):
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    while True:
        d = c.recv(65536)
        if not d:
            return
        c.sendall(d)
def echo():
    s = listener(echo_port)
    while True:
        c, _ = s.accept()
        threading.Thread(target=echo_conn, args=(c,), daemon=True).start()
held = []
def hold():
    s = listener(hold_port)
    while True:
        c, _ = s.accept()
        held.append(c)
def banner():
    s = listener(banner_port)
    while True:
        c, _ = s.accept()
        c.sendall(b"SSH-2.0-bench\r\n")
        c.close()
for f in (echo, hold, banner):
    threading.Thread(target=f, daemon=True).start()
threading.Event().wait()
'''

ECHO_CLIENT = r'''
import socket, statistics, sys, time
host, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
s = socket.create_connection((host, port), timeout=10)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
msg = bytes(range(64))
def once():
    s.sendall(msg)
    got = 0
    while got < len(msg):
        d = s.recv(64 - got)
        if not d:
            raise SystemExit("closed")
        got += len(d)
for _ in range(500):
    once()
t = []
for _ in range(n):
    a = time.perf_counter()
    once()
    t.append(time.perf_counter() - a)
print("%.2f %.2f" % (statistics.median(t) * 1e6, statistics.mean(t) * 1e6))
'''

# Opens n connections and keeps them; says how many are still up when asked.
IDLE_CLIENT = r'''
import errno, resource, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
host, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
socks, failed = [], 0
for i in range(n):
    try:
        socks.append(socket.create_connection((host, port), timeout=5))
    except OSError:
        failed += 1
print("opened %d failed %d" % (len(socks), failed), flush=True)
sys.stdin.readline()
alive = 0
for s in socks:
    s.setblocking(False)
    try:
        d = s.recv(1, socket.MSG_PEEK)
    except BlockingIOError:
        alive += 1
    except OSError:
        pass
print("alive %d" % alive, flush=True)
sys.stdin.readline()
'''

BANNER_CLIENT = r'''
import socket, statistics, sys, time
host, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
t = []
for _ in range(n):
    a = time.perf_counter()
    s = socket.create_connection((host, port), timeout=10)
    d = s.recv(100)
    t.append(time.perf_counter() - a)
    s.close()
    if not d.startswith(b"SSH-"):
        raise SystemExit("no banner")
print("%.3f" % (statistics.median(t) * 1e3))
'''

NGINX_CONF = '''
user root;
worker_processes 4;
pid %(tmp)s/nginx.pid;
error_log %(tmp)s/nginx.err;
events { worker_connections 20000; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 60;
  client_body_temp_path %(tmp)s/nginx-body;
  server {
    listen %(port)d backlog=4096;
    root %(tmp)s/www;
  }
}
'''


def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Bench:
    def wants(self, group):
        return not self.only or group in self.only

    def __init__(self, st, staveld, only=()):
        self.only = set(only)
        self.st = st
        self.staveld = staveld
        self.fig = {}
        self.core = None

    def ns(self, *args, check=True):
        return self.st.ns(self.st.cli, *args, check=check)

    def py(self, script, *args):
        r = self.ns("python3", "-c", script, *[str(a) for a in args], check=False)
        if r.returncode != 0:
            return None
        return r.stdout.split()

    # -- the stage's own servers --------------------------------------------
    def servers(self):
        st = self.st
        www = os.path.join(st.tmp, "www")
        os.makedirs(www)
        with open(os.path.join(www, "index.html"), "wb") as f:
            f.write(b"x" * 612)  # the size of nginx's own welcome page
        with open(os.path.join(www, "big.bin"), "wb") as f:
            chunk = os.urandom(1 << 20)
            for _ in range(BIG >> 20):
                f.write(chunk)
        conf = os.path.join(st.tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF % {"tmp": st.tmp, "port": NGINX_PORT})
        st.spawn(st.rem, ["nginx", "-c", conf, "-g", "daemon off;"], "nginx.log")
        st.spawn(st.rem, ["iperf3", "-s"], "iperf3.log")
        extra = os.path.join(st.tmp, "extra.py")
        with open(extra, "w") as f:
            f.write(REMOTE_EXTRA)
        st.spawn(st.rem, ["python3", extra, str(ECHO_PORT), str(HOLD_PORT), str(BANNER_PORT)],
                 "extra.log")
        # The encrypted servers on the gateway, beside Dante.
        st.spawn(st.gw, ["ss-server", "-s", st.gw_ip, "-p", str(SS_PORT), "-k", PASSWORD, "-m",
                         "chacha20-ietf-poly1305", "-t", "60"], "ss-server.log")
        v2 = os.path.join(st.tmp, "v2ray-server.json")
        with open(v2, "w") as f:
            json.dump({"log": {"loglevel": "warning"},
                       "inbounds": [{"listen": st.gw_ip, "port": VMESS_PORT, "protocol": "vmess",
                                     "settings": {"clients": [{"id": VMESS_ID, "alterId": 0}]}}],
                       "outbounds": [{"protocol": "freedom"}]}, f)
        st.spawn(st.gw, ["v2ray", "-config", v2], "v2ray-server.log")
        # Their own clients in the client namespace, as SOCKS5 on loopback.
        st.spawn(st.cli, ["ss-local", "-s", st.gw_ip, "-p", str(SS_PORT), "-l",
                          str(SS_LOCAL_PORT), "-b", "127.0.0.1", "-k", PASSWORD, "-m",
                          "chacha20-ietf-poly1305", "-t", "60"], "ss-local.log")
        v2c = os.path.join(st.tmp, "v2ray-client.json")
        with open(v2c, "w") as f:
            json.dump({"log": {"loglevel": "warning"},
                       "inbounds": [{"listen": "127.0.0.1", "port": V2RAY_LOCAL_PORT,
                                     "protocol": "socks", "settings": {"udp": False}}],
                       "outbounds": [{"protocol": "vmess", "settings": {"vnext": [
                           {"address": st.gw_ip, "port": VMESS_PORT, "users": [
                               {"id": VMESS_ID, "alterId": 0, "security": "aes-128-gcm"}]}]}}]},
                      f)
        st.spawn(st.cli, ["v2ray", "-config", v2c], "v2ray-client.log")
        inside = st.inside
        for ns, host, port in ((st.rem, REMOTE, NGINX_PORT), (st.rem, REMOTE, 5201),
                               (st.rem, REMOTE, ECHO_PORT), (st.rem, REMOTE, HOLD_PORT),
                               (st.gw, st.gw_ip, SS_PORT), (st.gw, st.gw_ip, VMESS_PORT),
                               (st.cli, "127.0.0.1", SS_LOCAL_PORT),
                               (st.cli, "127.0.0.1", V2RAY_LOCAL_PORT)):
            st.wait_port(inside(ns), host, port)

    def start_core(self):
        name = "Orvane Stavel bench %d" % os.getpid()
        dev = "ov" + __import__("hashlib").md5(name.encode()).hexdigest()[:8]
        cfg = core_config(self.st, name, RULES)
        bind = {"sockopt": {"interface": self.st.cli_if}}
        cfg["outbounds"] += [
            {"tag": "ss", "protocol": "shadowsocks", "streamSettings": bind,
             "settings": {"servers": [{"address": self.st.gw_ip, "port": SS_PORT,
                                       "method": "chacha20-ietf-poly1305",
                                       "password": PASSWORD}]}},
            {"tag": "vm", "protocol": "vmess", "streamSettings": bind,
             "settings": {"vnext": [{"address": self.st.gw_ip, "port": VMESS_PORT, "users": [
                 {"id": VMESS_ID, "alterId": 0, "security": "aes-128-gcm"}]}]}},
        ]
        self.core = Core(self.st, self.staveld, cfg, dev)
        time.sleep(0.5)

    def stop_core(self):
        self.core.stop()
        self.core = None

    def redsocks(self, on):
        st = self.st
        if on:
            conf = os.path.join(st.tmp, "redsocks.conf")
            with open(conf, "w") as f:
                f.write("base { log_info = off; log = stderr; daemon = off; "
                        "redirector = iptables; }\n"
                        "redsocks { local_ip = 127.0.0.1; local_port = %d; ip = %s; port = %d; "
                        "type = socks5; }\n" % (REDSOCKS_PORT, st.gw_ip, SOCKS_PORT))
            self.rs = st.spawn(st.cli, ["redsocks", "-c", conf], "redsocks.log")
            st.wait_port(st.inside(st.cli), "127.0.0.1", REDSOCKS_PORT)
            self.ns("iptables", "-t", "nat", "-A", "OUTPUT", "-p", "tcp", "-d", REMOTE,
                    "-j", "REDIRECT", "--to-ports", str(REDSOCKS_PORT))
        else:
            self.ns("iptables", "-t", "nat", "-F", "OUTPUT", check=False)
            self.rs.terminate()
            self.rs.wait(10)

    # -- the figures -----------------------------------------------------------
    def iperf(self, host, streams, reverse):
        args = ["iperf3", "-c", host, "-t", "5", "-P", str(streams), "-J"]
        if reverse:
            args.append("-R")
        r = self.ns(*args, check=False)
        if r.returncode != 0:
            return None
        return json.loads(r.stdout)["end"]["sum_received"]["bits_per_second"] / 1e9

    def ab(self, host, concurrency):
        r = self.ns("ab", "-q", "-n", "2000", "-c", str(concurrency), "-s", "10",
                    "http://%s:%d/" % (host, NGINX_PORT), check=False)
        rate = failed = None
        for line in r.stdout.splitlines():
            if line.startswith("Requests per second:"):
                rate = float(line.split()[3])
            if line.startswith("Failed requests:"):
                failed = (failed or 0) + int(line.split()[2])
            if line.startswith("Non-2xx responses:"):
                failed = (failed or 0) + int(line.split()[2])
        if rate is None:
            return None
        return {"rate": rate, "failed": failed}

    def way(self, label, host):
        f = self.fig.setdefault(label, {})
        if self.wants("streams"):
            for streams in (1, 8):
                for rev in (False, True):
                    f["iperf %d %s" % (streams, "down" if rev else "up")] = self.iperf(
                        host, streams, rev)
        if self.wants("connections"):
            for c in (1, 16):
                f["ab c%d" % c] = self.ab(host, c)
        if self.wants("echo"):
            out = self.py(ECHO_CLIENT, host, ECHO_PORT, 5000)
            f["echo us"] = float(out[0]) if out else None
        print("  %s done" % label, flush=True)

    def idle(self):
        pid = self.core.p.pid
        before = {"threads": status(pid, "Threads"), "rss": status(pid, "VmRSS")}
        p = subprocess.Popen(["ip", "netns", "exec", self.st.cli, "python3", "-c", IDLE_CLIENT,
                              REMOTE_DIRECT, str(HOLD_PORT), str(IDLE_FLOWS)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        opened = p.stdout.readline().split()
        time.sleep(3)  # resets of refused flows arrive, idle flows settle
        with_flows = {"threads": status(pid, "Threads"), "rss": status(pid, "VmRSS")}
        p.stdin.write("\n")
        p.stdin.flush()
        alive = int(p.stdout.readline().split()[1])
        p.stdin.write("\n")
        p.stdin.flush()
        p.wait(60)
        self.fig["idle"] = {"asked": IDLE_FLOWS, "opened": int(opened[1]), "alive": alive,
                            "threads before": before["threads"],
                            "threads with": with_flows["threads"],
                            "rss before KiB": before["rss"], "rss with KiB": with_flows["rss"]}

    def download(self, *curl):
        speeds = []
        for _ in range(3):
            r = self.ns("curl", "-s", "-o", "/dev/null", "-w", "%{speed_download} %{size_download}",
                        "--max-time", "60", *curl, check=False)
            parts = r.stdout.split()
            if r.returncode != 0 or len(parts) != 2 or int(float(parts[1])) != BIG:
                return None
            speeds.append(float(parts[0]) / (1 << 20))
        return statistics.median(speeds)

    def encrypted(self):
        url = "http://%s:%d/big.bin"
        self.fig["encrypted"] = {
            "core shadowsocks": self.download(url % (REMOTE_SS, NGINX_PORT)),
            "ss-local": self.download("--socks5", "127.0.0.1:%d" % SS_LOCAL_PORT,
                                      url % (REMOTE, NGINX_PORT)),
            "core vmess": self.download(url % (REMOTE_VMESS, NGINX_PORT)),
            "v2ray client": self.download("--socks5", "127.0.0.1:%d" % V2RAY_LOCAL_PORT,
                                          url % (REMOTE, NGINX_PORT)),
        }

    def banner(self, label, host):
        out = self.py(BANNER_CLIENT, host, BANNER_PORT, 50)
        self.fig.setdefault("banner ms", {})[label] = float(out[0]) if out else None


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def report(fig, cores):
    """The figures as a Markdown table, and the targets with whether each is
    met."""
    ways = ["none", "direct", "dante", "redsocks"]
    rows = []

    def cell(v, fmt):
        return "failed" if v is None else fmt % v

    lines = ["| figure | " + " | ".join(ways) + " |", "|---" * (len(ways) + 1) + "|"]
    for key, name, fmt in (("iperf 1 up", "iperf3, 1 stream, up (Gbit/s)", "%.1f"),
                           ("iperf 1 down", "iperf3, 1 stream, down (Gbit/s)", "%.1f"),
                           ("iperf 8 up", "iperf3, 8 streams, up (Gbit/s)", "%.1f"),
                           ("iperf 8 down", "iperf3, 8 streams, down (Gbit/s)", "%.1f")):
        lines.append("| %s | %s |" % (name, " | ".join(cell(fig[w].get(key), fmt) for w in ways)))
    for c in (1, 16):
        vals = []
        for w in ways:
            a = fig[w].get("ab c%d" % c)
            vals.append("failed" if a is None else "%.0f/s%s" % (
                a["rate"], " (%d failed)" % a["failed"] if a["failed"] else ""))
        lines.append("| 2,000 new connections to nginx, %d at a time | %s |" % (c, " | ".join(vals)))
    lines.append("| 64-byte echo on one connection (µs, median) | %s |"
                 % " | ".join(cell(fig[w].get("echo us"), "%.0f") for w in ways))
    rows.append("\n".join(lines))

    i = fig["idle"]
    held = i["alive"]
    per_flow = (i["rss with KiB"] - i["rss before KiB"]) / held if held else None
    rows.append("| idle flows | figure |\n|---|---|\n"
                "| asked / opened / still up after 3 s | %d / %d / %d |\n"
                "| core threads before / with them | %d / %d |\n"
                "| core resident memory before / with them | %.1f MiB / %.1f MiB (%s KiB per flow) |"
                % (i["asked"], i["opened"], held, i["threads before"], i["threads with"],
                   i["rss before KiB"] / 1024, i["rss with KiB"] / 1024,
                   "—" if per_flow is None else "%.1f" % per_flow))
    e = fig["encrypted"]
    rows.append("| 200 MiB download | MiB/s |\n|---|---|\n" + "\n".join(
        "| %s | %s |" % (k, cell(v, "%.0f")) for k, v in e.items()))
    b = fig["banner ms"]
    rows.append("| banner of a server that speaks first (port 22), connect to first byte | ms "
                "(median of 50) |\n|---|---|\n" + "\n".join(
                    "| %s | %s |" % (k, cell(v, "%.2f")) for k, v in b.items()))

    def t(name, value, goal, ok):
        return "| %s | %s | %s | %s |" % (name, value, goal,
                                          "—" if ok is None else ("met" if ok else "not met"))

    def r(v):
        return "—" if v is None else "%.2f×" % v
    n, d, ds, rs = (fig[w] for w in ways)
    ab1 = ratio((d.get("ab c1") or {}).get("rate"), (n.get("ab c1") or {}).get("rate"))
    ab16 = ratio((d.get("ab c16") or {}).get("rate"), (n.get("ab c16") or {}).get("rate"))
    abr1 = ratio((ds.get("ab c1") or {}).get("rate"), (rs.get("ab c1") or {}).get("rate"))
    abr16 = ratio((ds.get("ab c16") or {}).get("rate"), (rs.get("ab c16") or {}).get("rate"))
    s8 = ratio(d.get("iperf 8 down"), n.get("iperf 8 down"))
    s8u = ratio(d.get("iperf 8 up"), n.get("iperf 8 up"))
    s1 = ratio(d.get("iperf 1 down"), n.get("iperf 1 down"))
    s1u = ratio(d.get("iperf 1 up"), n.get("iperf 1 up"))
    rtt = None if d.get("echo us") is None or n.get("echo us") is None else \
        d["echo us"] - n["echo us"]
    ss = ratio(e["core shadowsocks"], e["ss-local"])
    vm = ratio(e["core vmess"], e["v2ray client"])
    ban = b.get("direct")

    targets = [
        "| target | measured | goal | |", "|---|---|---|---|",
        t("core threads with 10,000 idle flows", "%d (%d cores)" % (i["threads with"], cores),
          "≤ cores + 8 = %d, all held" % (cores + 8),
          i["threads with"] <= cores + 8 and held == IDLE_FLOWS),
        t("resident memory per idle flow", "—" if per_flow is None else "%.1f KiB" % per_flow,
          "≤ 20 KB", None if per_flow is None else per_flow * 1024 <= 20000 and
          held == IDLE_FLOWS),
        t("new connections, direct / none", "%s (1 at a time), %s (16)" % (r(ab1), r(ab16)),
          "≥ 0.6×", None if ab1 is None or ab16 is None else min(ab1, ab16) >= 0.6),
        t("new connections, dante / redsocks", "%s (1 at a time), %s (16)" % (r(abr1), r(abr16)),
          "≥ 1.2×", None if abr1 is None or abr16 is None else min(abr1, abr16) >= 1.2),
        t("8 streams, direct / none", "%s down, %s up" % (r(s8), r(s8u)), "≥ 0.6×",
          None if s8 is None or s8u is None else min(s8, s8u) >= 0.6),
        t("1 stream, direct / none", "%s down, %s up" % (r(s1), r(s1u)), "≥ 0.9×",
          None if s1 is None or s1u is None else min(s1, s1u) >= 0.9),
        t("round trip added, direct − none", "—" if rtt is None else "%.0f µs" % rtt, "≤ 40 µs",
          None if rtt is None else rtt <= 40),
        t("shadowsocks / ss-local, vmess / v2ray client", "%s, %s" % (r(ss), r(vm)), "≥ 0.95×",
          None if ss is None or vm is None else min(ss, vm) >= 0.95),
        t("banner through the tunnel", "—" if ban is None else "%.2f ms" % ban, "≤ 5 ms",
          None if ban is None else ban <= 5),
    ]
    rows.append("\n".join(targets))
    return "\n\n".join(rows)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--staveld", required=True)
    ap.add_argument("--out", help="the Markdown tables, also printed")
    ap.add_argument("--json", help="the raw figures")
    ap.add_argument("--only", action="append", default=[],
                    choices=["streams", "connections", "echo", "encrypted", "banner", "idle",
                             "references"],
                    help="measure only these figures (repeatable; the raw figures are printed "
                    "instead of the tables); 'references' adds the ways without the core")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("the benchmark needs root")
        return 1
    for tool in ("iperf3", "ab", "nginx", "redsocks", "iptables", "ss-server", "ss-local",
                 "v2ray", "curl", "danted"):
        if not __import__("shutil").which(tool):
            print("%s is missing: run scripts/install-deps" % tool)
            return 1
    load = os.getloadavg()
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    with NetStage() as st:
        b = Bench(st, os.path.abspath(args.staveld), args.only)
        b.servers()
        print("servers up; the core's ways", flush=True)
        b.start_core()
        b.way("direct", REMOTE_DIRECT)
        b.way("dante", REMOTE)
        if b.wants("encrypted"):
            b.encrypted()
        if b.wants("banner"):
            b.banner("direct", REMOTE_DIRECT)
            b.banner("dante", REMOTE)
        if b.wants("idle"):
            b.idle()
        b.stop_core()
        if not args.only or "references" in args.only:
            print("the references", flush=True)
            b.way("none", REMOTE)
            if b.wants("banner"):
                b.banner("none", REMOTE)
            b.redsocks(True)
            b.way("redsocks", REMOTE)
            b.redsocks(False)
        fig = b.fig
    if args.only:
        print(json.dumps(fig, indent=2))
        return 0
    cores = os.cpu_count()
    text = ("Measured %s, %d cores, load average %.1f at the start and %.1f at the end.\n\n"
            % (started, cores, load[0], os.getloadavg()[0])) + report(fig, cores)
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(fig, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
