#!/usr/bin/env python3
"""End-to-end run of the service through encrypted servers: the backend
stand-in grants a shadowsocks server (ss-server), a vless server over TLS,
vmess servers with the AEAD and the legacy header and over HTTP/2, and a
vless server over gRPC (python3-grpcio in front of v2ray), all started by the
test inside the stage's network namespace; the TLS certificate comes from a test authority that only
the service trusts (SSL_CERT_FILE). The service signs in, connects, and its
status must show every server alive with a delay (the core's observatory and
the service's probes go through each of them) and the traffic counters
moving. Needs root; exits 77 (skipped) otherwise or when a server program is
missing.

    python3 tests/e2e/encrypted_test.py --staveld build/dev/cmd/staveld/staveld"""

import json
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Stage, arguments, check, run_steps, skipped  # noqa: E402
from service_test import Suite  # noqa: E402

SS_SERVER = shutil.which("ss-server") or "/usr/bin/ss-server"
V2RAY = shutil.which("v2ray") or "/usr/bin/v2ray"

SS_PORT = 8388
VMESS_PORT = 10086
VMESS_LEGACY_PORT = 10087
VLESS_PORT = 10443
VLESS_PLAIN_PORT = 10444  # behind the gRPC relay
GRPC_PORT = 10445
VMESS_H2_PORT = 10446
GRPC_SERVICE = "e2e.Tunnel"
GRPC_RELAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "core",
                          "testing", "grpc_relay.py")
SYSTEM_PYTHON = "/usr/bin/python3"  # with Debian's python3-grpcio
VLESS_NAME = "vless.e2e.test"
PASSWORD = "e2e shadowsocks password"
VMESS_ID = "7d3c0a4e-9f1b-4c2d-8e5a-6b7c8d9e0f12"
VLESS_ID = "2c9e4b1a-3d5f-4a6b-8c7d-9e0f1a2b3c4d"


def scenario(ns_ip):
    return {"servers": [
        {"remarks": "🇫🇮 Хельсинки", "outbound": {
            "tag": "proxy", "protocol": "shadowsocks",
            "settings": {"servers": [{"address": ns_ip, "port": SS_PORT,
                                      "method": "chacha20-ietf-poly1305", "password": PASSWORD}]}}},
        {"remarks": "🇳🇴 Осло", "outbound": {
            "tag": "proxy", "protocol": "vless",
            "settings": {"vnext": [{"address": ns_ip, "port": VLESS_PORT,
                                    "users": [{"id": VLESS_ID, "encryption": "none"}]}]},
            "streamSettings": {"network": "tcp", "security": "tls",
                               "tlsSettings": {"serverName": VLESS_NAME}}}},
        {"remarks": "🇸🇪 Стокгольм", "outbound": {
            "tag": "proxy", "protocol": "vmess",
            "settings": {"vnext": [{"address": ns_ip, "port": VMESS_PORT,
                                    "users": [{"id": VMESS_ID, "alterId": 0,
                                               "security": "aes-128-gcm"}]}]}}},
        {"remarks": "🇩🇰 Копенгаген", "outbound": {
            "tag": "proxy", "protocol": "vmess",
            "settings": {"vnext": [{"address": ns_ip, "port": VMESS_LEGACY_PORT,
                                    "users": [{"id": VMESS_ID, "alterId": 4,
                                               "security": "chacha20-poly1305"}]}]}}},
        {"remarks": "🇵🇱 Варшава", "outbound": {
            "tag": "proxy", "protocol": "vless",
            "settings": {"vnext": [{"address": ns_ip, "port": GRPC_PORT,
                                    "users": [{"id": VLESS_ID, "encryption": "none"}]}]},
            "streamSettings": {"network": "grpc", "grpcSettings": {"serviceName": GRPC_SERVICE}}}},
        {"remarks": "🇨🇿 Прага", "outbound": {
            "tag": "proxy", "protocol": "vmess",
            "settings": {"vnext": [{"address": ns_ip, "port": VMESS_H2_PORT,
                                    "users": [{"id": VMESS_ID, "alterId": 0}]}]},
            "streamSettings": {"network": "h2", "security": "tls",
                               "tlsSettings": {"serverName": VLESS_NAME},
                               "httpSettings": {"host": [VLESS_NAME], "path": "/h2"}}}},
    ]}


