"""Three network namespaces for the packet path, made and removed by the
test itself:

    client (the proxy core, curl)  --  gateway (Dante, tinyproxy)  --  remote
    10.214.N.2/30                      10.214.N.1/30 | 198.51.100.1/24      198.51.100.10/24
                                                     | 203.0.113.1/24       203.0.113.10/24

The remote side holds an HTTP server (it logs each request's source address,
so a test can tell a proxied request from a direct one) and a UDP echo on
ports 7 and 443. The gateway forwards, so traffic the core sends straight out
reaches the remote side too, from the client's own address. Python 3 standard
library only; needs root."""

import json
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import HTTP_PORT, SOCKS_PORT, Processes, free_net, reap, run  # noqa: E402

REMOTE = "198.51.100.10"
REMOTE_VIA_HTTP = "198.51.100.11"
REMOTE_BY_PROGRAM = "198.51.100.12"
REMOTE_DIRECT = "203.0.113.10"
DOH_ADDRS = ("1.1.1.1", "8.8.8.8")

# The remote side's servers: HTTP on 80 (GET /big?n=BYTES streams that many
# bytes), UDP echo on 7 and 443, TCP echo on 7, and on TCP 9 a server that reads the whole
# request up to the client's FIN and only then answers and ends its side.
REMOTE_SERVERS = r'''
import http.server, socket, socketserver, sys, threading
log = open(sys.argv[1], "a", buffering=1)
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        log.write("GET %s from %s\n" % (self.path, self.client_address[0]))
        n = 2
        if self.path.startswith("/big?n="):
            n = int(self.path[7:])
        self.send_response(200)
        self.send_header("Content-Length", str(n))
        self.end_headers()
        chunk = bytes(range(256)) * 256  # a pattern, so that a test can check the bytes
        left = n if n != 2 else 0
        if n == 2:
            self.wfile.write(b"ok")
        while left > 0:
            k = min(left, len(chunk))
            try:
                self.wfile.write(chunk[:k])
            except OSError:
                return
            left -= k
    def log_message(self, *a):
        pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 2048
def echo(port):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("0.0.0.0", port))
    while True:
        d, a = u.recvfrom(65535)
        log.write("UDP %d from %s\n" % (port, a[0]))
        u.sendto(d, a)
# A DNS-over-HTTPS stand-in (RFC 8484 POST and GET) on 443: example.test
# has one A record; every other name does not exist.
import base64, ssl, struct
def answer(q):
    if len(q) < 12:
        return b""
    at, labels = 12, []
    while at < len(q) and q[at]:
        labels.append(q[at + 1:at + 1 + q[at]].decode(errors="replace"))
        at += 1 + q[at]
    qtype = struct.unpack(">H", q[at + 1:at + 3])[0]
    name = ".".join(labels).lower()
    log.write("DOH %s %d\n" % (name, qtype))
    question = q[12:at + 5]
    if name == "example.test" and qtype == 1:
        rr = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton("203.0.113.10")
        return q[:2] + b"\x81\x80" + struct.pack(">HHHH", 1, 1, 0, 0) + question + rr
    rcode = 0 if name == "example.test" else 3
    return q[:2] + bytes([0x81, 0x80 | rcode]) + struct.pack(">HHHH", 1, 0, 0, 0) + question
class D(H):
    def do_POST(self):
        q = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.reply(answer(q))
    def do_GET(self):
        b = self.path.split("dns=", 1)[-1]
        self.reply(answer(base64.urlsafe_b64decode(b + "=" * (-len(b) % 4))))
    def reply(self, a):
        self.send_response(200)
        self.send_header("Content-Type", "application/dns-message")
        self.send_header("Content-Length", str(len(a)))
        self.end_headers()
        self.wfile.write(a)
def doh():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    srv = S(("0.0.0.0", 443), D)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    srv.serve_forever()
def after_fin(c):
    with c:
        got = b""
        while True:
            d = c.recv(65536)
            if not d:
                break
            got += d
        log.write("FIN after %d bytes\n" % len(got))
        c.sendall(b"answer to " + got[:64] + b" " + b"z" * 100000)
        c.shutdown(socket.SHUT_WR)
        c.settimeout(5)
        try:
            c.recv(1)
        except OSError:
            pass
def half_close():
    t = socket.socket()
    t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    t.bind(("0.0.0.0", 9))
    t.listen(64)
    while True:
        c, _ = t.accept()
        threading.Thread(target=after_fin, args=(c,), daemon=True).start()
# TCP echo on 7 for many connections at once, on one thread.
def tcp_echo():
    import selectors
    sel = selectors.DefaultSelector()
    t = socket.socket()
    t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    t.bind(("0.0.0.0", 7))
    t.listen(4096)
    t.setblocking(False)
    sel.register(t, selectors.EVENT_READ)
    while True:
        for k, _ in sel.select():
            if k.fileobj is t:
                try:
                    c, _ = t.accept()
                except OSError:
                    continue
                c.setblocking(False)
                sel.register(c, selectors.EVENT_READ)
                continue
            try:
                d = k.fileobj.recv(65536)
            except OSError:
                d = b""
            if d:
                try:
                    k.fileobj.send(d)
                except OSError:
                    pass
            else:
                sel.unregister(k.fileobj)
                k.fileobj.close()
for p in (7, 443):
    threading.Thread(target=echo, args=(p,), daemon=True).start()
threading.Thread(target=half_close, daemon=True).start()
threading.Thread(target=tcp_echo, daemon=True).start()
threading.Thread(target=doh, daemon=True).start()
S(("0.0.0.0", 80), H).serve_forever()
'''


