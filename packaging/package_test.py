#!/usr/bin/env python3
"""Checks what the install rules and the Debian package put on a computer.

    package_test.py install --build BUILD   cmake --install into a staging root
    package_test.py deb --build BUILD       cpack -G DEB, then dpkg-deb, lintian
                                            and desktop-file-validate
    package_test.py man --build BUILD       the programs' --help and --version, and
                                            the manual pages made from them

Exit 0 on success, 1 on a failed check, 77 when a tool is missing (skipped).
Python 3 standard library only.
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

PROGRAMS = ("staveld", "stavel", "stavel-gui")
MAN_PAGES = {"staveld": 8, "stavel": 1, "stavel-gui": 1}
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
FONT_LICENCES = ("LICENSE-onest.txt", "LICENSE-plex-sans.txt", "LICENSE-plex-mono.txt",
                 "LICENSE-symbols.txt")
# Each package's documentation folder.
DOCS = {"orvane-stavel": ("copyright", "changelog.Debian.gz"),
        "orvane-stavel-gui": ("copyright", "changelog.Debian.gz") + FONT_LICENCES}
METAINFO = "example.orvane.Stavel.metainfo.xml"
# The one package that held everything, which the two replace.
VERSION_OF_SINGLE = "0.4.3"
# What each package holds, below /usr unless it says otherwise, and what it
# must not depend on: the terminal-only package pulls in no window stack.
SERVICE, GUI = "orvane-stavel", "orvane-stavel-gui"
CONTENTS = {
    SERVICE: ["./usr/bin/staveld", "./usr/bin/stavel", "./lib/systemd/system/orvane-stavel.service",
              "./usr/share/man/man8/staveld.8.gz", "./usr/share/man/man1/stavel.1.gz"],
    GUI: ["./usr/bin/stavel-gui", "./usr/share/applications/orvane-stavel.desktop",
          "./usr/share/metainfo/" + METAINFO, "./usr/share/man/man1/stavel-gui.1.gz"] + [
        "./usr/share/icons/hicolor/%dx%d/apps/orvane-stavel.png" % (s, s)
        for s in (16, 22, 24, 32, 48, 64, 128, 256)],
}
WINDOW_STACK = ("libsdl2", "libgtk", "libgdk", "libcairo", "libpango", "libayatana", "libatk",
                "libharfbuzz", "libfreetype", "libfontconfig", "libx11", "libwayland")

# lintian's warnings that stay, each with its reason (docs/packaging.md repeats it).
ACCEPTED_WARNINGS = set()


class Failure(Exception):
    pass


def check(cond, what, detail=""):
    if not cond:
        raise Failure("%s%s" % (what, (": " + str(detail)) if detail else ""))


def run(*args, **kw):
    return subprocess.run(list(args), check=False, capture_output=True, text=True, **kw)


def need(*tools):
    for t in tools:
        if shutil.which(t) is None:
            print("SKIPPED: %s is missing (scripts/install-deps installs it)" % t)
            sys.exit(77)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", "a PNG file", path)
    return struct.unpack(">II", head[16:24])


def unit_exec(text):
    lines = [l for l in text.splitlines() if l.startswith("ExecStart=")]
    check(len(lines) == 1, "one ExecStart line in the unit", text)
    return lines[0][len("ExecStart="):]


def check_tree(root, bindir, unitdir, share):
    """The files of an install below root, wherever the parts went."""
    for p in PROGRAMS:
        exe = os.path.join(root, bindir, p)
        check(os.access(exe, os.X_OK), "the program is installed", exe)
    unit = os.path.join(root, unitdir, "orvane-stavel.service")
    with open(unit) as f:
        text = f.read()
    check("@STAVELD_PATH@" not in text, "the unit is filled in", text)
    desktop = os.path.join(root, share, "applications", "orvane-stavel.desktop")
    with open(desktop) as f:
        entry = f.read()
    for line in ("Name=Orvane Stavel", "Exec=stavel-gui", "Icon=orvane-stavel", "Categories=Network;",
                 "StartupWMClass=orvane-stavel", "Type=Application"):
        check(line in entry.splitlines(), "the desktop entry has " + line, entry)
    r = run("desktop-file-validate", desktop)
    check(r.returncode == 0 and not r.stdout.strip(), "desktop-file-validate is content",
          r.stdout + r.stderr)
    for s in ICON_SIZES:
        icon = os.path.join(root, share, "icons", "hicolor", "%dx%d" % (s, s), "apps",
                            "orvane-stavel.png")
        check(png_size(icon) == (s, s), "the icon has its size", icon)
    for pkg, docs in DOCS.items():
        for d in docs:
            check(os.path.isfile(os.path.join(root, share, "doc", pkg, d)),
                  "the documentation folder of %s holds %s" % (pkg, d))
    metainfo = os.path.join(root, share, "metainfo", METAINFO)
    r = run("appstreamcli", "validate", "--no-net", "--explain", metainfo)
    check(r.returncode == 0, "appstreamcli validate is content", r.stdout + r.stderr)
    with open(metainfo) as f:
        meta = f.read()
    check("@" not in meta and '<launchable type="desktop-id">orvane-stavel.desktop</launchable>'
          in meta, "the metainfo is filled in and launches the menu entry", meta)
    for p, section in MAN_PAGES.items():
        page = os.path.join(root, share, "man", "man%d" % section, "%s.%d.gz" % (p, section))
        check(os.path.isfile(page), "the manual page is installed", page)
    return unit_exec(text)


def staged_install(build):
    need("desktop-file-validate", "appstreamcli")
    with tempfile.TemporaryDirectory(prefix="stv-install-") as tmp:
        root = os.path.join(tmp, "root")
        r = run("cmake", "--install", build, "--prefix", root)
        check(r.returncode == 0, "cmake --install", r.stdout + r.stderr)
        exec_start = check_tree(root, "bin", "lib/systemd/system", "share")
        check(exec_start == os.path.join(root, "bin", "staveld"),
              "ExecStart names the installed staveld", exec_start)
    print("ok   staged install")


def field(deb_file, name):
    return run("dpkg-deb", "-f", deb_file, name).stdout.strip()


def relations(text):
    """Package name -> the version condition of a relation field ("" if none)."""
    out = {}
    for alt in (a.strip() for a in text.split(",") if a.strip()):
        for one in alt.split("|"):
            name, _, cond = one.strip().partition(" ")
            out[name.split(":")[0]] = cond.strip("() ")
    return out


def deb(build):
    need("cpack", "dpkg-deb", "dpkg-shlibdeps", "lintian", "desktop-file-validate", "appstreamcli")
    with tempfile.TemporaryDirectory(prefix="stv-deb-") as tmp:
        r = run("cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", tmp)
        check(r.returncode == 0, "cpack -G DEB", r.stdout + r.stderr)
        debs = {}
        for f in os.listdir(tmp):
            if f.endswith(".deb"):
                debs[field(os.path.join(tmp, f), "Package")] = os.path.join(tmp, f)
        check(set(debs) == {SERVICE, GUI}, "the two packages", os.listdir(tmp))

        root = os.path.join(tmp, "root")
        for name, pkg in debs.items():
            listing = run("dpkg-deb", "-c", pkg).stdout
            names = {line.split()[-1] for line in listing.splitlines() if line.strip()}
            for w in CONTENTS[name]:
                check(w in names, "%s holds %s" % (name, w), listing)
            for other, files in CONTENTS.items():
                for w in files if other != name else ():
                    check(w not in names, "%s leaves %s to %s" % (name, w, other), listing)
            r = run("dpkg-deb", "-x", pkg, root)
            check(r.returncode == 0, "dpkg-deb -x", r.stderr)

        version = field(debs[SERVICE], "Version")
        check(field(debs[GUI], "Version") == version, "the packages have one version")
        service_deps = relations(field(debs[SERVICE], "Depends"))
        gui_deps = relations(field(debs[GUI], "Depends"))
        check("libc6" in service_deps and "libc6" in gui_deps, "dependencies from dpkg-shlibdeps",
              (service_deps, gui_deps))
        stack = [d for d in service_deps if d.startswith(WINDOW_STACK)]
        check(not stack, "the service's package pulls in no window stack", stack)
        check(any(d.startswith("libsdl2") for d in gui_deps)
              and any(d.startswith("libgtk-3") for d in gui_deps),
              "the window program's package depends on its toolkit", gui_deps)
        check(gui_deps.get(SERVICE) == "= " + version, "the window program needs the service of "
              "its own version", gui_deps)
        # The single package of 0.4.3 held the window program's files: the
        # window program's package takes them over and makes it upgrade.
        for rel in ("Replaces", "Breaks"):
            check(relations(field(debs[GUI], rel)).get(SERVICE) == "<< " + version,
                  "the window program's package %s the single package before it" % rel.lower(),
                  field(debs[GUI], rel))
        check(version.startswith(VERSION_OF_SINGLE + "-"),
              "the packages come after the single package %s" % VERSION_OF_SINGLE, version)

        exec_start = check_tree(root, "usr/bin", "lib/systemd/system", "usr/share")
        check(exec_start == "/usr/bin/staveld", "ExecStart names the packaged staveld", exec_start)
        # The sandbox's rating from the unit file alone, also where no
        # container boots (packaging_container rates the running unit).
        if shutil.which("systemd-analyze"):
            unit = os.path.join(root, "lib/systemd/system/orvane-stavel.service")
            r = run("systemd-analyze", "security", "--offline=true", "--no-pager", unit)
            m = re.search(r"Overall exposure level for orvane-stavel.service: ([0-9.]+)", r.stdout)
            check(m and float(m.group(1)) <= 5.0, "the unit's exposure is at most 5.0",
                  r.stdout[-300:] + r.stderr)
            print("     systemd-analyze security --offline: exposure " + m.group(1))

        control = os.path.join(tmp, "control")
        r = run("dpkg-deb", "-e", debs[SERVICE], control)
        check(r.returncode == 0, "dpkg-deb -e", r.stderr)
        scripts = {}
        for s in ("postinst", "prerm", "postrm"):
            path = os.path.join(control, s)
            check(os.access(path, os.X_OK), "the maintainer script is there", s)
            with open(path) as f:
                scripts[s] = f.read()
        check("deb-systemd-helper enable 'orvane-stavel.service'" in scripts["postinst"]
              and "deb-systemd-invoke" in scripts["postinst"], "install enables and starts")
        check("deb-systemd-invoke stop 'orvane-stavel.service'" in scripts["prerm"],
              "removal stops the service")
        purge = scripts["postrm"].split('if [ "$1" = "purge" ]', 1)
        check(len(purge) == 2 and "rm -rf /var/lib/orvane-stavel" in purge[1]
              and "/var/lib/orvane-stavel" not in purge[0],
              "the state folder goes on purge only")
        gui_control = os.path.join(tmp, "gui-control")
        run("dpkg-deb", "-e", debs[GUI], gui_control)
        check(not any(os.path.exists(os.path.join(gui_control, s))
                      for s in ("postinst", "prerm", "postrm")),
              "the window program's package touches no service", os.listdir(gui_control))

        r = run("lintian", "--no-tag-display-limit", *debs.values())
        tags = [l for l in r.stdout.splitlines() if l[:2] in ("E:", "W:")]
        errors = [l for l in tags if l.startswith("E:")]
        check(not errors, "lintian finds no errors", "\n".join(errors))
        unexplained = [l for l in tags if l.startswith("W:")
                       and l.split(":", 2)[-1].split()[0] not in ACCEPTED_WARNINGS]
        check(not unexplained, "lintian's warnings are all explained", "\n".join(unexplained))
        for line in r.stdout.splitlines():
            if line[:2] in ("I:", "P:"):
                print("     lintian " + line)
    print("ok   packages")


def answers(exe, *args):
    env = dict(os.environ, ORVANE_STAVEL_PIPE="/nonexistent/staveld.sock")
    r = subprocess.run([exe, *args], check=False, capture_output=True, text=True, env=env,
                       timeout=30)
    return r.returncode, r.stdout, r.stderr


def manual(build):
    need("man", "cmake")
    version = None
    # --help and --version the same way in all three: standard output, status
    # 0, nothing on standard error; -h is help except where it is stavel-gui's
    # shot height, which wants a number.
    for p in PROGRAMS:
        exe = os.path.join(build, "cmd", p, p)
        code, helptext, err = answers(exe, "--help")
        check(code == 0 and helptext.strip() and not err, p + " --help answers on stdout",
              (code, helptext, err))
        code, out, err = answers(exe, "--version")
        check(code == 0 and not err, p + " --version answers on stdout", (code, out, err))
        first = out.splitlines()[0] if out else ""
        check(first.startswith(p + " v"), p + " --version names the program and its version",
              out)
        v = first[len(p) + 1:].split(",")[0]
        check(version in (None, v), "the programs have one version", (version, v))
        version = v
        code, out, err = answers(exe, "-h")
        if p == "stavel-gui":
            check(code == 2 and "-h" in err and not out, "stavel-gui -h is the height",
                  (code, out, err))
        else:
            check((code, out, err) == (0, helptext, ""), p + " -h is --help", (code, out, err))

    with tempfile.TemporaryDirectory(prefix="stv-man-") as tmp:
        root = os.path.join(tmp, "root")
        r = run("cmake", "--install", build, "--prefix", root)
        check(r.returncode == 0, "cmake --install", r.stdout + r.stderr)
        for p, section in MAN_PAGES.items():
            page = os.path.join(root, "share", "man", "man%d" % section, "%s.%d.gz" % (p, section))
            env = dict(os.environ, MANWIDTH="200", LC_ALL="C.UTF-8")
            r = subprocess.run(["man", "--warnings", "--no-hyphenation", "--no-justification",
                                "-l", page], check=False, capture_output=True, text=True, env=env)
            check(r.returncode == 0 and not r.stderr, "man -l renders %s without warnings" % page,
                  r.stderr)
            text = r.stdout
            check(("%s - " % p) in text and ("%s(%d)" % (p.upper(), section)) in text,
                  "the page has its name and section", text[:400])
            check(version in text, "the page names the version", version)
            # Every word of the program's own help is in its page.
            _, helptext, _ = answers(os.path.join(build, "cmd", p, p), "--help")
            words = set(text.split())
            missing = [w for w in helptext.split() if w not in words]
            check(not missing, "the page holds the program's help", missing)
            print("ok   %s(%d)" % (p, section))
    print("ok   --help, --version and the manual pages")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=("install", "deb", "man"))
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    try:
        {"install": staged_install, "deb": deb, "man": manual}[args.what](
            os.path.abspath(args.build))
    except Failure as e:
        print("FAIL", e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
