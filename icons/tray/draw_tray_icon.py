#!/usr/bin/env python3
"""Draws Vorlind's tray picture: a dark key lying on its side on a transparent
70 x 44 canvas. Its bow is a thick ring holding a grey fingerprint-like
pattern, with a small green dot at its upper left; then a second, small ring
and a shaft with two teeth pointing down. Standard library only.

    python3 icons/tray/draw_tray_icon.py     # rewrites tray.png next to this script

The output is deterministic. The program compiles tray.png in at build time.
"""
import math
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
WIDTH, HEIGHT = 70, 44

KEY = (0x22, 0x27, 0x2e)
PRINT = (0x9a, 0xa0, 0xa8)
DOT = (0x2e, 0xb8, 0x5c)

BOW_X, BOW_Y = 19.0, 22.0
BOW_OUTER, BOW_INNER = 17.0, 11.5


def sd_box(px, py, x0, y0, x1, y1):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    qx, qy = abs(px - cx) - (x1 - x0) / 2, abs(py - cy) - (y1 - y0) / 2
    return math.hypot(max(qx, 0.0), max(qy, 0.0)) + min(max(qx, qy), 0.0)


def shade(px, py):
    """Colour of one sample point, or None where the canvas stays clear."""
    # Small green dot on the bow's upper left.
    if math.hypot(px - 8.5, py - 9.5) <= 3.4:
        return DOT
    r = math.hypot(px - BOW_X, py - BOW_Y)
    if BOW_INNER <= r <= BOW_OUTER:
        return KEY
    if r < BOW_INNER:
        # Fingerprint: arcs around a point below the centre, with a gap.
        fr = math.hypot(px - BOW_X, (py - BOW_Y - 2.0) * 1.15)
        ridge = abs((fr % 3.0) - 1.5) < 0.62 and fr < 10.5
        gap = px > BOW_X + 1.0 and abs(py - (BOW_Y - 1.0)) < 1.1
        return PRINT if ridge and not gap else None
    # Second, small ring between the bow and the shaft.
    sr = math.hypot(px - 40.0, py - BOW_Y)
    if 3.2 <= sr <= 6.2:
        return KEY
    shaft = sd_box(px, py, 45.5, BOW_Y - 3.0, 67.0, BOW_Y + 3.0)
    tooth1 = sd_box(px, py, 53.0, BOW_Y, 57.0, BOW_Y + 11.0)
    tooth2 = sd_box(px, py, 61.0, BOW_Y, 65.0, BOW_Y + 8.0)
    if min(shaft, tooth1, tooth2) <= 0:
        return KEY
    return None


def render():
    samples = 4
    rows = []
    for y in range(HEIGHT):
        row = bytearray()
        for x in range(WIDTH):
            acc, cover = [0.0, 0.0, 0.0], 0
            for sy in range(samples):
                for sx in range(samples):
                    c = shade(x + (sx + 0.5) / samples, y + (sy + 0.5) / samples)
                    if c is not None:
                        cover += 1
                        for i in range(3):
                            acc[i] += c[i]
            if cover:
                row += bytes(int(round(acc[i] / cover)) for i in range(3))
                row.append(int(round(255 * cover / (samples * samples))))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def png_bytes(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + r for r in rows)
    ihdr = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 6, 0, 0, 0)  # 8-bit RGBA, not interlaced
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "tray.png")
    with open(out, "wb") as f:
        f.write(png_bytes(render()))


if __name__ == "__main__":
    main()
