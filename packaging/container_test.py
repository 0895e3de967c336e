#!/usr/bin/env python3
"""Installs the service's package into a fresh Debian root and boots it.

    container_test.py --build BUILD --source TREE

The root comes from mmdebstrap with the machine's Debian mirror and is kept,
as a tarball keyed on its package list, in the cache outside the clone
(ORVANE_STAVEL_CACHE, else ~/.cache/orvane-stavel), so only the first run
fetches anything. First, not booted, a stand-in for the single package of
0.4.3 is installed and both packages with dpkg over it, as an upgrade does;
then the root is booted with systemd-nspawn -b on a private network, and inside it:
the sandboxed unit runs, `stavel status` answers, and against the sandbox of
outside services (tools/sandbox, started inside the container) the service
signs in and connects, with its adapter, routes and resolver set up. The
unit's systemd-analyze security exposure is printed and must be 5.0 or less.

Exit 0 on success, 1 on a failed check, 77 when the machine cannot do it
(not root, a tool missing, no container boots), with the reason.
Python 3 standard library only.
"""
import argparse
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SUITE = "bookworm"
SERVICE, GUI = "orvane-stavel", "orvane-stavel-gui"
# The single package that held everything before the two.
SINGLE_VERSION = "0.4.3"
# What the root needs beside the package's own dependencies: an init to boot,
# the bus the unit's helpers talk over, and the tools the checks use.
# The sanitizer runtimes too, so that the packages of the dev build (which
# need them) and of the release build share one root.
BASE = ["systemd", "systemd-sysv", "dbus", "iproute2", "python3", "curl", "ca-certificates",
        "libasan8", "libubsan1"]
BOOT_LIMIT = 120
EXPOSURE_LIMIT = 5.0


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def check(cond, what, detail=""):
    if not cond:
        raise Failure("%s%s" % (what, (": " + str(detail)) if detail else ""))


def run(*args, timeout=300, **kw):
    return subprocess.run(list(args), check=False, capture_output=True, text=True, timeout=timeout,
                          **kw)


def mirror():
    """The machine's own Debian mirror, as apt has it."""
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        with open(path) as f:
            m = re.search(r"^URIs:\s*(\S+)", f.read(), re.M)
        if m and "security" not in m.group(1):
            return m.group(1)
    if os.path.exists("/etc/apt/sources.list"):
        with open("/etc/apt/sources.list") as f:
            m = re.search(r"^deb\s+(?:\[[^]]*\]\s+)?(\S+)\s+\S+", f.read(), re.M)
        if m:
            return m.group(1)
    return "http://deb.debian.org/debian"


def depends(deb):
    """The package's dependencies, without versions (the archive's are fine)."""
    text = run("dpkg-deb", "-f", deb, "Depends").stdout
    return sorted({alt.split("|")[0].strip().split()[0] for alt in text.split(",") if alt.strip()})


def cached_root(packages, cache):
    """A tarball of a Debian root with the packages, made once per list."""
    url = mirror()
    key = hashlib.sha256(("%s %s %s" % (SUITE, url, " ".join(packages))).encode()).hexdigest()[:16]
    tar = os.path.join(cache, "nspawn-%s-%s.tar" % (SUITE, key))
    if os.path.exists(tar):
        return tar
    os.makedirs(cache, exist_ok=True)
    # Runs of other clones may make the same root at once: each writes its own.
    part = tar[:-len(".tar")] + ".%d.part.tar" % os.getpid()
    r = run("mmdebstrap", "--variant=apt", "--include=" + ",".join(packages), SUITE, part, url,
            timeout=900)
    if r.returncode != 0:
        raise Skip("mmdebstrap could not make a root from %s: %s" % (url, r.stderr[-600:]))
    os.rename(part, tar)
    return tar


def in_root(root, *command):
    """A command in the root, not booted (as dpkg runs in a chroot)."""
    return run("systemd-nspawn", "-q", "-D", root, "--private-network", "--register=no",
               "--keep-unit", *command)


