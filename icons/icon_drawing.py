"""Pixel sampling and PNG writing shared by the icon scripts (standard library
only). Both must stay deterministic: the committed pictures are their output.
"""
import struct
import zlib


def render(width, height, samples, shade):
    """RGBA rows of a width x height picture. Each pixel averages samples x
    samples points; shade(x, y) takes a point in pixel units and gives its
    colour (r, g, b), or None where the canvas stays clear. The share of covered
    points becomes the pixel's alpha, so edges are smooth."""
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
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
    """PNG file of rows from render(): 8-bit RGBA, not interlaced."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + r for r in rows)
    ihdr = struct.pack(">IIBBBBB", len(rows[0]) // 4, len(rows), 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))
