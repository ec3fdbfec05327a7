#!/usr/bin/env python3
"""Draws Vorlind's program icon (a key emblem on a rounded tile) at every size
the bundle and the window need, using only the Python standard library.

    python3 icons/draw_icons.py            # rewrites the pictures next to this script

The output is deterministic: the same script gives byte-identical files.
"""
import math
import os
import struct
import sys

import icon_drawing

HERE = os.path.dirname(os.path.abspath(__file__))

# Colours (r, g, b).
TILE_TOP = (0x1d, 0x4e, 0x89)
TILE_BOTTOM = (0x0b, 0x2a, 0x4a)
KEY = (0xf6, 0xc3, 0x4a)
KEY_SHADE = (0xd9, 0x9a, 0x1c)


def clamp01(x):
    return 0.0 if x < 0.0 else 1.0 if x > 1.0 else x


def sd_round_rect(px, py, cx, cy, hw, hh, r):
    qx = abs(px - cx) - hw + r
    qy = abs(py - cy) - hh + r
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - r


def sd_box(px, py, x0, y0, x1, y1):
    return sd_round_rect(px, py, (x0 + x1) / 2, (y0 + y1) / 2, (x1 - x0) / 2, (y1 - y0) / 2, 0.0)


def sd_key(px, py, bold):
    """Signed distance to the key, in tile units; the key lies on the diagonal."""
    # Rotate so the key's axis runs along +u, bow at the upper left.
    dx, dy = px - 0.5, py - 0.5
    c = math.cos(math.radians(45.0))
    u = dx * c + dy * c
    v = -dx * c + dy * c
    grow = 0.025 if bold else 0.0
    bow_u = -0.22
    ring = math.hypot(u - bow_u, v) - (0.17 + grow)
    hole = -(math.hypot(u - bow_u, v) - (0.065 - grow * 0.6))
    bow = max(ring, hole)
    shaft = sd_box(u, v, -0.08, -0.045 - grow, 0.36, 0.045 + grow)
    tooth1 = sd_box(u, v, 0.20, 0.0, 0.26 + grow, 0.13 + grow)
    tooth2 = sd_box(u, v, 0.30 - grow, 0.0, 0.36, 0.10 + grow)
    return min(bow, shaft, tooth1, tooth2)


def shade(px, py, size):
    """Colour and coverage of one sample point (x, y in 0..1)."""
    bold = size <= 32
    tile = sd_round_rect(px, py, 0.5, 0.5, 0.46, 0.46, 0.16)
    if tile > 0:
        return None
    t = clamp01((py - 0.04) / 0.92)
    colour = tuple(TILE_TOP[i] + (TILE_BOTTOM[i] - TILE_TOP[i]) * t for i in range(3))
    key = sd_key(px, py, bold)
    if key <= 0:
        # A darker lower edge gives the key some depth at large sizes.
        lower = sd_key(px, py - 0.012, bold) > 0 and not bold
        colour = KEY_SHADE if lower else KEY
    return colour


def png_bytes(size):
    """The icon as a size x size PNG; more samples per pixel at small sizes."""
    samples = 4 if size <= 64 else 3
    rows = icon_drawing.render(size, size, samples, lambda x, y: shade(x / size, y / size, size))
    return icon_drawing.png_bytes(rows)


def ico_bytes(images):
    """ICO with PNG-encoded entries, 32 bits per pixel."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return header + entries + blobs


def icns_bytes(images):
    body = b""
    for kind, data in images:
        body += kind + struct.pack(">I", 8 + len(data)) + data
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else HERE
    pngs = {size: png_bytes(size) for size in (16, 32, 48, 64, 128, 256)}
    files = {
        "16x16.png": pngs[16],
        "32x32.png": pngs[32],
        "128x128.png": pngs[128],
        "128x128@2x.png": pngs[256],
        "icon.ico": ico_bytes([(s, pngs[s]) for s in (16, 32, 48, 256)]),
        "icon.icns": icns_bytes([(b"icp4", pngs[16]), (b"icp5", pngs[32]), (b"icp6", pngs[64]),
                                 (b"ic07", pngs[128]), (b"ic08", pngs[256])]),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
