"""Ctrl+C during the interactive sign-in of the real stavel: the long poll
ends, the pending sign-in is cancelled in the service, and the program exits
with status 1 and the cancellation error. The service is a stand-in on a
Unix socket that holds every long poll.

usage: interrupt_test.py STAVEL"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time


class Service:
    def __init__(self, path):
        self.requests = []
        self.polling = threading.Event()
        self.cancelled = threading.Event()
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.bind(path)
        self.sock.listen(8)
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        buf = b""
        with c:
            while True:
                while b"\r\n\r\n" not in buf:
                    d = c.recv(4096)
                    if not d:
                        return
                    buf += d
                head, _, rest = buf.partition(b"\r\n\r\n")
                lines = head.decode().split("\r\n")
                n = 0
                for h in lines[1:]:
                    if h.lower().startswith("content-length:"):
                        n = int(h.split(":", 1)[1])
                while len(rest) < n:
                    rest += c.recv(4096)
                buf = rest[n:]
                method, target, _ = lines[0].split(" ")
                self.requests.append(method + " " + target)
                if target.startswith("/v1/status?after="):
                    self.polling.set()
                    c.recv(1)  # hold until the client goes away
                    return
                if target == "/v1/status":
                    body = json.dumps({"version": 0, "daemon_version": "v0.4.3"})
                elif method == "POST" and target == "/v1/login":
                    body = json.dumps({"url": "https://id.example/auth?state=s"})
                else:
                    if method == "DELETE" and target == "/v1/login":
                        self.cancelled.set()
                    c.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")
                    continue
                b = body.encode()
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                          b"Content-Length: %d\r\n\r\n" % len(b) + b)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    stavel = os.path.abspath(sys.argv[1])
    tmp = tempfile.mkdtemp(prefix="stv-int-")
    path = os.path.join(tmp, "staveld.sock")
    svc = Service(path)
    env = dict(os.environ, ORVANE_STAVEL_PIPE=path, PATH=tmp)  # no browser opener on the PATH
    p = subprocess.Popen([stavel, "login"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=env)
    try:
        if not svc.polling.wait(20):
            p.kill()
            sys.exit("stavel never long-polled; requests: %s" % svc.requests)
        time.sleep(0.1)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=20)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        svc.sock.close()
        shutil.rmtree(tmp, ignore_errors=True)
    failures = []
    if p.returncode != 1:
        failures.append("exit status %s, want 1" % p.returncode)
    if err.decode() != "stavel: операция отменена\n":
        failures.append("standard error %r" % err.decode())
    if not svc.cancelled.is_set():
        failures.append("no DELETE /v1/login; requests: %s" % svc.requests)
    if "(браузер открыт)" in out.decode():
        failures.append("claims the browser opened without an opener")
    if failures:
        sys.exit("\n".join(failures) + "\noutput:\n" + out.decode())
    print("ok")


if __name__ == "__main__":
    main()