def certificates(st):
    """A test authority and a certificate for VLESS_NAME that it signed."""
    d = st.tmp
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    with open(os.path.join(d, "leaf.ext"), "w") as f:
        f.write("subjectAltName=DNS:%s\n" % VLESS_NAME)
    for args in (["req", "-x509"] + ec + ["-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                                          "-subj", "/CN=stavel-e2e-ca"],
                 ["req"] + ec + ["-keyout", "leaf.key", "-out", "leaf.csr", "-subj",
                                 "/CN=" + VLESS_NAME],
                 ["x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                  "-CAcreateserial", "-days", "2", "-extfile", "leaf.ext", "-out", "leaf.pem"]):
        subprocess.run(["openssl"] + args, cwd=d, check=True, capture_output=True)
    return os.path.join(d, "ca.pem")


def start_servers(st):
    """ss-server and v2ray on the namespace's address, as a provider runs them."""
    st._spawn([SS_SERVER, "-s", st.ns_ip, "-p", str(SS_PORT), "-k", PASSWORD,
               "-m", "chacha20-ietf-poly1305", "-u"], "ss-server.log")
    conf = os.path.join(st.tmp, "v2ray.json")
    with open(conf, "w") as f:
        json.dump({"log": {"loglevel": "warning"},
                   "inbounds": [
                       {"listen": st.ns_ip, "port": VMESS_PORT, "protocol": "vmess",
                        "settings": {"clients": [{"id": VMESS_ID, "alterId": 0}]}},
                       {"listen": st.ns_ip, "port": VMESS_LEGACY_PORT, "protocol": "vmess",
                        "settings": {"clients": [{"id": VMESS_ID, "alterId": 4}]}},
                       {"listen": st.ns_ip, "port": VLESS_PLAIN_PORT, "protocol": "vless",
                        "settings": {"clients": [{"id": VLESS_ID}], "decryption": "none"}},
                       {"listen": st.ns_ip, "port": VMESS_H2_PORT, "protocol": "vmess",
                        "settings": {"clients": [{"id": VMESS_ID, "alterId": 0}]},
                        "streamSettings": {"network": "http", "security": "tls",
                                           "httpSettings": {"host": [VLESS_NAME], "path": "/h2"},
                                           "tlsSettings": {"certificates": [{
                                               "certificateFile": os.path.join(st.tmp, "leaf.pem"),
                                               "keyFile": os.path.join(st.tmp, "leaf.key")}]}}},
                       {"listen": st.ns_ip, "port": VLESS_PORT, "protocol": "vless",
                        "settings": {"clients": [{"id": VLESS_ID}], "decryption": "none"},
                        "streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": {
                            "certificates": [{"certificateFile": os.path.join(st.tmp, "leaf.pem"),
                                              "keyFile": os.path.join(st.tmp, "leaf.key")}]}}}],
                   "outbounds": [{"protocol": "freedom"}]}, f)
    st._spawn([V2RAY, "-config", conf], "v2ray.log")
    st._spawn([SYSTEM_PYTHON, GRPC_RELAY, "--service", GRPC_SERVICE, "--listen", st.ns_ip,
               "--target", str(VLESS_PLAIN_PORT), "--plain", str(GRPC_PORT)], "grpc-relay.log")
    for port in (SS_PORT, VMESS_PORT, VMESS_LEGACY_PORT, VLESS_PORT, VLESS_PLAIN_PORT,
                 VMESS_H2_PORT, GRPC_PORT):
        st.wait_port(st.inside, st.ns_ip, port)


def through_all(suite):
    st = suite.st
    suite.sign_in_browser()
    code, body = suite.call("POST", "/v1/connect", timeout=90)
    check(code == 204, "POST /v1/connect answers 204", body)
    want = len(scenario(st.ns_ip)["servers"])
    s = suite.until(lambda s: len(s["servers"]) == want and all(x.get("alive") for x in s["servers"]),
                    "every encrypted server alive", 60)
    check(all(isinstance(x.get("delay_ms"), int) for x in s["servers"]), "delays", s)
    check(s["state"] == "connected", "connected", s)
    s = suite.until(lambda s: s["up"] > 0 and s["down"] > 0, "traffic counters move", 30)
    print("  servers %s; up %d, down %d" % (
        ", ".join("%s %d ms" % (x["name"], x["delay_ms"]) for x in s["servers"]), s["up"], s["down"]))
    for log in ("ss-server.log", "v2ray.log"):
        text = st.read(log)
        check(not re.search(r"\[Error\]|ERROR:|rejected", text), "%s without errors" % log, text)


def main():
    args = arguments("staveld")
    skip = skipped("the end-to-end suite", "its own network namespace",
                   ("ip", "curl", "openssl", SS_SERVER, V2RAY, SYSTEM_PYTHON),
                   " (scripts/install-deps installs it)")
    if not skip and subprocess.run([SYSTEM_PYTHON, "-c", "import grpc"],
                                   capture_output=True).returncode != 0:
        print("SKIPPED: the gRPC relay needs python3-grpcio (scripts/install-deps installs it)")
        return 77
    if skip:
        return skip
    with Stage(args.staveld) as st:
        # The service (and the core it starts) inherits this environment.
        os.environ["SSL_CERT_FILE"] = certificates(st)
        start_servers(st)
        suite = Suite(st)
        suite.sandbox("POST", "/_scenario", scenario(st.ns_ip))
        st.start()
        return run_steps(st, [("through_all", lambda: through_all(suite))], "staveld.log")


if __name__ == "__main__":
    sys.exit(main())
