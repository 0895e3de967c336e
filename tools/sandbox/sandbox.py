#!/usr/bin/env python3
"""Local stand-ins of the outside services, on loopback, for tests and the demo.

One HTTP port serves every service under its own prefix:

  /id/...                identity server (issuer http://127.0.0.1:PORT/id)
  /api/...               backend (base http://127.0.0.1:PORT/api)
  /catalog/api/...       update catalog (base http://127.0.0.1:PORT/catalog/api)
  /geo/releases/...      category-list release area
  /generate_204          connectivity check
  /_...                  control endpoints for tests

Two more ports run a SOCKS5 and an HTTP CONNECT proxy, which the backend's
server settings name as the servers. Behaviour is driven by a JSON scenario;
see README.md beside this file. Standard library only.
"""

import argparse
import base64
import copy
import hashlib
import json
import os
import secrets
import select
import signal
import socket
import socketserver
import sys
import threading
import time
import urllib.parse
from datetime import datetime, timedelta, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_SCENARIO = {
    "client_id": "orvane-desktop",
    "login": {},
    "tokens": {"expires_in": 3600, "rotate_refresh": True},
    "id_token": {},
    "account": {
        "id": "acc-1",
        "email": "user@example.com",
        "subject": "user-1",
        "active": True,
        "reason": "",
        "expires_at": "2027-06-30T21:00:00Z",
        "traffic": {"up": 1073741824, "down": 5368709120, "limit": None,
                    "resets_at": "2027-01-01T00:00:00Z"},
        "device_limit": 3,
        "grants": [{"source": "shop", "tier_name": "Стандарт", "live": True,
                    "expires_at": "2027-06-30T21:00:00Z"}],
        "devices": [],
    },
    "config_format": "core-json",
    "servers": [
        {"remarks": "🇳🇱 Амстердам", "protocol": "socks"},
        {"remarks": "🇩🇪 Франкфурт", "protocol": "http"},
    ],
    "catalog": {
        "identifier": "ru.orvane.stavel",
        "platform": "windows",
        "latest": None,
        "changelog": "",
        "mandatory": False,
        "published_at": "2026-12-20T10:00:00Z",
        "artifacts": None,
    },
    "geo": {
        "tag": "202612260000",
        "categories": {
            "CATEGORY-RU": ["yandex.ru", "vk.com", "mail.ru", "full:gosuslugi.ru"],
            "GOOGLE": ["google.com", "youtube.com", "googleadservices.com@ads"],
            "CATEGORY-ADS-ALL": ["doubleclick.net@ads", "regexp:^ads[0-9]+\\.example\\.com$@ads"],
        },
    },
    "faults": [],
}


def merge(base, over):
    """Deep merge of over onto base: objects merge, everything else replaces."""
    out = copy.deepcopy(base)
    for k, v in over.items():
        if isinstance(v, dict) and isinstance(out.get(k), dict):
            out[k] = merge(out[k], v)
        else:
            out[k] = copy.deepcopy(v)
    return out


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def now_rfc3339():
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def version_code(v):
    v = (v or "").strip()
    if v.startswith("v"):
        v = v[1:]
    parts = v.split(".")
    if len(parts) != 3:
        return None
    code = 0
    for p in parts:
        if not p.isdigit() or len(p) > 3 or (len(p) > 1 and p[0] == "0"):
            return None
        code = code * 1000 + int(p)
    return code


# ---- protocol buffers for dlc.dat ------------------------------------------

def pb_varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def pb_bytes(field, data):
    return pb_varint(field << 3 | 2) + pb_varint(len(data)) + data


def pb_int(field, n):
    return pb_varint(field << 3) + pb_varint(n)


DOMAIN_TYPES = {"keyword": 0, "regexp": 1, "domain": 2, "full": 3}


