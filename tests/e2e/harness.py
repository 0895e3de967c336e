"""The stage the end-to-end suite and the demo share: a network namespace of
its own with a veth pair, the sandbox of outside services on the namespace's
loopback, Dante (SOCKS5) and tinyproxy (HTTP CONNECT) as the servers the
backend grants, and staveld in console mode with its own state folder, socket
and outside addresses. Everything the service connects to lives inside the
namespace, so the TUN routes it sets up there never touch the host's network.
Python 3 standard library only; needs root."""

import argparse
import re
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
import traceback
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SANDBOX = os.path.join(ROOT, "tools", "sandbox", "sandbox.py")
DANTED = shutil.which("danted") or "/usr/sbin/danted"
TINYPROXY = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"



def _version():
    """The programs' version, "v" and the project's version in the build."""
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return "v" + re.search(r"project\(\w+ VERSION (\S+)", f.read()).group(1)


VERSION = _version()

SOCKS_PORT = 1080
HTTP_PORT = 8888

# Without systemd-resolved staveld points /etc/resolv.conf at the adapter while
# connected. In the namespace it gets a copy-on-write /etc of its own (the
# mount namespace of "ip netns exec" keeps its mounts to itself), so the
# host's file is never touched; /proc/PID/root shows what the service sees.
PRIVATE_ETC = ('mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/upper,workdir=$1/work" /etc'
               ' && shift && exec "$@"')


def _terminated(*_):
    raise SystemExit(143)


def reap(p, limit):
    """Waits up to limit seconds for p to end and gives its exit code, None
    when it did not. Uses waitpid itself: a Popen interrupted by Ctrl+C may
    keep its internal lock, and its own wait would then block for ever."""
    if p.returncode is not None:
        return p.returncode
    end = time.time() + limit
    while True:
        try:
            pid, st = os.waitpid(p.pid, os.WNOHANG)
        except ChildProcessError:
            p.returncode = p.returncode if p.returncode is not None else -1
            return p.returncode
        if pid:
            p.returncode = os.waitstatus_to_exitcode(st)
            return p.returncode
        if time.time() > end:
            return None
        time.sleep(0.05)


def run(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, **kw)


class Failure(Exception):
    pass


def check(cond, what, detail=""):
    if not cond:
        raise Failure("%s%s" % (what, (": " + str(detail)) if detail else ""))


def outside(ports):
    """The service's outside addresses: the sandbox's, on its ports."""
    return {
        "ORVANE_STAVEL_ISSUER": ports["issuer"],
        "ORVANE_STAVEL_API": ports["api"],
        "ORVANE_STAVEL_CATALOG": ports["catalog"],
        "ORVANE_STAVEL_GEOSITE": ports["geo_source"],
        "ORVANE_STAVEL_PROBE_URL": ports["probe"],
        "ORVANE_STAVEL_DOWNLOAD_PAGE": "http://127.0.0.1:%d/download" % ports["port"],
    }


def free_net(prefix):
    """A third byte N under prefix ("10.213") that no address of this
    machine uses yet, for a test network prefix.N.0/30."""
    used = run("ip", "-4", "-o", "addr", check=False).stdout
    for n in [(os.getpid() + i) % 200 + 20 for i in range(200)]:
        if "%s.%d." % (prefix, n) not in used:
            return n
    raise RuntimeError("no free %s.x.0/30 test network" % prefix)


def arguments(*names):
    """The command line of a suite: a required --NAME value for each name."""
    ap = argparse.ArgumentParser()
    for n in names:
        ap.add_argument("--" + n, required=True)
    return ap.parse_args()


def skipped(who, what, tools, hint=""):
    """77, with the reason, when this is not root (who needs it to make
    what) or one of tools is missing, for main() to return; None when all is
    there."""
    if os.geteuid() != 0:
        print("SKIPPED: %s needs root to make %s" % (who, what))
        return 77
    for tool in tools:
        if not shutil.which(tool):
            print("SKIPPED: %s is missing%s" % (tool, hint))
            return 77
    return None


def run_steps(st, steps, log):
    """Runs the (name, function) steps in order with a line for each. At the
    first that fails: what failed (with the traceback when it is not a
    Failure) and the end of the stage's log; 1. 0 when all passed."""
    for name, fn in steps:
        t = time.time()
        try:
            fn()
        except Exception as e:
            print("FAIL %s: %s" % (name, e))
            if not isinstance(e, Failure):
                traceback.print_exc()
            print("---- %s ----\n" % log.replace(".", " ") + st.read(log)[-6000:])
            return 1
        print("ok   %s (%.1f s)" % (name, time.time() - t))
    return 0


