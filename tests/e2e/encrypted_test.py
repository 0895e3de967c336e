#!/usr/bin/env python3
"""End-to-end run of the service through encrypted servers: the backend
stand-in grants a shadowsocks server (ss-server) and a vmess server (v2ray),
both started by the test inside the stage's network namespace. The service
signs in, connects, and its status must show both servers alive with a delay
(the core's observatory and the service's probes go through each of them)
and the traffic counters moving. Needs root; exits 77 (skipped) otherwise or
when a server program is missing.

    python3 tests/e2e/encrypted_test.py --staveld build/dev/cmd/staveld/staveld"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Stage  # noqa: E402
from service_test import Failure, Suite, check  # noqa: E402

SS_SERVER = shutil.which("ss-server") or "/usr/bin/ss-server"
V2RAY = shutil.which("v2ray") or "/usr/bin/v2ray"

SS_PORT = 8388
VMESS_PORT = 10086
PASSWORD = "e2e shadowsocks password"
VMESS_ID = "7d3c0a4e-9f1b-4c2d-8e5a-6b7c8d9e0f12"


def scenario(ns_ip):
    return {"servers": [
        {"remarks": "🇫🇮 Хельсинки", "outbound": {
            "tag": "proxy", "protocol": "shadowsocks",
            "settings": {"servers": [{"address": ns_ip, "port": SS_PORT,
                                      "method": "chacha20-ietf-poly1305", "password": PASSWORD}]}}},
        {"remarks": "🇸🇪 Стокгольм", "outbound": {
            "tag": "proxy", "protocol": "vmess",
            "settings": {"vnext": [{"address": ns_ip, "port": VMESS_PORT,
                                    "users": [{"id": VMESS_ID, "alterId": 0,
                                               "security": "aes-128-gcm"}]}]}}},
    ]}


def start_servers(st):
    """ss-server and v2ray on the namespace's address, as a provider runs them."""
    st._spawn([SS_SERVER, "-s", st.ns_ip, "-p", str(SS_PORT), "-k", PASSWORD,
               "-m", "chacha20-ietf-poly1305", "-u"], "ss-server.log")
    conf = os.path.join(st.tmp, "v2ray.json")
    with open(conf, "w") as f:
        json.dump({"log": {"loglevel": "warning"},
                   "inbounds": [{"listen": st.ns_ip, "port": VMESS_PORT, "protocol": "vmess",
                                 "settings": {"clients": [{"id": VMESS_ID, "alterId": 0}]}}],
                   "outbounds": [{"protocol": "freedom"}]}, f)
    st._spawn([V2RAY, "-config", conf], "v2ray.log")
    for port in (SS_PORT, VMESS_PORT):
        st._wait_port(st.ns_ip, port)


def through_both(suite):
    st = suite.st
    suite.sign_in_browser()
    code, body = suite.call("POST", "/v1/connect", timeout=90)
    check(code == 204, "POST /v1/connect answers 204", body)
    s = suite.until(lambda s: len(s["servers"]) == 2 and all(x.get("alive") for x in s["servers"]),
                    "both encrypted servers alive", 60)
    check(all(isinstance(x.get("delay_ms"), int) for x in s["servers"]), "delays", s)
    check(s["state"] == "connected", "connected", s)
    s = suite.until(lambda s: s["up"] > 0 and s["down"] > 0, "traffic counters move", 30)
    print("  servers %s; up %d, down %d" % (
        ", ".join("%s %d ms" % (x["name"], x["delay_ms"]) for x in s["servers"]), s["up"], s["down"]))
    for log in ("ss-server.log", "v2ray.log"):
        text = st.read(log)
        check("ERROR" not in text and "rejected" not in text.lower(), "%s without errors" % log, text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--staveld", required=True)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("SKIPPED: the end-to-end suite needs root to make its own network namespace")
        return 77
    for tool in ("ip", "curl", SS_SERVER, V2RAY):
        if not shutil.which(tool):
            print("SKIPPED: %s is missing (scripts/install-deps installs it)" % tool)
            return 77
    with Stage(args.staveld) as st:
        start_servers(st)
        suite = Suite(st)
        suite.sandbox("POST", "/_scenario", scenario(st.ns_ip))
        st.start()
        t = time.time()
        try:
            through_both(suite)
        except Exception as e:
            print("FAIL through_both: %s" % e)
            if not isinstance(e, Failure):
                traceback.print_exc()
            print("---- staveld log ----\n" + st.read("staveld.log")[-6000:])
            return 1
        print("ok   through_both (%.1f s)" % (time.time() - t))
    return 0


if __name__ == "__main__":
    sys.exit(main())
