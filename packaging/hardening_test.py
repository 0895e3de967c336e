#!/usr/bin/env python3
"""Checks that the installed programs carry the hardening they are built with.

    hardening_test.py --build BUILD --cxx COMPILER [--fortify]

The programs are installed with cmake --install into a staging root, as the
package's are before CPack strips them, and each is read with readelf, nm and
objdump. Before that the same checks run over two small programs compiled
here, one with the hardening flags and one without, so that a check that can
no longer tell them apart fails instead of passing everything.

--fortify says that the build is an optimised one without sanitizers, where
_FORTIFY_SOURCE is on; elsewhere the fortified calls are not looked for.

Exit 0 on success, 1 on a failed check, 77 when a tool is missing (skipped).
Python 3 standard library only.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

PROGRAMS = ("staveld", "stavel", "stavel-gui")

# What dpkg-buildflags gives with hardening=+all, and the two x86-64 flags that
# later dpkg releases add (cmake/hardening.cmake).
HARDENED = ["-O2", "-fstack-protector-strong", "-fstack-clash-protection", "-fcf-protection",
            "-D_FORTIFY_SOURCE=2", "-fPIE", "-pie", "-Wl,-z,relro", "-Wl,-z,now"]
PLAIN = ["-O2", "-fno-stack-protector", "-fno-stack-clash-protection", "-fcf-protection=none",
         "-U_FORTIFY_SOURCE", "-fno-pie", "-no-pie", "-Wl,-z,norelro", "-Wl,-z,lazy"]

# A program that gives every hardening something to do: a large frame (stack
# clash probes), a char array (stack protector), copies whose size is known
# only at run time into a buffer of known size (fortified calls), and a
# function whose address is taken (an indirect-branch target).
CONTROL = r"""
#include <cstdio>
#include <cstring>
#include <cstdlib>
__attribute__((noinline)) int fill(char* p, int n) { for (int i = 0; i < n; ++i) p[i] = char(i); return p[n / 2]; }
int (*volatile hook)(char*, int) = fill;
int main(int argc, char** argv) {
  char big[200000];
  char small[32];
  std::memcpy(small, argv[0], std::strlen(argv[0]) % sizeof small);
  std::snprintf(small, sizeof small, "%d", argc);
  std::printf("%s %d\n", small, hook(big, argc * 1000));
  return 0;
}
"""


# The C runtime's functions in .text, built by the system without our flags.
CRT = {"_start", "_dl_relocate_static_pie", "deregister_tm_clones", "register_tm_clones",
       "__do_global_dtors_aux", "frame_dummy"}


def run(*args):
    return subprocess.run(list(args), check=False, capture_output=True, text=True)


def need(*tools):
    for t in tools:
        if shutil.which(t) is None:
            print("SKIPPED: %s is missing (scripts/install-deps installs it)" % t)
            sys.exit(77)


def properties(path):
    """Which hardening the executable at path shows, each with what shows it."""
    header = run("readelf", "-hW", path).stdout
    dynamic = run("readelf", "-dW", path).stdout
    segments = run("readelf", "-lW", path).stdout
    symbols = run("nm", "-D", "--undefined-only", path).stdout.split()
    code = run("objdump", "-d", "--no-show-raw-insn", path).stdout

    flags1 = re.search(r"\(FLAGS_1\)\s+Flags:(.*)", dynamic)
    flags1 = flags1.group(1).split() if flags1 else []
    flags = re.search(r"\(FLAGS\)\s+(.*)", dynamic)
    flags = flags.group(1).split() if flags else []
    chk = sorted({s.split("@")[0] for s in symbols
                  if s.endswith("_chk") or "_chk@" in s} - {"__stack_chk_fail"})

    # Every function that may be reached indirectly starts with endbr64 under
    # -fcf-protection; without it (Debian's gcc does not default to it) none
    # of ours does. The executable itself carries no IBT/SHSTK note: bookworm's
    # crt1.o and crti.o lack it, and the linker drops the note for the whole.
    # Only .text counts, less the C runtime's start-up code, which is not ours.
    text = code.split("Disassembly of section .text:", 1)[-1].split("Disassembly of section", 1)[0]
    starts = [insn for name, insn in re.findall(
        r"^[0-9a-f]+ <([^>]*)>:\n\s*[0-9a-f]+:\s*(\S+)", text, re.M) if name not in CRT]
    endbr = sum(1 for s in starts if s == "endbr64")
    # A frame larger than the guard page is probed page by page.
    probes = len(re.findall(r"\bor[q]?\s+\$0x0,(-?0x[0-9a-f]+)?\(%rsp\)", code))

    return {
        "PIE": ("DYN" in header and "PIE" in flags1, "type %s, FLAGS_1 %s" % (
            re.search(r"Type:\s+(\S+)", header).group(1), " ".join(flags1) or "none")),
        "RELRO": ("GNU_RELRO" in segments, "GNU_RELRO segment"),
        "BIND_NOW": ("BIND_NOW" in flags or "NOW" in flags1, "FLAGS %s" % (" ".join(flags) or "none")),
        "stack protector": ("__stack_chk_fail" in {s.split("@")[0] for s in symbols},
                            "__stack_chk_fail imported"),
        "fortify": (bool(chk), "fortified calls: %s" % (", ".join(chk) or "none")),
        "stack clash": (probes > 0, "%d stack probes" % probes),
        "cf-protection": (len(starts) > 0 and endbr >= 0.3 * len(starts),
                          "%d of %d functions start with endbr64" % (endbr, len(starts))),
    }


def check_controls(cxx, tmp):
    """The checks tell a hardened program from a plain one, property by property."""
    src = os.path.join(tmp, "control.cpp")
    with open(src, "w") as f:
        f.write(CONTROL)
    failed = []
    for name, flags, want in (("hardened", HARDENED, True), ("plain", PLAIN, False)):
        exe = os.path.join(tmp, name)
        r = run(cxx, *flags, "-o", exe, src)
        if r.returncode != 0:
            failed.append("compiling the %s control: %s" % (name, r.stderr))
            continue
        for prop, (has, why) in properties(exe).items():
            if has != want:
                failed.append("the %s control %s %s (%s)" % (
                    name, "lacks" if want else "shows", prop, why))
    return failed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--cxx", required=True)
    ap.add_argument("--fortify", action="store_true")
    args = ap.parse_args()
    need("readelf", "nm", "objdump", "cmake", args.cxx)

    failed = []
    with tempfile.TemporaryDirectory(prefix="stv-harden-") as tmp:
        failed += check_controls(args.cxx, tmp)
        root = os.path.join(tmp, "root")
        r = run("cmake", "--install", os.path.abspath(args.build), "--prefix", root)
        if r.returncode != 0:
            print("FAIL cmake --install: " + r.stdout + r.stderr)
            return 1
        for p in PROGRAMS:
            for prop, (has, why) in properties(os.path.join(root, "bin", p)).items():
                if prop == "fortify" and not args.fortify:
                    print("     %-10s %-15s not looked for: no _FORTIFY_SOURCE in a build "
                          "with sanitizers or without the optimiser (%s)" % (p, prop, why))
                    continue
                print("%s %-10s %-15s %s" % ("ok  " if has else "FAIL", p, prop, why))
                if not has:
                    failed.append("%s lacks %s (%s)" % (p, prop, why))
    for f in failed:
        print("FAIL " + f)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