def run_cases():
    """Runs the unittest cases of __main__, a line for each: 0 when all
    passed, else 1. The command line is the suite's (see arguments)."""
    prog = unittest.main(argv=sys.argv[:1], exit=False, verbosity=2)
    return 0 if prog.result.wasSuccessful() else 1


def until(fn, done, limit, pause=0.5):
    """fn()'s result once done(result) holds, or its last after limit
    seconds."""
    end = time.time() + limit
    while True:
        r = fn()
        if done(r) or time.time() > end:
            return r
        time.sleep(pause)


class StageTest(unittest.TestCase):
    """Test cases that share one stage: make_stage() gives it, entered before
    the first case, and begin() starts on it what they all use. The stage is
    closed after the last case, or at once when the start fails."""

    @classmethod
    def make_stage(cls):
        raise NotImplementedError

    @classmethod
    def begin(cls):
        pass

    @classmethod
    def setUpClass(cls):
        cls.stage = cls.make_stage()
        cls.stage.__enter__()
        try:
            cls.begin()
        except BaseException:
            cls.stage.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stage.close()


class ClientTest(StageTest):
    """What stavel shows the same against the service on any stage; the
    cases give stavel(*args), its (code, output, errors)."""

    def check_signed_out(self, result):
        self.assertEqual(result, (0, "Не выполнен вход. Войдите: stavel login\n", ""))

    def check_servers(self, result, detail=""):
        """The two servers the sandbox grants, listed before a connection."""
        rc, out, err = result
        self.assertEqual(rc, 0, err + detail)
        self.assertIn("🇩🇪 Франкфурт", out)
        self.assertIn("🇳🇱 Амстердам", out)
        self.assertTrue(out.endswith("\nЗадержка видна при подключении.\n"), out)

    def check_use(self):
        self.assertEqual(self.stavel("use", "франк"), (0, "Сервер: 🇩🇪 Франкфурт\n", ""))

    def check_version(self):
        rc, out, err = self.stavel("version")
        self.assertEqual(rc, 0, err)
        v = re.escape(VERSION)
        self.assertRegex(out, r"^stavel %s\nstaveld %s, .+ \d+\.\d+\.\d+\n$" % (v, v))

    def check_logout(self):
        self.assertEqual(self.stavel("logout"), (0, "Вы вышли из аккаунта.\n", ""))


