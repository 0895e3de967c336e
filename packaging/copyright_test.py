#!/usr/bin/env python3
"""Compares what is compiled into the programs with the copyright file.

    copyright_test.py --build BUILD --copyright FILE --source TREE

What a program has built into it is read from the build itself: the archives
on its link line, and every file outside the tree that the compiler read for
the objects in them (ninja's record of each object's headers). A file that a
Debian package owns belongs to that package's source package; it is built in
when the package ships no library of its own (a header-only library) or when
the link line names one of its static archives. Files of a Debian source
package fetched into the cache (lwIP) belong to that source package. The
copyright file must name exactly those source packages, each in the Comment
of a Files paragraph ("the Debian source package NAME"), and every licence
that a paragraph names must have its text.

Exit 0 on success, 1 on a failed check, 77 when a tool is missing (skipped).
Python 3 standard library only.
"""
import argparse
import collections
import os
import re
import shutil
import subprocess
import sys

PROGRAMS = ("staveld", "stavel", "stavel-gui")

# Declarations only, under their own exceptions, and part of every Linux
# program: the kernel's user-space headers (Linux-syscall-note).
SYSTEM = {"linux"}

# Licences whose text a Debian system has in /usr/share/common-licenses.
COMMON_LICENCES = {"Apache-2.0", "GPL-2", "GPL-3", "LGPL-2.1", "LGPL-3", "MPL-2.0", "CC0-1.0"}


def run(*args):
    return subprocess.run(list(args), check=False, capture_output=True, text=True)


def need(*tools):
    for t in tools:
        if shutil.which(t) is None:
            print("SKIPPED: %s is missing (scripts/install-deps installs it)" % t)
            sys.exit(77)


def link_line(build, prog):
    """The in-tree archives and the outside files a program is linked from."""
    with open(os.path.join(build, "build.ninja")) as f:
        ninja = f.read()
    m = re.search(r"^build cmd/%s/%s: \S+ (.*)\n((?:  .*\n)*)" % (re.escape(prog), re.escape(prog)),
                  ninja, re.M)
    if not m:
        raise SystemExit("FAIL no link rule for %s in build.ninja (a Ninja build is needed)" % prog)
    inputs = m.group(1).split("||")[0].replace("|", " ").split()
    libs = re.search(r"^  LINK_LIBRARIES = (.*)$", m.group(2), re.M)
    libs = libs.group(1).split() if libs else []
    archives = {x for x in inputs + libs if x.endswith(".a") and not os.path.isabs(x)}
    outside = {x for x in libs if os.path.isabs(x)}
    return archives, outside


def recorded_deps(build):
    out = run("ninja", "-C", build, "-t", "deps").stdout
    deps, cur = collections.defaultdict(set), None
    for line in out.splitlines():
        if line and not line[0].isspace():
            cur = line.split(":", 1)[0]
        elif line.strip() and cur:
            deps[cur].add(line.strip())
    return deps


def owners(paths):
    """Debian binary package of each path that one owns."""
    found = {}
    paths = sorted(paths)
    for i in range(0, len(paths), 500):
        for line in run("dpkg", "-S", *paths[i:i + 500]).stdout.splitlines():
            pkg, _, path = line.partition(": ")
            if "diversion" in line:
                continue
            found[path] = pkg.split(",")[0].strip()
    # Headers reached through a link that dpkg knows by its other name.
    for p in paths:
        if p not in found and os.path.realpath(p) != p:
            r = run("dpkg", "-S", os.path.realpath(p))
            if r.returncode == 0:
                found[p] = r.stdout.split(":", 1)[0].split(",")[0].strip()
    return found


def source_of(pkg, cache={}):
    if pkg not in cache:
        cache[pkg] = run("dpkg-query", "-W", "-f=${source:Package}", pkg.split(":")[0]).stdout.strip()
    return cache[pkg]


def ships_library(pkg, cache={}):
    if pkg not in cache:
        files = run("dpkg", "-L", pkg).stdout.splitlines()
        cache[pkg] = any(re.search(r"/lib/.*\.(so|a)$", f) for f in files)
    return cache[pkg]


