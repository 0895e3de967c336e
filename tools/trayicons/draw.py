#!/usr/bin/env python3
"""Draws the tray icon's pictures: a teal rounded square carrying a white
shield with a padlock, as 8-bit RGBA PNG files in 16, 24, 32, 48 and 64 pixels.

    python3 tools/trayicons/draw.py [out-folder]   (default internal/tray/pictures)

Standard library only; the shapes are sampled 8 x 8 times per pixel.
"""
import math
import os
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64)
TEAL = (0, 110, 134)
WHITE = (255, 255, 255)
SUB = 8


def rounded_square(x, y):
    r = 0.22
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return 0 <= x <= 1 and 0 <= y <= 1 and (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def shield(x, y):
    half = 0.25
    dx = abs(x - 0.5)
    if dx > half:
        return False
    top = 0.15 + 0.06 * (dx / half) ** 2
    if y < top:
        return False
    if y <= 0.50:
        return True
    # The lower half narrows along an ellipse to the point at the bottom.
    t = (y - 0.50) / 0.36
    return t <= 1 and dx <= half * math.sqrt(max(0.0, 1 - t * t)) * (1 - 0.25 * t)


def padlock(x, y):
    # Body with slightly rounded corners.
    if 0.39 <= x <= 0.61 and 0.45 <= y <= 0.65:
        r = 0.03
        cx = min(max(x, 0.39 + r), 0.61 - r)
        cy = min(max(y, 0.45 + r), 0.65 - r)
        if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
            # Keyhole: a dot over a short slot, in the shield's white.
            if (x - 0.5) ** 2 + (y - 0.53) ** 2 <= 0.028 ** 2:
                return False
            if abs(x - 0.5) <= 0.012 and 0.53 <= y <= 0.59:
                return False
            return True
    # Shackle: a half ring over the body with short legs.
    d = math.hypot(x - 0.5, y - 0.40)
    if y <= 0.40 and 0.055 <= d <= 0.09:
        return True
    if 0.40 < y < 0.46 and 0.055 <= abs(x - 0.5) <= 0.09:
        return True
    return False


def colour(x, y):
    """Straight RGBA of one sample point, or None when transparent."""
    if not rounded_square(x, y):
        return None
    if shield(x, y) and not padlock(x, y):
        return WHITE
    return TEAL


def draw(size):
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = a = 0
            for sy in range(SUB):
                for sx in range(SUB):
                    c = colour((px + (sx + 0.5) / SUB) / size, (py + (sy + 0.5) / SUB) / size)
                    if c is not None:
                        r, g, b, a = r + c[0], g + c[1], b + c[2], a + 1
            if a == 0:
                row += bytes(4)
            else:
                row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / SUB ** 2)))
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    raw = b"".join(b"\x00" + r for r in rows)
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "internal", "tray", "pictures")
    os.makedirs(out, exist_ok=True)
    for s in SIZES:
        with open(os.path.join(out, "icon-%d.png" % s), "wb") as f:
            f.write(png(s, draw(s)))


if __name__ == "__main__":
    main()
