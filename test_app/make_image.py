#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Draws the demo's picture, 1.png: a hill under a sun and a sky.

Uses only the standard library, so anyone can make the image again:
    python3 test_app/make_image.py test_app/1.png
"""
import struct
import sys
import zlib

WIDTH, HEIGHT = 160, 120


def pixel(x, y):
    sun = (x - 118) ** 2 + (y - 30) ** 2
    if sun < 15 ** 2:
        return (255, 214, 64)
    if sun < 18 ** 2:
        return (255, 236, 150)
    hill = 84 + 16 * ((x - 50) / 80) ** 2
    if y > hill:
        shade = min(40, int((y - hill) * 1.2))
        return (62 - shade // 2, 160 - shade, 70 - shade // 2)
    depth = y / HEIGHT
    return (int(90 + 100 * depth), int(150 + 80 * depth), 235)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png():
    rows = b"".join(
        b"\x00" + bytes(value for x in range(WIDTH) for value in pixel(x, y))
        for y in range(HEIGHT)
    )
    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0)  # 8-bit RGB
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    with open(sys.argv[1] if len(sys.argv) > 1 else "1.png", "wb") as out:
        out.write(png())
