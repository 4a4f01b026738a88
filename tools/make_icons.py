#!/usr/bin/env python3
"""Draws the application icons (a cobalt rounded square with a white check
mark) as PNG files into icons/. Standard library only."""
import math
import struct
import sys
import zlib
from pathlib import Path

COBALT = (0x31, 0x5E, 0xF5)


def dist_to_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def pixel(x, y, n):
    # Coordinates in a 0..1 square, sampled at the pixel centre.
    u, v = (x + 0.5) / n, (y + 0.5) / n
    r = 0.22
    cx = min(max(u, r), 1 - r)
    cy = min(max(v, r), 1 - r)
    inside = math.hypot(u - cx, v - cy) <= r
    if not inside:
        return (0, 0, 0, 0)
    w = 0.075
    d = min(dist_to_segment(u, v, 0.27, 0.52, 0.43, 0.68), dist_to_segment(u, v, 0.43, 0.68, 0.75, 0.34))
    if d <= w:
        return (255, 255, 255, 255)
    return COBALT + (255,)


def png(n):
    rows = b""
    for y in range(n):
        rows += b"\x00" + b"".join(bytes(pixel(x, y, n)) for x in range(n))

    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "icons")
    out.mkdir(parents=True, exist_ok=True)
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256), ("icon.png", 512)):
        (out / name).write_bytes(png(size))


if __name__ == "__main__":
    main()
