#!/usr/bin/env python3
"""Checks that the sandbox plays its services as its README says."""

import base64
import hashlib
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


class Sandbox:
    def __init__(self, scenario=None):
        self.dir = tempfile.TemporaryDirectory()
        pf = os.path.join(self.dir.name, "ports.json")
        args = [sys.executable, os.path.join(HERE, "sandbox.py"), "--port-file", pf, "--quiet"]
        if scenario is not None:
            sf = os.path.join(self.dir.name, "scenario.json")
            with open(sf, "w") as f:
                json.dump(scenario, f)
            args += ["--scenario", sf]
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL)
        for _ in range(200):
            if os.path.exists(pf):
                break
            time.sleep(0.05)
        with open(pf) as f:
            self.ports = json.load(f)

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.dir.cleanup()

    def req(self, method, path, body=None, headers=None, timeout=10):
        c = http.client.HTTPConnection("127.0.0.1", self.ports["port"], timeout=timeout)
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            data = r.read()
            return r.status, dict(r.getheaders()), data
        finally:
            c.close()

    def form(self, path, fields):
        return self.req("POST", path, urllib.parse.urlencode(fields),
                        {"Content-Type": "application/x-www-form-urlencoded"})


class SandboxTest(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox({"account": {"device_limit": 1}, "tokens": {"rotate_refresh": True}})

    def tearDown(self):
        self.sb.close()

    def sign_in(self, redirect="http://127.0.0.1:5555/callback"):
        verifier = b64url(os.urandom(32))
        q = urllib.parse.urlencode({
            "response_type": "code", "client_id": "orvane-desktop", "redirect_uri": redirect,
            "scope": "openid offline_access email profile", "audience": "stavel", "state": "st-1",
            "nonce": "n-1", "code_challenge": b64url(hashlib.sha256(verifier.encode()).digest()),
            "code_challenge_method": "S256"})
        st, h, _ = self.sb.req("GET", "/id/oauth2/auth?" + q)
        self.assertEqual(st, 302)
        loc = urllib.parse.urlsplit(h["Location"])
        self.assertEqual(loc.netloc + loc.path, "127.0.0.1:5555/callback")
        got = urllib.parse.parse_qs(loc.query)
        self.assertEqual(got["state"], ["st-1"])
        return got["code"][0], verifier, redirect

    def test_sign_in_with_pkce_refresh_and_revoke(self):
        code, verifier, redirect = self.sign_in()
        bad = self.sb.form("/id/oauth2/token", {"grant_type": "authorization_code", "code": code,
                                                "code_verifier": verifier + "x", "redirect_uri": redirect,
                                                "client_id": "orvane-desktop"})
        self.assertEqual((bad[0], json.loads(bad[2])["error"]), (400, "invalid_grant"))

        code, verifier, redirect = self.sign_in()
        st, _, body = self.sb.form("/id/oauth2/token", {
            "grant_type": "authorization_code", "code": code, "code_verifier": verifier,
            "redirect_uri": redirect, "client_id": "orvane-desktop"})
        self.assertEqual(st, 200, body)
        tok = json.loads(body)
        parts = tok["id_token"].split(".")
        self.assertEqual(len(parts), 3)
        claims = json.loads(base64.urlsafe_b64decode(parts[1] + "=" * (-len(parts[1]) % 4)))
        self.assertEqual(claims["iss"], self.sb.ports["issuer"])
        self.assertIn("orvane-desktop", claims["aud"])
        self.assertEqual((claims["nonce"], claims["email"], claims["sub"]), ("n-1", "user@example.com", "user-1"))

        # The code is single-use.
        again = self.sb.form("/id/oauth2/token", {"grant_type": "authorization_code", "code": code,
                                                  "code_verifier": verifier, "redirect_uri": redirect,
                                                  "client_id": "orvane-desktop"})
        self.assertEqual(again[0], 400)

        st, _, body = self.sb.form("/id/oauth2/token", {"grant_type": "refresh_token", "client_id": "orvane-desktop",
                                                        "refresh_token": tok["refresh_token"]})
        self.assertEqual(st, 200)
        new = json.loads(body)
        self.assertNotEqual(new["refresh_token"], tok["refresh_token"])
        self.assertNotIn("nonce", json.loads(base64.urlsafe_b64decode(new["id_token"].split(".")[1] + "==")))
        st, _, body = self.sb.form("/id/oauth2/token", {"grant_type": "refresh_token", "client_id": "orvane-desktop",
                                                        "refresh_token": tok["refresh_token"]})
        self.assertEqual((st, json.loads(body)["error"]), (400, "invalid_grant"))

        self.assertEqual(self.sb.form("/id/oauth2/revoke", {"token": new["refresh_token"],
                                                            "token_type_hint": "refresh_token",
                                                            "client_id": "orvane-desktop"})[0], 200)
        st, _, body = self.sb.form("/id/oauth2/token", {"grant_type": "refresh_token", "client_id": "orvane-desktop",
                                                        "refresh_token": new["refresh_token"]})
        self.assertEqual(st, 400)

        auth = {"Authorization": "Bearer " + new["access_token"]}
        self.assertEqual(self.sb.req("GET", "/api/v1/me", headers=auth)[0], 200)
        self.assertEqual(self.sb.req("GET", "/api/v1/me")[0], 401)

    def test_login_error_and_bad_requests(self):
        self.sb.req("POST", "/_scenario", {"login": {"error": "access_denied", "error_description": "no"}})
        st, h, _ = self.sb.req("GET", "/id/oauth2/auth?" + urllib.parse.urlencode({
            "client_id": "orvane-desktop", "redirect_uri": "http://127.0.0.1:1/callback", "state": "s"}))
        self.assertEqual(st, 302)
        q = urllib.parse.parse_qs(urllib.parse.urlsplit(h["Location"]).query)
        self.assertEqual((q["error"], q["error_description"], q["state"]), (["access_denied"], ["no"], ["s"]))
        st, _, _ = self.sb.req("GET", "/id/oauth2/auth?" + urllib.parse.urlencode({
            "client_id": "orvane-desktop", "redirect_uri": "https://evil.example/cb", "state": "s"}))
        self.assertEqual(st, 400)

    def test_backend_devices_and_servers(self):
        _, _, body = self.sb.req("POST", "/_token")
        auth = {"Authorization": "Bearer " + json.loads(body)["access_token"]}
        st, _, body = self.sb.req("POST", "/api/v1/me/devices", {"name": "pc", "platform": "windows",
                                                                 "install_id": "i1"}, auth)
        self.assertEqual(st, 201)
        dev = json.loads(body)
        self.assertNotIn("install_id", dev)
        # The same install id gets the same device, even at the limit.
        st, _, body = self.sb.req("POST", "/api/v1/me/devices", {"name": "pc", "install_id": "i1"}, auth)
        self.assertEqual((st, json.loads(body)["id"]), (201, dev["id"]))
        st, _, body = self.sb.req("POST", "/api/v1/me/devices", {"name": "pc2"}, auth)
        self.assertEqual((st, json.loads(body)["code"]), (409, "device_limit"))

        st, _, body = self.sb.req("GET", "/api/v1/me/devices/%s/config?format=core-json" % dev["id"], headers=auth)
        self.assertEqual(st, 200)
        servers = json.loads(body)
        self.assertEqual([s["outbounds"][0]["settings"]["servers"][0]["port"] for s in servers],
                         [self.sb.ports["socks_port"], self.sb.ports["http_proxy_port"]])
        self.assertEqual(self.sb.req("GET", "/api/v1/me/devices/%s/config?format=x" % dev["id"],
                                     headers=auth)[0], 400)
        self.assertEqual(self.sb.req("DELETE", "/api/v1/me/devices/" + dev["id"], headers=auth)[0], 204)
        st, _, body = self.sb.req("DELETE", "/api/v1/me/devices/" + dev["id"], headers=auth)
        self.assertEqual((st, json.loads(body)["code"]), (404, "not_found"))

    def test_proxies_relay(self):
        srv = socket.socket()
        srv.bind(("127.0.0.1", 0))
        srv.listen()
        port = srv.getsockname()[1]
        s = socket.create_connection(("127.0.0.1", self.sb.ports["socks_port"]))
        s.sendall(b"\x05\x01\x00")
        self.assertEqual(s.recv(2), b"\x05\x00")
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + port.to_bytes(2, "big"))
        self.assertEqual(s.recv(10)[:2], b"\x05\x00")
        peer, _ = srv.accept()
        s.sendall(b"ping")
        self.assertEqual(peer.recv(4), b"ping")
        h = socket.create_connection(("127.0.0.1", self.sb.ports["http_proxy_port"]))
        h.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % port)
        self.assertTrue(h.recv(100).startswith(b"HTTP/1.1 200"))
        peer2, _ = srv.accept()
        peer2.sendall(b"pong")
        self.assertEqual(h.recv(4), b"pong")
        for x in (s, h, peer, peer2, srv):
            x.close()

    def test_catalog(self):
        path = "/catalog/api/v1/updates/windows/ru.orvane.stavel?arch=amd64&channel=stable&kind=deb%2Czip&version="
        self.assertEqual(self.sb.req("GET", path + "0.4.3")[0], 204)
        self.sb.req("POST", "/_scenario", {"catalog": {"latest": "v0.5.0"}})
        st, _, body = self.sb.req("GET", path + "0.4.3")
        self.assertEqual(st, 200)
        rel = json.loads(body)
        self.assertEqual((rel["version_name"], [a["kind"] for a in rel["artifacts"]]), ("v0.5.0", ["deb", "zip"]))
        self.assertEqual(self.sb.req("GET", path + "0.5.0")[0], 204)
        self.assertEqual(self.sb.req("GET", path + "01.2.3")[0], 400)
        self.assertEqual(self.sb.req("GET", path.replace("windows", "linux") + "0.4.3")[0], 404)

    def test_category_release_area(self):
        st, h, _ = self.sb.req("HEAD", "/geo/releases/latest/download/dlc.dat.sha256sum")
        self.assertEqual(st, 302)
        self.assertEqual(h["Location"], "/geo/releases/download/202612260000/dlc.dat.sha256sum")
        st, _, sumfile = self.sb.req("GET", h["Location"])
        st2, _, data = self.sb.req("GET", "/geo/releases/download/202612260000/dlc.dat")
        self.assertEqual((st, st2), (200, 200))
        self.assertEqual(sumfile.decode().split()[0], hashlib.sha256(data).hexdigest())
        self.assertIn(b"CATEGORY-RU", data)
        self.assertEqual(self.sb.req("GET", "/geo/releases/download/other/dlc.dat")[0], 404)
        self.assertEqual(self.sb.req("GET", "/generate_204")[0], 204)

    def test_faults(self):
        self.sb.req("POST", "/_faults", [
            {"path": "/generate_204", "status": 503, "body": {"code": "x"}, "times": 1},
            {"path": "/generate_*", "status": 200, "body": "ab", "repeat": 3, "times": 1},
            {"method": "POST", "path": "/generate_204", "hangup": True},
            {"path": "/geo/*", "raw": "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "times": 1},
            {"path": "/catalog/*", "delay_ms": 300, "status": 204, "times": 1},
        ])
        self.assertEqual(self.sb.req("GET", "/generate_204")[:3:2], (503, b'{"code": "x"}'))
        self.assertEqual(self.sb.req("GET", "/generate_204")[::2], (200, b"ababab"))
        self.assertEqual(self.sb.req("GET", "/generate_204")[0], 204)
        with self.assertRaises((http.client.HTTPException, OSError)):
            self.sb.req("POST", "/generate_204")
        with self.assertRaises(http.client.IncompleteRead):
            self.sb.req("GET", "/geo/releases/download/202612260000/dlc.dat")
        start = time.monotonic()
        self.assertEqual(self.sb.req("GET", "/catalog/api/v1/updates/windows/x")[0], 204)
        self.assertGreaterEqual(time.monotonic() - start, 0.3)
        _, _, body = self.sb.req("GET", "/_state")
        self.assertEqual(len(json.loads(body)["faults_left"]), 1)


if __name__ == "__main__":
    unittest.main()
