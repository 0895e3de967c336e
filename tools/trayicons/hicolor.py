#!/usr/bin/env python3
"""Draws the application icon for the desktop's icon theme: the tray's picture
(draw.py) at the hicolor theme's usual sizes, as
<out>/<N>x<N>/apps/orvane-stavel.png.

    python3 tools/trayicons/hicolor.py out-folder

Standard library only; the build runs it, nothing it writes is kept in the
repository.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import draw  # noqa: E402

SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
NAME = "orvane-stavel"


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: hicolor.py out-folder")
    for s in SIZES:
        folder = os.path.join(sys.argv[1], "%dx%d" % (s, s), "apps")
        os.makedirs(folder, exist_ok=True)
        tmp = os.path.join(folder, ".%s.png.tmp" % NAME)
        with open(tmp, "wb") as f:
            f.write(draw.png(s, draw.draw(s)))
        os.replace(tmp, os.path.join(folder, NAME + ".png"))


if __name__ == "__main__":
    main()