class NetStage(Processes):
    def __init__(self):
        super().__init__("stv-net-")
        pid = os.getpid()
        self.cli, self.gw, self.rem = "stvc%d" % pid, "stvg%d" % pid, "stvr%d" % pid
        self.net = free_net("10.214")
        self.gw_ip = "10.214.%d.1" % self.net
        self.cli_ip = "10.214.%d.2" % self.net
        self.cli_if = "stvc%d" % (pid % 100000)

    def _setup(self):
        self._namespaces()
        self._servers()

    def ns(self, name, *args, **kw):
        return run("ip", "netns", "exec", name, *args, **kw)

    @staticmethod
    def inside(name):
        """What makes a command line run in the namespace name."""
        return lambda *args: ["ip", "netns", "exec", name] + list(args)

    def _namespaces(self):
        for n in (self.cli, self.gw, self.rem):
            run("ip", "netns", "add", n)
            run("ip", "-n", n, "link", "set", "lo", "up")
        pid = os.getpid() % 100000
        a, b = "stva%d" % pid, "stvb%d" % pid
        # Each end is made inside its namespace: a name such as "r0" would
        # clash in the host's namespace with another stage starting beside.
        run("ip", "link", "add", a, "netns", self.gw, "type", "veth", "peer", "name", self.cli_if,
            "netns", self.cli)
        c, g, r = ["ip", "-n", self.cli], ["ip", "-n", self.gw], ["ip", "-n", self.rem]
        run(*c, "addr", "add", self.cli_ip + "/30", "dev", self.cli_if)
        run(*c, "link", "set", self.cli_if, "up")
        run(*c, "route", "add", "default", "via", self.gw_ip)
        run(*g, "addr", "add", self.gw_ip + "/30", "dev", a)
        run(*g, "link", "set", a, "up")
        run("ip", "link", "add", b, "netns", self.gw, "type", "veth", "peer", "name", "r0",
            "netns", self.rem)
        run(*g, "addr", "add", "198.51.100.1/24", "dev", b)
        run(*g, "addr", "add", "203.0.113.1/24", "dev", b)
        run(*g, "link", "set", b, "up")
        run(*r, "addr", "add", REMOTE + "/24", "dev", "r0")
        run(*r, "addr", "add", REMOTE_VIA_HTTP + "/24", "dev", "r0")
        run(*r, "addr", "add", REMOTE_BY_PROGRAM + "/24", "dev", "r0")
        run(*r, "addr", "add", REMOTE_DIRECT + "/24", "dev", "r0")
        run(*r, "link", "set", "r0", "up")
        run(*r, "route", "add", "default", "via", "198.51.100.1")
        # The public DNS-over-HTTPS addresses the configuration names live
        # on the remote side too, with a certificate only the test trusts.
        for a in DOH_ADDRS:
            run(*r, "addr", "add", a + "/32", "dev", "r0")
            run(*g, "route", "add", a + "/32", "via", REMOTE)
        self.ns(self.gw, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        # IPv6 on in the client, so that programs there try it.
        self.ns(self.cli, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=0", check=False)

    def with_ipv6(self):
        """IPv6 across the stage as well, for the tests that need a remote
        IPv6 site: the client 2001:db8:1::2/64 behind the gateway, the remote
        side 2001:db8:100::10/64 with an HTTP server on port 8080."""
        pid = os.getpid() % 100000
        a, b = "stva%d" % pid, "stvb%d" % pid
        c, g, r = ["ip", "-n", self.cli], ["ip", "-n", self.gw], ["ip", "-n", self.rem]
        run(*c, "-6", "addr", "add", "2001:db8:1::2/64", "dev", self.cli_if, "nodad")
        run(*c, "-6", "route", "add", "default", "via", "2001:db8:1::1")
        run(*g, "-6", "addr", "add", "2001:db8:1::1/64", "dev", a, "nodad")
        run(*g, "-6", "addr", "add", "2001:db8:100::1/64", "dev", b, "nodad")
        run(*r, "-6", "addr", "add", "2001:db8:100::10/64", "dev", "r0", "nodad")
        run(*r, "-6", "route", "add", "default", "via", "2001:db8:100::1")
        self.ns(self.gw, "sysctl", "-qw", "net.ipv6.conf.all.forwarding=1")
        self.spawn(self.rem, ["python3", "-m", "http.server", "8080", "--bind", "2001:db8:100::10",
                              "--directory", self.tmp], "remote6.log")
        self.wait_port(self.inside(self.rem), "2001:db8:100::10", 8080)

    def spawn(self, ns, args, log, stdin=subprocess.DEVNULL, stdout=None, env=None):
        return self.popen(["ip", "netns", "exec", ns] + list(args), log, stdin, stdout, env)

    def _servers(self):
        script = os.path.join(self.tmp, "remote.py")
        with open(script, "w") as f:
            f.write(REMOTE_SERVERS)
        self.cert = os.path.join(self.tmp, "doh.pem")
        key = os.path.join(self.tmp, "doh.key")
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
            self.cert, "-days", "2", "-subj", "/CN=1.1.1.1",
            "-addext", "subjectAltName=" + ",".join("IP:" + a for a in DOH_ADDRS))
        self.spawn(self.rem, ["python3", script, os.path.join(self.tmp, "remote.log"), self.cert,
                              key], "remote.err")
        self.start_proxies(self.inside(self.gw), self.gw_ip, "198.51.100.1",
                           "command: connect udpassociate udpreply\n log: connect disconnect",
                           os.path.join(self.tmp, "danted.log"), "danted.err", "Connect")
        self.wait_port(self.inside(self.rem), REMOTE, 80)
        self.wait_port(self.inside(self.rem), DOH_ADDRS[0], 443)

    def _teardown(self):
        for n in (self.cli, self.gw, self.rem):
            run("ip", "netns", "del", n, check=False)


class Core:
    """`staveld core` in the client namespace with one configuration; the
    adapter gets the addresses and routes the service would give it."""

    MARK = "\x1eOV "

    def __init__(self, st, staveld, config, name):
        self.st = st
        env = dict(os.environ, SSL_CERT_FILE=st.cert)
        self.p = st.spawn(st.cli, [staveld, "core"], "core.log", stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, env=env)
        self.p.stdin.write((json.dumps(config) + "\n").encode())
        self.p.stdin.flush()
        answer = self._answer(30)
        if answer != "ok":
            raise RuntimeError("the core refused its configuration: %s\n%s"
                               % (answer, st.read("core.log")))
        self.dev = name
        c = ["ip", "-n", st.cli]
        run(*c, "addr", "add", "172.19.0.1/30", "dev", name)
        run(*c, "-6", "addr", "add", "fdfe:dcba:9876::1/126", "dev", name, check=False)
        run(*c, "link", "set", name, "up")
        for r in ("0.0.0.0/1", "128.0.0.0/1"):
            run(*c, "route", "add", r, "dev", name)
        for r in ("::/1", "8000::/1"):
            run(*c, "-6", "route", "add", r, "dev", name, check=False)

    def _answer(self, limit):
        end = time.time() + limit
        while time.time() < end:
            line = self.p.stdout.readline().decode(errors="replace")
            if not line:
                return None
            if line.startswith(self.MARK):
                return line[len(self.MARK):].strip()
        return None

    def ask(self, line):
        self.p.stdin.write((line + "\n").encode())
        self.p.stdin.flush()
        return self._answer(5)

    def counter(self, name):
        return int(self.ask("sum " + name))

    def stop(self, limit=10):
        try:
            self.p.stdin.close()
        except OSError:
            pass
        return reap(self.p, limit)


def core_config(st, name, rules, sniffing=True):
    """A configuration shaped like the service's: two granted servers, the
    fixed outbounds and the rules given, all bound to the client's
    interface."""
    bind = {"sockopt": {"interface": st.cli_if}}
    server = lambda proto, port: {"servers": [{"address": st.gw_ip, "port": port}]}
    return {
        "dns": {"tag": "dns", "servers": ["https://1.1.1.1/dns-query"], "queryStrategy": "UseIPv4"},
        "inbounds": [{"tag": "tun", "protocol": "tun", "port": 0,
                      "settings": {"name": name, "mtu": 1500},
                      "sniffing": {"enabled": sniffing, "destOverride": ["http", "tls", "quic"],
                                   "routeOnly": True}}],
        "log": {"loglevel": "error"},
        "outbounds": [
            {"tag": "p0", "protocol": "socks", "settings": server("socks", SOCKS_PORT),
             "streamSettings": bind},
            {"tag": "p1", "protocol": "http", "settings": server("http", HTTP_PORT),
             "streamSettings": bind},
            {"tag": "direct", "protocol": "freedom", "streamSettings": bind},
            {"tag": "block", "protocol": "blackhole"},
            {"tag": "dns-out", "protocol": "dns"},
        ],
        "policy": {"system": {"statsOutboundUplink": True, "statsOutboundDownlink": True}},
        "routing": {"domainStrategy": "AsIs", "rules": [
            {"type": "field", "inboundTag": ["tun"], "port": "53", "outboundTag": "dns-out"},
            {"type": "field", "ip": ["10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                                     "172.16.0.0/12", "192.168.0.0/16", "fc00::/7", "fe80::/10",
                                     "::1/128"], "outboundTag": "direct"},
            {"type": "field", "ip": ["::/0"], "outboundTag": "block"},
        ] + rules},
        "stats": {},
    }
