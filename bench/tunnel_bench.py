#!/usr/bin/env python3
"""The proxy core's packet path, measured in one run (not a test): the
namespaces of tests/e2e/netstage.py, `staveld core` with a TUN inbound in the
client namespace, and for each figure the same work with and without the
tunnel. Needs root, iperf3 and a release build:

    cmake --preset release && cmake --build --preset release --target staveld
    sudo python3 bench/tunnel_bench.py --staveld build/release/cmd/staveld/staveld

Figures:
- iperf3 through the adapter and the stack alone (the "direct" outbound to
  the remote side), through the SOCKS outbound, and without the tunnel; up
  (client sends) and down (client receives), one stream, 5 seconds each;
- 1,000 short HTTP requests one after another, each on a new connection;
- the core's resident memory with 1,000 open TCP flows."""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
from netstage import REMOTE, REMOTE_DIRECT, Core, NetStage, core_config  # noqa: E402

RULES = [
    {"type": "field", "ip": [REMOTE_DIRECT + "/32"], "outboundTag": "direct"},
    {"type": "field", "network": "tcp,udp", "outboundTag": "p0"},
]

REQUESTS = r'''
import http.client, sys, time
host, n = sys.argv[1], int(sys.argv[2])
t = time.time()
for i in range(n):
    c = http.client.HTTPConnection(host, 80, timeout=10)
    c.request("GET", "/?i=%d" % i, headers={"Connection": "close"})
    r = c.getresponse()
    r.read()
    c.close()
print("%.3f" % (time.time() - t))
'''

HOLD = r'''
import socket, sys, time
host, n = sys.argv[1], int(sys.argv[2])
socks = []
for i in range(n):
    s = socket.create_connection((host, 80), timeout=10)
    s.sendall(b"GET /?hold=%d HTTP/1.1\r\nHost: x\r\n\r\n" % i)
    socks.append(s)
for s in socks:
    s.recv(4096)
print("open", len(socks), flush=True)
sys.stdin.readline()
'''


def iperf(st, host, reverse):
    args = ["iperf3", "-c", host, "-t", "5", "-J"]
    if reverse:
        args.append("-R")
    r = st.ns(st.cli, *args, check=False)
    if r.returncode != 0:
        return None
    j = json.loads(r.stdout)
    return j["end"]["sum_received"]["bits_per_second"] / 1e9


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--staveld", required=True)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("the benchmark needs root")
        return 1
    with NetStage() as st:
        st.spawn(st.rem, ["iperf3", "-s"], "iperf3.log")
        time.sleep(0.5)
        name = "Orvane Stavel bench %d" % os.getpid()
        dev = "ov" + __import__("hashlib").md5(name.encode()).hexdigest()[:8]
        figures = {}
        core = Core(st, os.path.abspath(args.staveld), core_config(st, name, RULES), dev)
        for label, host in (("stack alone (direct outbound)", REMOTE_DIRECT),
                            ("SOCKS outbound", REMOTE)):
            for rev in (False, True):
                figures["%s, %s" % (label, "down" if rev else "up")] = iperf(st, host, rev)
        t_tun_direct = float(st.ns(st.cli, "python3", "-c", REQUESTS, REMOTE_DIRECT, "1000").stdout)
        r = st.ns(st.cli, "python3", "-c", REQUESTS, REMOTE, "1000", check=False)
        if r.returncode != 0:
            print(r.stderr[-2000:], st.read("core.log")[-2000:])
            return 1
        t_tun = float(r.stdout)
        base = rss_kib(core.p.pid)
        hold = subprocess.Popen(["ip", "netns", "exec", st.cli, "python3", "-c", HOLD, REMOTE,
                                 "1000"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = hold.stdout.readline().strip()
        held = rss_kib(core.p.pid)
        hold.stdin.write("\n")
        hold.stdin.flush()
        hold.wait(30)
        core.stop()
        for rev in (False, True):
            figures["without the tunnel, %s" % ("down" if rev else "up")] = iperf(st, REMOTE, rev)
        t_direct = float(st.ns(st.cli, "python3", "-c", REQUESTS, REMOTE, "1000").stdout)
    for k, v in figures.items():
        print("%-45s %s" % (k, "failed" if v is None else "%.2f Gbit/s" % v))
    print("%-45s %.2f s through the tunnel (SOCKS), %.2f s through it (direct outbound), "
          "%.2f s without" % ("1,000 HTTP requests", t_tun, t_tun_direct, t_direct))
    print("%-45s %s: %d KiB before, %d KiB with them" % ("core RSS, 1,000 open flows", line, base,
                                                          held))
    return 0


if __name__ == "__main__":
    sys.exit(main())
