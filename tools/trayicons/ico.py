#!/usr/bin/env python3
"""Draws the Windows programs' icon: the tray's picture (draw.py) at the sizes
Windows asks an exe for (16, 24, 32, 48 and 256 pixels), as one .ico file
whose images are PNGs (read since Windows Vista).

    python3 tools/trayicons/ico.py out.ico

Standard library only; the build runs it, nothing it writes is kept in the
repository.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import draw  # noqa: E402

SIZES = (16, 24, 32, 48, 256)


def ico(sizes=SIZES):
    images = [draw.png(s, draw.draw(s)) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip(sizes, images):
        # A width or height of 256 is written as 0.
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: ico.py out.ico")
    tmp = sys.argv[1] + ".tmp"
    with open(tmp, "wb") as f:
        f.write(ico())
    os.replace(tmp, sys.argv[1])


if __name__ == "__main__":
    main()
