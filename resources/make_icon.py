#!/usr/bin/env python3
"""Draws the Orvenna Discovery Tool icon and writes it as ICO, base64 or PNG.

The artwork is our own: a blue rounded tile holding a white radar scope (a centre dot, two
range rings and a sweep hand) with an amber dot on the outer ring, a device that answered.
Every shape is a signed distance function in unit coordinates, so the same drawing renders
crisply at any size, from the 16 px taskbar icon to the 256 px desktop icon.

Standard library only, deterministic output (the committed base64 must be reproducible).

  make_icon.py --ico OUT.ico        the four-image window icon (48, 32, 24, 16 px)
  make_icon.py --base64 OUT.b64     the same ICO in base64, as kept in resources/
  make_icon.py --check FILE.b64     exit 1 unless FILE.b64 matches what this script draws
  make_icon.py --png SIZE OUT.png   one square RGBA PNG of SIZE px
"""

import argparse
import base64
import math
import struct
import sys
import zlib

ICO_SIZES = (48, 32, 24, 16)

TILE_TOP = (0x1E, 0x88, 0xE5)
TILE_BOTTOM = (0x0D, 0x3C, 0x8C)
WHITE = (0xFF, 0xFF, 0xFF)
AMBER = (0xFF, 0xB3, 0x00)

CENTRE = (0.5, 0.5)
RING_WIDTH = 0.065
OUTER_RING = 0.33
# The found device sits on the outer ring, up and to the left of the centre.
DEVICE = (CENTRE[0] - OUTER_RING * math.sqrt(0.5), CENTRE[1] - OUTER_RING * math.sqrt(0.5))
# The sweep hand points down and to the right.
HAND_END = (CENTRE[0] + 0.25, CENTRE[1] + 0.09)


def _rounded_box(x, y, cx, cy, half, radius):
    qx = abs(x - cx) - (half - radius)
    qy = abs(y - cy) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - radius


def _circle(x, y, cx, cy, radius):
    return math.hypot(x - cx, y - cy) - radius


def _ring(x, y, radius):
    return abs(math.hypot(x - CENTRE[0], y - CENTRE[1]) - radius) - RING_WIDTH / 2.0


def _segment(x, y, a, b, thickness):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = min(1.0, max(0.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy)) - thickness / 2.0


def _coverage(distance, size):
    """Area of a pixel covered by a shape, from its distance to the edge (in unit coordinates)."""
    return min(1.0, max(0.0, 0.5 - distance * size))


def _over(dst, colour, alpha):
    """Source-over compositing on premultiplied (r, g, b, a) floats in 0..1."""
    r, g, b, a = dst
    cr, cg, cb = (c / 255.0 for c in colour)
    keep = 1.0 - alpha
    return (cr * alpha + r * keep, cg * alpha + g * keep, cb * alpha + b * keep, alpha + a * keep)


def render(size):
    """The artwork as size*size RGBA pixels (straight alpha, rows top to bottom)."""
    pixels = []
    for row in range(size):
        y = (row + 0.5) / size
        t = min(1.0, max(0.0, (y - 0.04) / 0.92))
        tile = tuple(round(top + (bottom - top) * t) for top, bottom in zip(TILE_TOP, TILE_BOTTOM))
        line = []
        for col in range(size):
            x = (col + 0.5) / size
            px = (0.0, 0.0, 0.0, 0.0)
            px = _over(px, tile, _coverage(_rounded_box(x, y, 0.5, 0.5, 0.47, 0.19), size))
            scope = (
                _circle(x, y, CENTRE[0], CENTRE[1], 0.07),
                _ring(x, y, 0.19),
                _ring(x, y, OUTER_RING),
                _segment(x, y, CENTRE, HAND_END, RING_WIDTH),
            )
            px = _over(px, WHITE, _coverage(min(scope), size))
            # A halo of tile colour parts the device from the ring it sits on.
            px = _over(px, tile, _coverage(_circle(x, y, DEVICE[0], DEVICE[1], 0.125), size))
            px = _over(px, AMBER, _coverage(_circle(x, y, DEVICE[0], DEVICE[1], 0.085), size))
            r, g, b, a = px
            if a > 0.0:
                line.append((round(r / a * 255), round(g / a * 255), round(b / a * 255),
                             round(a * 255)))
            else:
                line.append((0, 0, 0, 0))
        pixels.append(line)
    return pixels


def _bmp_entry(size):
    """One ICO image: BITMAPINFOHEADER, 32-bit BGRA rows bottom-up, then the 1-bit AND mask."""
    pixels = render(size)
    xor = bytearray()
    for line in reversed(pixels):
        for r, g, b, a in line:
            xor += bytes((b, g, r, a))
    mask_stride = (size + 31) // 32 * 4
    mask = bytearray()
    for line in reversed(pixels):
        bits = bytearray(mask_stride)
        for col, (_, _, _, a) in enumerate(line):
            if a == 0:
                bits[col // 8] |= 0x80 >> (col % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(xor) + len(mask),
                         0, 0, 0, 0)
    return header + bytes(xor) + bytes(mask)


def ico_bytes():
    images = [_bmp_entry(size) for size in ICO_SIZES]
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, image in zip(ICO_SIZES, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    for image in images:
        out += image
    return bytes(out)


def ico_base64():
    text = base64.b64encode(ico_bytes()).decode("ascii")
    return "".join(text[i:i + 76] + "\n" for i in range(0, len(text), 76))


def png_bytes(size):
    raw = bytearray()
    for line in render(size):
        raw.append(0)  # filter: none
        for px in line:
            raw += bytes(px)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + chunk(b"IEND", b""))


def main(argv):
    parser = argparse.ArgumentParser(description="Draws the Orvenna Discovery Tool icon.")
    parser.add_argument("--ico", metavar="OUT")
    parser.add_argument("--base64", metavar="OUT")
    parser.add_argument("--check", metavar="B64")
    parser.add_argument("--png", nargs=2, metavar=("SIZE", "OUT"))
    args = parser.parse_args(argv)
    if not (args.ico or args.base64 or args.check or args.png):
        parser.error("nothing to do")
    if args.ico:
        with open(args.ico, "wb") as f:
            f.write(ico_bytes())
    if args.base64:
        with open(args.base64, "w", encoding="ascii", newline="\n") as f:
            f.write(ico_base64())
    if args.png:
        size = int(args.png[0])
        if not 1 <= size <= 1024:
            parser.error("SIZE must be 1 to 1024")
        with open(args.png[1], "wb") as f:
            f.write(png_bytes(size))
    if args.check:
        with open(args.check, encoding="ascii") as f:
            if f.read() != ico_base64():
                print(f"{args.check} differs from the drawing; regenerate it with --base64",
                      file=sys.stderr)
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