def single_package(tmp, service, gui):
    """A stand-in for the single package of 0.4.3: both parts' programs, unit,
    menu entry, icons and documentation in one package of that version, with
    the service's maintainer scripts, as it was shipped."""
    tree = os.path.join(tmp, "single")
    for deb in (service, gui):
        r = run("dpkg-deb", "-R", deb, os.path.join(tmp, "parts"))
        check(r.returncode == 0, "dpkg-deb -R", r.stderr)
        shutil.copytree(os.path.join(tmp, "parts"), tree, dirs_exist_ok=True,
                        ignore=shutil.ignore_patterns("control", "md5sums"))
        shutil.rmtree(os.path.join(tmp, "parts"))
    for gone in ("usr/share/man", "usr/share/metainfo", "usr/share/doc/" + GUI):
        shutil.rmtree(os.path.join(tree, gone), ignore_errors=True)
    doc = os.path.join(tree, "usr/share/doc", SERVICE)
    os.rename(os.path.join(doc, "changelog.Debian.gz"), os.path.join(doc, "changelog.gz"))
    r = run("dpkg-deb", "-R", gui, os.path.join(tmp, "gui-parts"))
    for lic in glob.glob(os.path.join(tmp, "gui-parts/usr/share/doc", GUI, "LICENSE-*")):
        shutil.copy(lic, doc)
    deps = ", ".join(d for d in depends(service) + depends(gui) if d not in (SERVICE, GUI))
    with open(os.path.join(tree, "DEBIAN", "control"), "w") as f:
        f.write("Package: %s\nVersion: %s\nArchitecture: amd64\nMaintainer: Orvane Stavel "
                "<support@orvane.example>\nDepends: %s\nSection: net\nPriority: optional\n"
                "Description: desktop VPN client: connection service, window and terminal\n"
                " The single package before the split.\n" % (SERVICE, SINGLE_VERSION, deps))
    out = os.path.join(tmp, "%s_%s_amd64.deb" % (SERVICE, SINGLE_VERSION))
    r = run("dpkg-deb", "--root-owner-group", "-b", tree, out)
    check(r.returncode == 0, "building the stand-in single package", r.stdout + r.stderr)
    return out


def upgrade(root, tmp, service, gui):
    """The single package installed, then both new ones over it with dpkg."""
    single = single_package(tmp, service, gui)
    for deb in (single, service, gui):
        shutil.copy(deb, os.path.join(root, "root"))
    r = in_root(root, "dpkg", "-i", "/root/" + os.path.basename(single))
    check(r.returncode == 0, "dpkg -i installs the single package", r.stdout + r.stderr)
    r = in_root(root, "dpkg", "-i", "/root/" + os.path.basename(service),
                "/root/" + os.path.basename(gui))
    check(r.returncode == 0, "dpkg -i installs both packages over the single one",
          r.stdout + r.stderr)
    r = in_root(root, "sh", "-c", "dpkg-query -W -f='${Package} ${Version} ${db:Status-Abbrev}\\n' "
                "'orvane-stavel*'; dpkg -S /usr/bin/stavel-gui /usr/bin/staveld; dpkg --audit; "
                "ls /usr/share/doc/orvane-stavel")
    out = r.stdout
    version = run("dpkg-deb", "-f", service, "Version").stdout.strip()
    for want in ("%s %s ii" % (SERVICE, version), "%s %s ii" % (GUI, version),
                 "%s: /usr/bin/stavel-gui" % GUI, "%s: /usr/bin/staveld" % SERVICE):
        check(want in out, "after the upgrade: " + want, out)
    check("changelog.gz" not in out and "LICENSE-" not in out,
          "the single package's own files are gone", out)
    r = in_root(root, "sh", "-c", "dpkg -L orvane-stavel orvane-stavel-gui | "
                "while read f; do [ -z \"$f\" ] || [ -e \"$f\" ] || echo missing $f; done")
    check(not r.stdout.strip(), "every file of both packages is there", r.stdout)
    r = in_root(root, "stavel-gui", "--version")
    check(r.returncode == 0 and r.stdout.startswith("stavel-gui v"),
          "the window program runs on the archive's libraries", r.stdout + r.stderr)
    print("ok   both packages replace the single package %s cleanly" % SINGLE_VERSION)