class Processes:
    """A temporary folder and the helper processes a stage starts, each in a
    session of its own with its output in a log there. As a context manager
    it sets up (_setup) and, whatever happens, ends the processes, takes
    down what _teardown removes and deletes the folder."""

    def __init__(self, prefix):
        self.tmp = tempfile.mkdtemp(prefix=prefix)
        self.procs = []

    def __enter__(self):
        # A SIGTERM (timeout(1), a CI runner) unwinds through close() like an
        # exception, so the namespaces and the helpers do not outlive us.
        if (threading.current_thread() is threading.main_thread()
                and signal.getsignal(signal.SIGTERM) == signal.SIG_DFL):
            signal.signal(signal.SIGTERM, _terminated)
        try:
            self._setup()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _setup(self):
        pass

    def _teardown(self):
        pass

    def popen(self, cmd, log, stdin=subprocess.DEVNULL, stdout=None, env=None, stderr=None):
        out = open(os.path.join(self.tmp, log), "ab")
        p = subprocess.Popen(cmd, stdin=stdin, stdout=stdout or out, stderr=stderr or out, env=env,
                             start_new_session=True)
        self.procs.append(p)
        return p

    def wait_port(self, inside, host, port, limit=10):
        """Waits until host:port accepts, probed by the command line that
        inside() makes of a local one."""
        family = "socket.AF_INET6" if ":" in host else "socket.AF_INET"
        probe = ("import socket,sys\ns=socket.socket(%s)\ns.settimeout(0.5)\n"
                 "sys.exit(s.connect_ex((%r,%d)))" % (family, host, port))
        end = time.time() + limit
        while time.time() < end:
            if subprocess.run(inside("python3", "-c", probe)).returncode == 0:
                return
            time.sleep(0.1)
        raise RuntimeError("nothing listens on %s:%d; see %s" % (host, port, self.tmp))

    def start_proxies(self, inside, listen, external, socks_pass="command: connect",
                      dante_log="stderr", dante_out="danted.log", tiny_level="Error"):
        """Dante (SOCKS5, sending from external) and tinyproxy on listen's
        SOCKS_PORT and HTTP_PORT, run by the command lines inside() makes,
        once both accept."""
        dante = os.path.join(self.tmp, "danted.conf")
        with open(dante, "w") as f:
            f.write("logoutput: %s\n"
                    "internal: %s port = %d\n"
                    "external: %s\n"
                    "socksmethod: none\nclientmethod: none\n"
                    "user.privileged: root\nuser.unprivileged: nobody\n"
                    "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                    "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 %s }\n"
                    % (dante_log, listen, SOCKS_PORT, external, socks_pass))
        self.popen(inside(DANTED, "-f", dante, "-p", os.path.join(self.tmp, "danted.pid")),
                   dante_out)
        tiny = os.path.join(self.tmp, "tinyproxy.conf")
        with open(tiny, "w") as f:
            f.write("Port %d\nListen %s\nTimeout 60\nMaxClients 200\nLogLevel %s\n"
                    "User nobody\nGroup nogroup\n" % (HTTP_PORT, listen, tiny_level))
        self.popen(inside(TINYPROXY, "-d", "-c", tiny), "tinyproxy.log")
        for port in (SOCKS_PORT, HTTP_PORT):
            self.wait_port(inside, listen, port)

    def start_sandbox(self, scenario, inside=lambda *args: list(args), quiet=True):
        """The sandbox of outside services playing scenario, run by the
        command line inside() makes; its ports in self.ports once it is up."""
        path = os.path.join(self.tmp, "scenario.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(scenario, f)
        pf = os.path.join(self.tmp, "ports.json")
        args = ["python3", SANDBOX, "--scenario", path, "--port-file", pf]
        if quiet:
            args.append("--quiet")
        p = self.popen(inside(*args), "sandbox.log")
        end = time.time() + 15
        while not os.path.exists(pf):
            if time.time() > end or reap(p, 0) is not None:
                raise RuntimeError("the sandbox did not start; see %s" % self.tmp)
            time.sleep(0.05)
        with open(pf) as f:
            self.ports = json.load(f)

    def read(self, log):
        try:
            with open(os.path.join(self.tmp, log), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        for p in reversed(self.procs):
            # The whole group: staveld's core child, Dante's workers.
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except OSError:
                pass
        for p in reversed(self.procs):
            if reap(p, 10) is None:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except OSError:
                    pass
                reap(p, 10)
        self.procs = []
        self._teardown()
        if os.environ.get("STAVEL_E2E_KEEP"):
            print("kept", self.tmp)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)


class Stage(Processes):
    """Owns the namespace, the helper processes and the temporary folder.
    Use as a context manager; close() removes everything it made."""

    def __init__(self, staveld, scenario=None, quiet=True, netns=True):
        """netns=False (for users without root) runs everything on the host's
        loopback with the sandbox's own proxies; the service can then sign
        in but not connect."""
        super().__init__("stv-e2e-")
        self.netns = netns
        self.staveld = os.path.abspath(staveld)
        self.quiet = quiet
        self.service = None
        self.ns = "stv%d" % os.getpid()
        self.host_if, self.ns_if = "stv%dh" % os.getpid(), "stv%dn" % os.getpid()
        self.net = free_net("10.213") if netns else 0
        self.host_ip, self.ns_ip = "10.213.%d.1" % self.net, "10.213.%d.2" % self.net
        self.state = os.path.join(self.tmp, "state")
        self.sock = os.path.join(self.tmp, "run", "staveld.sock")
        self.scenario = scenario or {}
        self.ports = None
        self.layers = 0

    # -- set-up ---------------------------------------------------------------
    def _setup(self):
        if self.netns:
            self._namespace()
            self._proxies()
        self._sandbox()

    def _namespace(self):
        run("ip", "netns", "add", self.ns)
        run("ip", "link", "add", self.host_if, "type", "veth", "peer", "name", self.ns_if)
        run("ip", "link", "set", self.ns_if, "netns", self.ns)
        run("ip", "addr", "add", self.host_ip + "/30", "dev", self.host_if)
        run("ip", "link", "set", self.host_if, "up")
        n = ["ip", "-n", self.ns]
        run(*n, "link", "set", "lo", "up")
        run(*n, "addr", "add", self.ns_ip + "/30", "dev", self.ns_if)
        run(*n, "link", "set", self.ns_if, "up")
        run(*n, "route", "add", "default", "via", self.host_ip)

    def inside(self, *args):
        """The command line that runs args inside the namespace."""
        if not self.netns:
            return list(args)
        return ["ip", "netns", "exec", self.ns] + list(args)

    def _spawn(self, args, log, env=None, stderr=None):
        return self.popen(self.inside(*args), log, env=env, stderr=stderr)

    def _proxies(self):
        self.start_proxies(self.inside, self.ns_ip, self.ns_ip)

    def _sandbox(self):
        sc = {"catalog": {"latest": "v0.5.0", "changelog": "Новая версия"}}
        if self.netns:
            sc["servers"] = [
                {"remarks": "🇩🇪 Франкфурт", "protocol": "socks", "address": self.ns_ip, "port": SOCKS_PORT},
                {"remarks": "🇳🇱 Амстердам", "protocol": "http", "address": self.ns_ip, "port": HTTP_PORT},
            ]
        sc.update(self.scenario)
        self.start_sandbox(sc, self.inside, self.quiet)

    # -- the service ----------------------------------------------------------
    def env(self, state=None, sock=None):
        e = dict(os.environ)
        for k in list(e):
            if k.startswith("ORVANE_STAVEL_") or k in ("NOTIFY_SOCKET", "INVOCATION_ID"):
                del e[k]
        e.update({
            "ORVANE_STAVEL_STATE": state or self.state,
            "ORVANE_STAVEL_PIPE": sock or self.sock,
        })
        e.update(outside(self.ports))
        return e

    def start(self, args=(), env=None, log="staveld.log", wait=True, stderr=None):
        """Starts staveld in the namespace (console mode unless env says
        otherwise) and waits until its socket answers."""
        cmd = [self.staveld] + list(args)
        if self.netns:
            self.layers += 1
            layer = os.path.join(self.tmp, "etc%d" % self.layers)
            os.makedirs(os.path.join(layer, "upper"))
            os.makedirs(os.path.join(layer, "work"))
            cmd = ["sh", "-c", PRIVATE_ETC, "sh", layer] + cmd
        p = self._spawn(cmd, log, env=env or self.env(), stderr=stderr)
        if env is None:
            self.service = p
        if wait:
            self.wait_ready(p, log)
        return p

    def wait_ready(self, p, log="staveld.log", sock=None, limit=30):
        end = time.time() + limit
        while time.time() < end:
            if reap(p, 0) is not None:
                raise RuntimeError("staveld ended with %s:\n%s" % (p.returncode, self.read(log)))
            try:
                s = socket.socket(socket.AF_UNIX)
                s.connect(sock or self.sock)
                s.close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("staveld did not listen:\n" + self.read(log))

    def stop(self, p=None, limit=20):
        p = p or self.service
        if p is None or reap(p, 0) is not None:
            return p.returncode if p else None
        os.kill(p.pid, signal.SIGTERM)
        rc = reap(p, limit)
        if rc is None:
            os.kill(p.pid, signal.SIGKILL)
            reap(p, 10)
            raise RuntimeError("staveld did not stop within %d s" % limit)
        return rc

    def etc(self, name, p=None):
        """The text of /etc/<name> as the service sees it; None when absent."""
        p = p or self.service
        try:
            with open("/proc/%d/root/etc/%s" % (p.pid, name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def _teardown(self):
        if self.netns:
            run("ip", "netns", "del", self.ns, check=False)
            run("ip", "link", "del", self.host_if, check=False)


def curl(sock, method, path, body=None, timeout=60):
    """One request over the service's socket with curl: (status, body)."""
    args = ["curl", "-sS", "--unix-socket", sock, "-X", method, "-o", "-", "-w", "\n%{http_code}",
            "--max-time", str(timeout)]
    if body is not None:
        args += ["-H", "Content-Type: application/json", "--data-binary", body]
    args.append("http://staveld" + path)
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, _, code = r.stdout.rpartition("\n")
    if r.returncode == 28:
        return 0, ""  # timed out: status 0
    if r.returncode != 0 and not code.strip("0"):
        raise RuntimeError("curl %s %s: %s" % (method, path, r.stderr.strip()))
    return int(code or 0), out
