#!/usr/bin/env python3
"""Draws the arrow glyphs of the spin boxes' up and down buttons for the style sheet.

Writes src/dlpc900/gui/assets/spin_{up,down}[_disabled][@2x].png: a solid triangle 7 px wide and
4 px high (and the same, pixel for pixel doubled, for screens scaled by two), in the fields' text
colour and, for a field or step that is disabled, in the disabled text colour. Run it again after
changing a colour or the shape; the images are kept in the repository.
"""
import pathlib
import struct
import zlib

WIDTH, HEIGHT = 7, 4
COLOURS = {"": (0x24, 0x3B, 0x53), "_disabled": (0x98, 0xA2, 0xB3)}
ASSETS = pathlib.Path(__file__).resolve().parent.parent / "src" / "dlpc900" / "gui" / "assets"


def png(width, height, rows):
    """A PNG of 8-bit RGBA rows (each a bytes object of width * 4)."""

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def triangle(up, colour, scale):
    """The glyph's RGBA rows, each pixel repeated `scale` times across and down."""
    rows = []
    for y in range(HEIGHT):
        inset = HEIGHT - 1 - y if up else y
        pixels = [bytes(colour) + b"\xff" if inset <= x < WIDTH - inset else bytes(4)
                  for x in range(WIDTH)]
        rows += [b"".join(pixel * scale for pixel in pixels)] * scale
    return png(WIDTH * scale, HEIGHT * scale, rows)


def main():
    for direction in ("up", "down"):
        for state, colour in COLOURS.items():
            for scale, suffix in ((1, ""), (2, "@2x")):
                path = ASSETS / f"spin_{direction}{state}{suffix}.png"
                path.write_bytes(triangle(direction == "up", colour, scale))


if __name__ == "__main__":
    main()