def geosite_list(categories):
    """GeoSiteList from {"CODE": ["[type:]value[@attr]...", ...]}."""
    out = bytearray()
    for code, domains in categories.items():
        site = pb_bytes(1, code.encode())
        for d in domains:
            value, *attrs = d.split("@")
            kind = 2
            if ":" in value and value.split(":", 1)[0] in DOMAIN_TYPES:
                k, value = value.split(":", 1)
                kind = DOMAIN_TYPES[k]
            dom = pb_int(1, kind) + pb_bytes(2, value.encode())
            for a in attrs:
                dom += pb_bytes(3, pb_bytes(1, a.encode()) + pb_int(2, 1))
            site += pb_bytes(2, dom)
        out += pb_bytes(1, site)
    return bytes(out)


# ---- proxies ---------------------------------------------------------------

class ProxyStats:
    def __init__(self):
        self.lock = threading.Lock()
        self.connections = 0
        self.bytes = 0

    def add(self, conns=0, n=0):
        with self.lock:
            self.connections += conns
            self.bytes += n

    def snapshot(self):
        with self.lock:
            return {"connections": self.connections, "bytes": self.bytes}


def relay(a, b, stats):
    socks = [a, b]
    try:
        while True:
            r, _, _ = select.select(socks, [], [], 60)
            if not r:
                return
            for s in r:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
                stats.add(n=len(data))
    except OSError:
        return
    finally:
        for s in socks:
            try:
                s.close()
            except OSError:
                pass


def recv_exact(s, n):
    buf = b""
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            raise ConnectionError("short read")
        buf += chunk
    return buf


class SocksHandler(socketserver.BaseRequestHandler):
    def handle(self):
        s = self.request
        stats = self.server.stats
        try:
            ver, n = recv_exact(s, 2)
            if ver != 5:
                return
            methods = recv_exact(s, n)
            if 0 in methods:
                s.sendall(b"\x05\x00")
            elif 2 in methods:
                s.sendall(b"\x05\x02")
                _, ulen = recv_exact(s, 2)
                recv_exact(s, ulen)
                (plen,) = recv_exact(s, 1)
                recv_exact(s, plen)
                s.sendall(b"\x01\x00")  # any user and password will do
            else:
                s.sendall(b"\x05\xff")
                return
            ver, cmd, _, atyp = recv_exact(s, 4)
            if atyp == 1:
                host = socket.inet_ntoa(recv_exact(s, 4))
            elif atyp == 3:
                (ln,) = recv_exact(s, 1)
                host = recv_exact(s, ln).decode()
            elif atyp == 4:
                host = socket.inet_ntop(socket.AF_INET6, recv_exact(s, 16))
            else:
                return
            port = int.from_bytes(recv_exact(s, 2), "big")
            if cmd != 1:
                s.sendall(b"\x05\x07\x00\x01" + b"\0" * 6)
                return
            try:
                up = socket.create_connection((host, port), timeout=10)
            except OSError:
                s.sendall(b"\x05\x05\x00\x01" + b"\0" * 6)
                return
            up.settimeout(None)
            s.sendall(b"\x05\x00\x00\x01" + socket.inet_aton("127.0.0.1") + b"\0\0")
            stats.add(conns=1)
            relay(s, up, stats)
        except (OSError, ConnectionError, ValueError):
            return


class ConnectHandler(socketserver.BaseRequestHandler):
    def handle(self):
        s = self.request
        stats = self.server.stats
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = s.recv(4096)
                if not chunk or len(head) > 65536:
                    return
                head += chunk
            line = head.split(b"\r\n", 1)[0].decode("latin-1").split()
            if len(line) < 2 or line[0] != "CONNECT":
                s.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            host, _, port = line[1].rpartition(":")
            try:
                up = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
            except (OSError, ValueError):
                s.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            up.settimeout(None)
            s.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            rest = head.split(b"\r\n\r\n", 1)[1]
            if rest:
                up.sendall(rest)
            stats.add(conns=1)
            relay(s, up, stats)
        except OSError:
            return


class ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, handler):
        super().__init__(("127.0.0.1", 0), handler)
        self.stats = ProxyStats()


# ---- state -----------------------------------------------------------------

class State:
    def __init__(self, scenario, ports):
        self.lock = threading.Lock()
        self.ports = ports
        self.requests = []
        self.load(scenario)

    def load(self, over):
        """Replaces the scenario (merged onto the defaults) and resets all state."""
        sc = merge(DEFAULT_SCENARIO, over or {})
        with self.lock:
            self.sc = sc
            self.faults = list(sc.get("faults") or [])
            self.codes = {}
            self.access = {}
            self.refresh = {}
            self.devices = []
            for d in sc["account"].get("devices") or []:
                self.devices.append(self.device_record(d))
            self.geo_data = geosite_list(sc["geo"]["categories"])
            self.geo_sum = hashlib.sha256(self.geo_data).hexdigest()

    @staticmethod
    def device_record(d):
        out = {
            "id": d.get("id") or "dev-" + secrets.token_hex(4),
            "name": d.get("name", ""),
            "platform": d.get("platform", "windows"),
            "up": d.get("up", 0),
            "down": d.get("down", 0),
            "last_seen_at": d.get("last_seen_at"),
            "created_at": d.get("created_at") or now_rfc3339(),
            "within_limit": True,
        }
        if d.get("install_id"):
            out["install_id"] = d["install_id"]
        return out

    def take_fault(self, method, path):
        with self.lock:
            for f in self.faults:
                if f.get("method") and f["method"].upper() != method:
                    continue
                want = f.get("path", "")
                if want.endswith("*"):
                    if not path.startswith(want[:-1]):
                        continue
                elif want != path:
                    continue
                times = f.get("times")
                if times is not None:
                    if times <= 0:
                        continue
                    f["times"] = times - 1
                return dict(f)
        return None

    def issue_tokens(self, nonce=""):
        with self.lock:
            sc = self.sc
            acc = sc["account"]
            expires = int(sc["tokens"].get("expires_in", 3600))
            at = "at-" + secrets.token_urlsafe(18)
            rt = "rt-" + secrets.token_urlsafe(18)
            self.access[at] = time.time() + expires
            self.refresh[rt] = True
            claims = {
                "iss": self.ports["issuer"],
                "sub": acc["subject"],
                "email": acc["email"],
                "aud": ["stavel", sc["client_id"]],
                "iat": int(time.time()),
                "exp": int(time.time()) + expires,
            }
            if nonce:
                claims["nonce"] = nonce
            claims.update(sc.get("id_token") or {})
        header = b64url(json.dumps({"alg": "none", "typ": "JWT"}).encode())
        payload = b64url(json.dumps(claims, ensure_ascii=False).encode())
        return {"access_token": at, "refresh_token": rt, "token_type": "Bearer",
                "expires_in": expires, "id_token": header + "." + payload + "."}

    def refresh_tokens(self, rt):
        with self.lock:
            if rt not in self.refresh:
                return None
            rotate = self.sc["tokens"].get("rotate_refresh", True)
            if rotate:
                del self.refresh[rt]
        out = self.issue_tokens()
        with self.lock:
            if not rotate:
                del self.refresh[out["refresh_token"]]
                out.pop("refresh_token")
        return out

    def token_ok(self, token):
        with self.lock:
            exp = self.access.get(token)
            return exp is not None and exp > time.time()

    def me(self):
        with self.lock:
            acc = self.sc["account"]
            limit = acc.get("device_limit")
            devices = []
            for i, d in enumerate(self.devices):
                d = {k: v for k, v in d.items() if k != "install_id"}
                d["within_limit"] = limit is None or i < limit
                devices.append(d)
            return {
                "account_id": acc["id"],
                "access": {
                    "active": acc["active"],
                    "reason": acc.get("reason", ""),
                    "expires_at": acc.get("expires_at"),
                    "traffic": acc["traffic"],
                    "device_limit": limit,
                },
                "devices": devices,
                "grants": acc.get("grants") or [],
            }

    def servers(self):
        with self.lock:
            out = []
            for s in self.sc["servers"]:
                if "outbound" in s:
                    out.append({"remarks": s.get("remarks", ""), "outbounds": [s["outbound"]]})
                    continue
                proto = s.get("protocol", "socks")
                port = s.get("port") or self.ports["socks_port" if proto == "socks" else "http_proxy_port"]
                server = {"address": s.get("address", "127.0.0.1"), "port": port}
                if s.get("users"):
                    server["users"] = s["users"]
                out.append({
                    "remarks": s.get("remarks", ""),
                    "outbounds": [
                        {"tag": "proxy", "protocol": proto, "settings": {"servers": [server]}},
                        {"tag": "direct", "protocol": "freedom"},
                    ],
                })
            return out