def fetched_source(path, cache_dir):
    """The source package of a file below the cache of fetched sources."""
    rel = os.path.relpath(path, cache_dir)
    m = re.match(r"([a-z0-9][a-z0-9+.]*(?:-[a-z][a-z0-9+.]*)*)-\d[^/]*/", rel)
    return m.group(1) if m else None


def built_in(build, src_dir, cache_dir):
    """Source package -> the programs that have code of it built in."""
    deps = recorded_deps(build)
    pieces = collections.defaultdict(set)
    strays = []
    for prog in PROGRAMS:
        archives, outside = link_line(build, prog)
        dirs = ["cmd/%s/CMakeFiles/%s.dir/" % (prog, prog)] + [
            os.path.join(os.path.dirname(a), "CMakeFiles", os.path.basename(a)[3:-2] + ".dir/")
            for a in archives]
        files = set()
        for obj, hs in deps.items():
            if any(obj.startswith(d) for d in dirs):
                files.update(h for h in hs if os.path.isabs(h))
        files = {f for f in files if not f.startswith(src_dir + "/") and not f.startswith(build + "/")}
        for a in (x for x in outside if x.endswith(".a")):
            files.add(a)
        own = owners(files)
        for f in files:
            if f in own:
                pkg = own[f]
                src = source_of(pkg)
                if src in SYSTEM:
                    continue
                if f.endswith(".a") or not ships_library(pkg):
                    pieces[src].add(prog)
            elif f.startswith(cache_dir + "/") and fetched_source(f, cache_dir):
                pieces[fetched_source(f, cache_dir)].add(prog)
            else:
                strays.append(f)
    return pieces, strays


def named(copyright_path):
    """Source packages the copyright file names, and its licence problems."""
    with open(copyright_path) as f:
        text = f.read()
    paragraphs = [p for p in re.split(r"\n\s*\n", text) if p.strip()]
    sources, wanted, texts = set(), set(), set()
    for p in paragraphs:
        fields = dict(re.findall(r"^([A-Za-z-]+):[ \t]*(.*(?:\n[ \t].*)*)", p, re.M))
        lic = fields.get("License", "")
        first, _, body = lic.partition("\n")
        if "Files" in fields:
            # A licence given with its text (or where it lies) is complete.
            if not body.strip():
                wanted.add(first.strip())
            m = re.search(r"Debian source package\s+([a-z0-9][a-z0-9+.-]*[a-z0-9+])",
                          fields.get("Comment", ""))
            if m:
                sources.add(m.group(1))
        elif lic:
            texts.add(first.strip())
    missing = sorted(wanted - texts - COMMON_LICENCES)
    return sources, missing


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--copyright", required=True)
    ap.add_argument("--source", required=True, help="the source tree, whose files are ours")
    args = ap.parse_args()
    need("ninja", "dpkg", "dpkg-query")
    build = os.path.abspath(args.build)
    src_dir = os.path.abspath(args.source)
    cache_dir = os.environ.get("ORVANE_STAVEL_CACHE",
                               os.path.join(os.path.expanduser("~"), ".cache", "orvane-stavel"))

    pieces, strays = built_in(build, src_dir, os.path.abspath(cache_dir))
    sources, missing_texts = named(args.copyright)
    failed = []
    for src in sorted(pieces):
        print("%s %-16s in %s" % ("ok  " if src in sources else "FAIL", src,
                                   ", ".join(sorted(pieces[src]))))
        if src not in sources:
            failed.append("%s is built into %s but the copyright file does not name it"
                          % (src, ", ".join(sorted(pieces[src]))))
    for src in sorted(sources - set(pieces)):
        failed.append("the copyright file names %s, which no program has built in" % src)
    for f in strays:
        failed.append("%s is compiled in but belongs to no Debian package" % f)
    for lic in missing_texts:
        failed.append("the copyright file names the licence %s without its text" % lic)
    for f in failed:
        print("FAIL " + f)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
