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
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# The drawing helpers live one folder up, beside the program icon's script.
sys.path.insert(0, os.path.dirname(HERE))
import icon_drawing  # noqa: E402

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


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "tray.png")
    with open(out, "wb") as f:
        f.write(icon_drawing.png_bytes(icon_drawing.render(WIDTH, HEIGHT, 4, shade)))


if __name__ == "__main__":
    main()