# ---- HTTP ------------------------------------------------------------------

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "sandbox"

    def log_message(self, fmt, *args):
        if not self.server.quiet:
            sys.stderr.write("sandbox: %s %s\n" % (self.address_string(), fmt % args))

    # -- plumbing
    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send(self, status, body=b"", ctype="application/json", headers=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body, ensure_ascii=False).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if body or status not in (204, 304):
            if ctype and "Content-Type" not in (headers or {}):
                self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and status not in (204, 304):
            self.wfile.write(body)

    def problem(self, status, code, message):
        self.send(status, {"code": code, "message": message})

    def oauth_error(self, status, error, desc=""):
        body = {"error": error}
        if desc:
            body["error_description"] = desc
        self.send(status, body)

    def do_GET(self):
        self.route()

    def do_POST(self):
        self.route()

    def do_DELETE(self):
        self.route()

    def do_HEAD(self):
        self.route()

    def do_PUT(self):
        self.route()

    def route(self):
        st = self.server.state
        u = urllib.parse.urlsplit(self.path)
        path, query = u.path, urllib.parse.parse_qs(u.query, keep_blank_values=True)
        raw = self.body()
        with st.lock:
            st.requests.append({
                "method": self.command,
                "path": path,
                "query": u.query,
                "headers": dict(self.headers.items()),
                "body": raw.decode("utf-8", "replace"),
            })
            del st.requests[:-500]
        if not path.startswith("/_"):
            f = st.take_fault(self.command, path)
            if f is not None:
                return self.fault(f)
        try:
            if path.startswith("/_"):
                return self.control(path, raw)
            if path.startswith("/id/"):
                return self.identity(path[3:], query, raw)
            if path.startswith("/api/"):
                return self.backend(path[4:], query, raw)
            if path.startswith("/catalog/api/"):
                return self.catalog(path[12:], query)
            if path.startswith("/geo/"):
                return self.geo(path[4:])
            if path == "/generate_204":
                # A check across a real network never takes 0 ms, which the
                # status leaves out; on loopback it could.
                time.sleep(0.003)
                return self.send(204)
            self.send(404, "not found\n", "text/plain")
        except (BrokenPipeError, ConnectionResetError):
            pass
        except Exception as e:  # a scenario with unexpected types, say: answer, don't hang up
            sys.stderr.write("sandbox: %s %s: %r\n" % (self.command, path, e))
            try:
                self.send(500, {"code": "sandbox_error", "message": repr(e)})
            except OSError:
                pass

    def fault(self, f):
        if f.get("delay_ms"):
            time.sleep(f["delay_ms"] / 1000)
        if f.get("hangup"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if "raw" in f:
            self.wfile.write(f["raw"].encode())
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        body = f.get("body", "")
        if not isinstance(body, str):
            body = json.dumps(body, ensure_ascii=False)
        body = body * int(f.get("repeat", 1))
        self.send(int(f.get("status", 500)), body, f.get("content_type", "application/json"),
                  f.get("headers"))

    # -- control
    def control(self, path, raw):
        st = self.server.state
        if path == "/_scenario" and self.command == "POST":
            try:
                over = json.loads(raw or b"{}")
            except ValueError as e:
                return self.problem(400, "bad_scenario", str(e))
            st.load(over)
            return self.send(204)
        if path == "/_faults" and self.command == "POST":
            try:
                more = json.loads(raw or b"[]")
            except ValueError as e:
                return self.problem(400, "bad_faults", str(e))
            with st.lock:
                st.faults.extend(more if isinstance(more, list) else [more])
            return self.send(204)
        if path == "/_token" and self.command == "POST":
            return self.send(200, st.issue_tokens())
        if path == "/_requests" and self.command == "GET":
            with st.lock:
                return self.send(200, list(st.requests))
        if path == "/_requests" and self.command == "DELETE":
            with st.lock:
                st.requests.clear()
            return self.send(204)
        if path == "/_state" and self.command == "GET":
            with st.lock:
                out = {
                    "devices": list(st.devices),
                    "access_tokens": len(st.access),
                    "refresh_tokens": len(st.refresh),
                    "faults_left": [f for f in st.faults if f.get("times") is None or f["times"] > 0],
                    "geo_sha256": st.geo_sum,
                }
            out["proxies"] = {"socks": self.server.socks.stats.snapshot(),
                              "http": self.server.http_proxy.stats.snapshot()}
            return self.send(200, out)
        self.problem(404, "not_found", "no such control endpoint")

    # -- identity server
    def identity(self, path, q, raw):
        st = self.server.state
        first = lambda d, k: (d.get(k) or [""])[0]
        if path == "/oauth2/auth" and self.command == "GET":
            sc = st.sc
            redirect = first(q, "redirect_uri")
            ru = urllib.parse.urlsplit(redirect)
            if ru.scheme != "http" or ru.hostname not in ("127.0.0.1", "localhost", "::1"):
                return self.send(400, "<h1>redirect_uri must be a loopback http address</h1>", "text/html")
            if first(q, "client_id") != sc["client_id"]:
                return self.send(400, "<h1>unknown client</h1>", "text/html")
            state = first(q, "state")
            sep = "&" if ru.query else "?"
            login = sc.get("login") or {}
            if login.get("error"):
                params = {"error": login["error"], "state": state}
                if login.get("error_description"):
                    params["error_description"] = login["error_description"]
                return self.send(302, headers={"Location": redirect + sep + urllib.parse.urlencode(params)})
            problems = []
            if first(q, "response_type") != "code":
                problems.append("response_type")
            if first(q, "code_challenge_method") != "S256" or not first(q, "code_challenge"):
                problems.append("code_challenge")
            if not state:
                problems.append("state")
            if problems:
                params = {"error": "invalid_request",
                          "error_description": "bad " + ", ".join(problems), "state": state}
                return self.send(302, headers={"Location": redirect + sep + urllib.parse.urlencode(params)})
            code = "code-" + secrets.token_urlsafe(12)
            with st.lock:
                st.codes[code] = {"redirect": redirect, "challenge": first(q, "code_challenge"),
                                  "nonce": first(q, "nonce"), "client_id": first(q, "client_id")}
            loc = redirect + sep + urllib.parse.urlencode({"code": code, "state": state})
            return self.send(302, headers={"Location": loc})

        if path in ("/oauth2/token", "/oauth2/revoke") and self.command == "POST":
            if not (self.headers.get("Content-Type") or "").startswith("application/x-www-form-urlencoded"):
                return self.oauth_error(400, "invalid_request", "form body expected")
            form = urllib.parse.parse_qs(raw.decode("utf-8", "replace"), keep_blank_values=True)
            if first(form, "client_id") != st.sc["client_id"]:
                return self.oauth_error(401, "invalid_client", "unknown client")
            if path == "/oauth2/revoke":
                with st.lock:
                    st.refresh.pop(first(form, "token"), None)
                return self.send(200, b"", None)
            grant = first(form, "grant_type")
            if grant == "authorization_code":
                with st.lock:
                    c = st.codes.pop(first(form, "code"), None)
                if c is None:
                    return self.oauth_error(400, "invalid_grant", "unknown or used code")
                if c["redirect"] != first(form, "redirect_uri"):
                    return self.oauth_error(400, "invalid_grant", "redirect_uri differs")
                challenge = b64url(hashlib.sha256(first(form, "code_verifier").encode()).digest())
                if challenge != c["challenge"]:
                    return self.oauth_error(400, "invalid_grant", "PKCE verification failed")
                return self.send(200, st.issue_tokens(c["nonce"]))
            if grant == "refresh_token":
                out = st.refresh_tokens(first(form, "refresh_token"))
                if out is None:
                    return self.oauth_error(400, "invalid_grant", "refresh token is not valid")
                return self.send(200, out)
            return self.oauth_error(400, "unsupported_grant_type")
        self.send(404, {"error": "not_found"})

    # -- backend
    def backend(self, path, q, raw):
        st = self.server.state
        auth = self.headers.get("Authorization") or ""
        if not auth.startswith("Bearer ") or not st.token_ok(auth[7:]):
            return self.problem(401, "unauthorized", "token missing or expired")
        parts = path.split("/")  # "", "v1", "me", ...
        if parts[:3] != ["", "v1", "me"]:
            return self.problem(404, "not_found", "no such endpoint")
        rest = parts[3:]
        if not rest and self.command == "GET":
            return self.send(200, st.me())
        if rest == ["devices"] and self.command == "POST":
            try:
                req = json.loads(raw)
                if not isinstance(req, dict) or not isinstance(req.get("name"), str) or not req["name"]:
                    raise ValueError("name is required")
            except ValueError as e:
                return self.problem(400, "bad_request", str(e))
            with st.lock:
                limit = st.sc["account"].get("device_limit")
                inst = req.get("install_id")
                for i, d in enumerate(st.devices):
                    if inst and d.get("install_id") == inst:
                        out = dict(d)
                        break
                else:
                    if limit is not None and len(st.devices) >= limit:
                        out = None
                    else:
                        d = State.device_record({"name": req["name"], "platform": req.get("platform", ""),
                                                 "install_id": inst})
                        st.devices.append(d)
                        out = dict(d)
            if out is None:
                return self.problem(409, "device_limit", "Достигнут лимит устройств тарифа")
            out.pop("install_id", None)
            return self.send(201, out)
        if len(rest) >= 2 and rest[0] == "devices":
            dev_id = urllib.parse.unquote(rest[1])
            with st.lock:
                idx = next((i for i, d in enumerate(st.devices) if d["id"] == dev_id), None)
            if idx is None:
                return self.problem(404, "not_found", "no such device")
            if len(rest) == 2 and self.command == "DELETE":
                with st.lock:
                    st.devices = [d for d in st.devices if d["id"] != dev_id]
                return self.send(204)
            if rest[2:] == ["config"] and self.command == "GET":
                fmt = (q.get("format") or [""])[0]
                if fmt != st.sc["config_format"]:
                    return self.problem(400, "unsupported_format", "unknown format %r" % fmt)
                return self.send(200, st.servers())
        self.problem(404, "not_found", "no such endpoint")

    # -- update catalog
    def catalog(self, path, q):
        st = self.server.state
        parts = path.split("/")  # "", "v1", "updates", platform, identifier
        if len(parts) != 5 or parts[:3] != ["", "v1", "updates"] or self.command != "GET":
            return self.problem(404, "not_found", "no such endpoint")
        platform = urllib.parse.unquote(parts[3])
        ident = urllib.parse.unquote(parts[4])
        cat = st.sc["catalog"]
        if ident != cat["identifier"] or platform != cat["platform"]:
            return self.problem(404, "not_found", "package not found")
        have = version_code((q.get("version") or [""])[0])
        if have is None:
            return self.problem(400, "bad_version", "version must be MAJOR.MINOR.PATCH")
        latest = cat.get("latest")
        if not latest or version_code(latest) is None or version_code(latest) <= have:
            return self.send(204)
        arch = (q.get("arch") or ["amd64"])[0]
        kinds = [k for k in (q.get("kind") or [""])[0].split(",") if k] or ["zip"]
        name = latest[1:] if latest.startswith("v") else latest
        artifacts = cat.get("artifacts")
        if artifacts is None:
            artifacts = [{
                "id": "art-%s-%s" % (name, k), "kind": k, "arch": arch, "variant": "",
                "file_name": "orvane-stavel-%s-%s-%s.%s" % (name, platform, arch, k),
                "sha256": hashlib.sha256(("%s.%s" % (name, k)).encode()).hexdigest(),
                "size_bytes": 12345678, "signature": "",
                "url": "%s/catalog/files/orvane-stavel-%s.%s" % (self.server.base, name, k),
            } for k in kinds]
        self.send(200, {
            "version_code": version_code(latest),
            "version_name": latest,
            "channel": (q.get("channel") or ["stable"])[0],
            "changelog": cat.get("changelog", ""),
            "published_at": cat.get("published_at"),
            "mandatory": bool(cat.get("mandatory")),
            "artifacts": artifacts,
        })

    # -- category-list release area
    def geo(self, path):
        st = self.server.state
        if self.command not in ("GET", "HEAD"):
            return self.send(405, "", "text/plain")
        latest = "/releases/latest/download/"
        if path.startswith(latest):
            name = path[len(latest):]
            return self.send(302, headers={
                "Location": "/geo/releases/download/%s/%s" % (st.sc["geo"]["tag"], name)})
        prefix = "/releases/download/"
        if path.startswith(prefix):
            tag, _, name = path[len(prefix):].partition("/")
            if tag == st.sc["geo"]["tag"]:
                if name == "dlc.dat":
                    return self.send(200, st.geo_data, "application/octet-stream")
                if name == "dlc.dat.sha256sum":
                    return self.send(200, "%s  dlc.dat\n" % st.geo_sum, "text/plain")
        self.send(404, "Not Found", "text/plain")


class HTTPServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def write_atomic(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port", type=int, default=0, help="HTTP port (0: a free one)")
    ap.add_argument("--scenario", help="JSON scenario file")
    ap.add_argument("--port-file", help="write the ports and addresses here as JSON once listening")
    ap.add_argument("--quiet", action="store_true", help="no request log on standard error")
    args = ap.parse_args()

    scenario = {}
    if args.scenario:
        with open(args.scenario, encoding="utf-8") as f:
            scenario = json.load(f)

    socks = ProxyServer(SocksHandler)
    http_proxy = ProxyServer(ConnectHandler)
    srv = HTTPServer(("127.0.0.1", args.port), Handler)
    port = srv.server_address[1]
    base = "http://127.0.0.1:%d" % port
    ports = {
        "port": port,
        "socks_port": socks.server_address[1],
        "http_proxy_port": http_proxy.server_address[1],
        "issuer": base + "/id",
        "api": base + "/api",
        "catalog": base + "/catalog/api",
        "geo_source": base + "/geo/releases/latest/download/dlc.dat",
        "probe": base + "/generate_204",
    }
    srv.base = base
    srv.quiet = args.quiet
    srv.socks = socks
    srv.http_proxy = http_proxy
    srv.state = State(scenario, ports)

    for s in (socks, http_proxy):
        threading.Thread(target=s.serve_forever, daemon=True).start()

    def stop(*_):
        threading.Thread(target=srv.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    text = json.dumps(ports)
    if args.port_file:
        write_atomic(args.port_file, text)
    print(text, flush=True)
    srv.serve_forever()
    socks.shutdown()
    http_proxy.shutdown()


if __name__ == "__main__":
    main()