class Container:
    def __init__(self, root, name):
        self.root, self.name, self.proc, self.leader = root, name, None, None

    def boot(self, log):
        """The state systemd reached, or None when nspawn ended (no boot here);
        a boot that does not finish in time is a failure."""
        self.proc = subprocess.Popen(
            ["systemd-nspawn", "-q", "-D", self.root, "-b", "--private-network", "--register=no",
             "--keep-unit", "--console=pipe", "--machine=" + self.name],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        end = time.time() + BOOT_LIMIT
        while time.time() < end and self.proc.poll() is None:
            kids = run("pgrep", "-P", str(self.proc.pid)).stdout.split()
            if kids:
                self.leader = kids[0]
                state = self.sh("timeout 5 systemctl is-system-running --wait", timeout=30).stdout
                if state.strip() in ("running", "degraded"):
                    return state.strip()
            time.sleep(0.5)
        if self.proc.poll() is not None:
            return None
        raise Failure("the container did not finish booting in %d s" % BOOT_LIMIT)

    def sh(self, command, timeout=60):
        return run("nsenter", "-t", self.leader, "-a", "sh", "-c", command, timeout=timeout)

    def stop(self):
        if not self.proc:
            return
        if self.proc.poll() is None and self.leader:
            os.kill(int(self.leader), signal.SIGRTMIN + 4)  # systemd: power off
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def status(c):
    r = c.sh("curl -sS --max-time 30 --unix-socket /run/orvane-stavel/staveld.sock "
             "http://staveld/v1/status")
    check(r.returncode == 0, "the local API answers", r.stderr)
    return json.loads(r.stdout)


def until(c, what, done, limit=60):
    end = time.time() + limit
    s = None
    while time.time() < end:
        s = status(c)
        if done(s):
            return s
        time.sleep(1)
    raise Failure("%s within %d s: %s" % (what, limit, s))


def exercise(c, source):
    # The unit as the package installed and started it, in its sandbox.
    check(c.sh("systemctl is-active orvane-stavel").stdout.strip() == "active",
          "the unit runs", c.sh("systemctl status orvane-stavel; journalctl -b -u orvane-stavel "
                                "--no-pager | tail -30").stdout)
    show = c.sh("systemctl show orvane-stavel -p CapabilityBoundingSet -p ProtectSystem "
                "-p NoNewPrivileges").stdout
    check("ProtectSystem=strict" in show and "NoNewPrivileges=yes" in show,
          "the unit runs sandboxed", show)
    r = c.sh("systemd-analyze security orvane-stavel.service --no-pager")
    m = re.search(r"Overall exposure level for orvane-stavel.service: ([0-9.]+) (\S+)", r.stdout)
    check(m, "systemd-analyze security rates the unit", r.stdout[-400:] + r.stderr)
    print("     systemd-analyze security: exposure %s %s" % (m.group(1), m.group(2)))
    check(float(m.group(1)) <= EXPOSURE_LIMIT, "the unit's exposure is at most %.1f"
          % EXPOSURE_LIMIT, m.group(0))
    r = c.sh("stavel status")
    check(r.returncode in (0, 1) and r.stdout.strip() and "local API" not in r.stderr,
          "stavel status answers", r.stdout + r.stderr)
    print("ok   the packaged unit runs sandboxed and stavel status answers")

    # The sandbox of outside services inside the container, and the service
    # pointed at it by a drop-in, as an administrator would.
    r = c.sh("systemd-run --unit=stavel-sandbox --property=PrivateTmp=no python3 "
             "/opt/orvane-stavel-test/sandbox/sandbox.py --quiet --port-file /run/stavel-sandbox.json")
    check(r.returncode == 0, "the sandbox starts", r.stderr)
    end = time.time() + 20
    while time.time() < end and c.sh("test -s /run/stavel-sandbox.json").returncode != 0:
        time.sleep(0.3)
    ports = json.loads(c.sh("cat /run/stavel-sandbox.json").stdout)
    env = {
        "ORVANE_STAVEL_ISSUER": ports["issuer"], "ORVANE_STAVEL_API": ports["api"],
        "ORVANE_STAVEL_CATALOG": ports["catalog"], "ORVANE_STAVEL_GEOSITE": ports["geo_source"],
        "ORVANE_STAVEL_PROBE_URL": ports["probe"],
    }
    dropin = "[Service]\n" + "".join("Environment=%s=%s\n" % kv for kv in sorted(env.items()))
    with open(os.path.join(c.root, "etc/systemd/system/orvane-stavel.service.d/sandbox.conf"),
              "w") as f:
        f.write(dropin)
    r = c.sh("systemctl daemon-reload && systemctl restart orvane-stavel")
    check(r.returncode == 0, "the unit restarts with the sandbox's addresses", r.stderr)

    # The private network has only loopback; a connect needs a physical
    # interface with the default route, which a veth pair inside the
    # container stands in for.
    r = c.sh("ip link add stvphys type veth peer name stvpeer && "
             "ip addr add 192.0.2.10/24 dev stvphys && ip link set stvpeer up && "
             "ip link set stvphys up && ip route add default via 192.0.2.1 dev stvphys")
    check(r.returncode == 0, "the container's stand-in for a network", r.stderr)
    r = c.sh("curl -sS --max-time 30 --unix-socket /run/orvane-stavel/staveld.sock "
             "-X POST http://staveld/v1/login")
    url = json.loads(r.stdout)["url"]
    r = c.sh("curl -sS -L -o /dev/null --max-time 15 '%s'" % url)
    check(r.returncode == 0, "the sign-in page sends the browser back to the service", r.stderr)
    until(c, "signed in with servers", lambda s: s.get("signed_in") and s.get("servers"))
    r = c.sh("curl -sS --max-time 90 --unix-socket /run/orvane-stavel/staveld.sock "
             "-X POST -o /dev/null -w '%{http_code}' http://staveld/v1/connect", timeout=120)
    s = status(c)
    check(r.stdout == "204" and s.get("state") == "connected", "the connect reaches connected",
          (r.stdout, s, c.sh("journalctl -b -u orvane-stavel --no-pager | tail -30").stdout))

    links = c.sh("ip -o link show").stdout
    dev = re.search(r"^\d+: (ov[0-9a-f]{8})[:@]", links, re.M)
    check(dev, "the adapter is there", links)
    dev = dev.group(1)
    routes = c.sh("ip -4 route show").stdout
    for r_ in ("0.0.0.0/1 dev " + dev, "128.0.0.0/1 dev " + dev):
        check(r_ in routes, "the route " + r_, routes)
    addr = c.sh("ip -4 -o addr show dev " + dev).stdout
    check("172.19.0.1/30" in addr, "the adapter's address", addr)
    resolv = c.sh("cat /etc/resolv.conf").stdout
    check("nameserver 172.19.0.2" in resolv, "the resolver names the adapter's server", resolv)
    print("ok   connected: %s, routes 0.0.0.0/1 and 128.0.0.0/1, resolver 172.19.0.2" % dev)

    r = c.sh("curl -sS --max-time 60 --unix-socket /run/orvane-stavel/staveld.sock "
             "-X POST http://staveld/v1/disconnect", timeout=90)
    s = status(c)
    check(s.get("state") == "disconnected" and "172.19.0.2" not in c.sh("cat /etc/resolv.conf").stdout,
          "the disconnect puts the resolver back", s)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    args = ap.parse_args()
    try:
        if os.geteuid() != 0:
            raise Skip("booting a container needs root")
        for tool in ("mmdebstrap", "systemd-nspawn", "nsenter", "cpack", "dpkg-deb"):
            if shutil.which(tool) is None:
                raise Skip("%s is missing (scripts/install-deps installs it)" % tool)
        cache = os.environ.get("ORVANE_STAVEL_CACHE",
                               os.path.join(os.path.expanduser("~"), ".cache", "orvane-stavel"))
        with tempfile.TemporaryDirectory(prefix="stv-boot-") as tmp:
            r = run("cpack", "--config", os.path.join(os.path.abspath(args.build),
                                                      "CPackConfig.cmake"), "-B", tmp)
            check(r.returncode == 0, "cpack", r.stdout + r.stderr)
            debs = {run("dpkg-deb", "-f", f, "Package").stdout.strip(): f
                    for f in glob.glob(os.path.join(tmp, "*.deb"))}
            service, gui = debs.get(SERVICE), debs.get(GUI)
            check(service and gui, "the two packages", debs)
            packages = sorted((set(BASE) | set(depends(service)) | set(depends(gui)))
                              - {SERVICE, GUI})
            tar = cached_root(packages, cache)
            root = os.path.join(tmp, "root")
            os.makedirs(root)
            r = run("tar", "-C", root, "-xf", tar)
            check(r.returncode == 0, "unpacking the root", r.stderr)
            upgrade(root, tmp, service, gui)
            shutil.copytree(os.path.join(args.source, "tools", "sandbox"),
                            os.path.join(root, "opt", "orvane-stavel-test", "sandbox"))
            os.makedirs(os.path.join(root, "etc/systemd/system/orvane-stavel.service.d"))
            c = Container(root, "stv%d" % os.getpid())
            with open(os.path.join(tmp, "console.log"), "w") as log:
                try:
                    state = c.boot(log)
                    if state is None:
                        with open(os.path.join(tmp, "console.log")) as f:
                            raise Skip("the container does not boot here: " + f.read()[-600:])
                    print("ok   booted (%s)" % state)
                    exercise(c, args.source)
                finally:
                    c.stop()
    except Skip as e:
        print("SKIPPED: " + str(e))
        return 77
    except Failure as e:
        print("FAIL " + str(e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
