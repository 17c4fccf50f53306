"""Reading the pixels of a PNG screenshot (8-bit RGB or RGBA, not interlaced, as
WebDriver gives them) with the standard library only."""

from __future__ import annotations

import re
import struct
import zlib
from dataclasses import dataclass


@dataclass
class Image:
    width: int
    height: int
    channels: int
    pixels: bytes  # the rows one after another, `channels` bytes a pixel

    def pixel(self, x: int, y: int) -> tuple[int, int, int]:
        at = (y * self.width + x) * self.channels
        r, g, b = self.pixels[at:at + 3]
        return r, g, b

    def count(self, colour: tuple[int, int, int], tolerance: int = 6) -> int:
        """Pixels within `tolerance` of `colour` in each channel."""
        classes = b"".join(b"[" + re.escape(bytes([max(0, value - tolerance)])) + b"-" +
                           re.escape(bytes([min(255, value + tolerance)])) + b"]" for value in colour)
        pattern = re.compile(b"(?=" + classes + b")", re.DOTALL)
        return sum(1 for match in pattern.finditer(self.pixels) if match.start() % self.channels == 0)


def _add(line: bytes, other: bytes) -> bytes:
    """Byte-wise sum modulo 256 of two equally long byte strings, at once."""
    size = len(line)
    low, high = int.from_bytes(b"\x7f" * size, "big"), int.from_bytes(b"\x80" * size, "big")
    a, b = int.from_bytes(line, "big"), int.from_bytes(other, "big")
    return (((a & low) + (b & low)) ^ ((a ^ b) & high)).to_bytes(size, "big")


def _unfilter(kind: int, line: bytearray, previous: bytes, step: int) -> bytes:
    if kind == 0:
        return bytes(line)
    if kind == 2:
        return _add(line, previous)
    size = len(line)
    if kind == 1:
        for i in range(step, size):
            line[i] = (line[i] + line[i - step]) & 0xFF
    elif kind == 3:
        for i in range(size):
            line[i] = (line[i] + (((line[i - step] if i >= step else 0) + previous[i]) >> 1)) & 0xFF
    elif kind == 4:
        for i in range(step):
            line[i] = (line[i] + previous[i]) & 0xFF
        for i in range(step, size):
            a, b, c = line[i - step], previous[i], previous[i - step]
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
    return bytes(line)


def decode(data: bytes) -> Image:
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, compressed = 8, []
    width = height = channels = 0
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and interlace == 0, "only 8-bit RGB(A) without interlacing"
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            compressed.append(body)
        elif kind == b"IEND":
            break
    raw = zlib.decompress(b"".join(compressed))
    stride = width * channels
    rows: list[bytes] = []
    previous = bytes(stride)
    for y in range(height):
        start = y * (stride + 1)
        previous = _unfilter(raw[start], bytearray(raw[start + 1:start + 1 + stride]), previous, channels)
        rows.append(previous)
    return Image(width, height, channels, b"".join(rows))
