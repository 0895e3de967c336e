#!/usr/bin/env python3
"""The Windows window program's screenshots against the Linux build's.

    shot_compare.py WINDOWS_EXE LINUX_EXE WINE...

Renders the same demo screens with both programs (the Windows one through the
emulator command WINE...) and compares the PNG files in squares of BLOCK x
BLOCK pixels: a square differs when the mean of one of its colour channels is
off by more than CHANNEL; the shots match when at most SHARE of the squares
differ. Both builds draw with the same library versions and the program's own
fonts, but the glyphs' edges are not rasterised identically (the Linux
FreeType is Debian's own build, with its HarfBuzz-aware autohinter and the
system's font configuration), so single pixels on a glyph's edge differ by up
to a quarter of their range while the squares' means stay within a few
counts. A missing or moved label, a wrong colour or a wrong layout changes
whole squares. The rest is the clock the demo statuses are built from (a
running session time, a date), which moves a few digits at most.

Exits 77 (skipped) when there is no Linux program to compare with: the
windows preset runs after the dev build in CI (scripts/test, then
scripts/test-windows), and the Linux program is looked for there.
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

BLOCK = 4
CHANNEL = 24
SHARE = 0.002
DEMOS = ["connected", "signed-out", "settings", "routing", "offline"]


def decode_png(path):
    """Width, height and RGBA rows of an 8-bit RGBA or RGB PNG."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: not a PNG file")
    pos, idat, w = 8, b"", None
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if kind == b"IHDR":
            w, h, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour not in (2, 6) or interlace:
                raise ValueError(f"{path}: depth {depth} colour {colour} interlace {interlace}")
            bpp = 4 if colour == 6 else 3
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    raw = zlib.decompress(idat)
    stride = w * bpp
    rows, prev = [], bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pr = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pr) & 255
        if bpp == 3:
            rgba = bytearray()
            for i in range(0, stride, 3):
                rgba += line[i:i + 3] + b"\xff"
            rows.append(bytes(rgba))
        else:
            rows.append(bytes(line))
        prev = line
    return w, h, rows


def block_means(img):
    """The mean colour of every BLOCK x BLOCK square, as sums of R, G and B."""
    w, h, rows = img
    bw, bh = w // BLOCK, h // BLOCK
    out = [[[0, 0, 0] for _ in range(bw)] for _ in range(bh)]
    for y in range(bh * BLOCK):
        row, line = rows[y], out[y // BLOCK]
        for x in range(bw * BLOCK):
            c, i = line[x // BLOCK], 4 * x
            c[0] += row[i]
            c[1] += row[i + 1]
            c[2] += row[i + 2]
    return out


def differing(a, b):
    """The share of squares whose mean colours are further apart than CHANNEL."""
    if a[:2] != b[:2]:
        return 1.0
    ma, mb = block_means(a), block_means(b)
    bad = total = 0
    limit = CHANNEL * BLOCK * BLOCK
    for la, lb in zip(ma, mb):
        for ca, cb in zip(la, lb):
            total += 1
            if any(abs(ca[k] - cb[k]) > limit for k in range(3)):
                bad += 1
    return bad / total


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    win_exe, linux_exe, wine = sys.argv[1], sys.argv[2], sys.argv[3:]
    if not os.access(linux_exe, os.X_OK):
        print(f"skipped: no Linux stavel-gui at {linux_exe} (build the dev preset first;"
              " scripts/test does)")
        return 77
    failed = 0
    with tempfile.TemporaryDirectory(prefix="stavel-shot-") as d:
        for demo in DEMOS:
            lp, wp = os.path.join(d, f"linux-{demo}.png"), os.path.join(d, f"windows-{demo}.png")
            env = dict(os.environ)
            for k in ("DISPLAY", "WAYLAND_DISPLAY"):
                env.pop(k, None)
            subprocess.run([linux_exe, "-shot", lp, "-demo", demo], check=True, env=env,
                           stdout=subprocess.DEVNULL, timeout=120)
            # The Windows program gets the file by its Wine name (drive Z: is /).
            subprocess.run(wine + [win_exe, "-shot", "Z:" + wp.replace("/", "\\"), "-demo", demo],
                           check=True, stdout=subprocess.DEVNULL, timeout=120)
            share = differing(decode_png(lp), decode_png(wp))
            verdict = "ok" if share <= SHARE else "DIFFERS"
            print(f"{demo}: {share * 100:.3f}% of the squares differ ({verdict})")
            if share > SHARE:
                failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
