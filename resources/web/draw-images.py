#!/usr/bin/env python3
"""Draws the web monitor's banner and logo as GIF images, with nothing but the standard library.

    python3 resources/web/draw-images.py [image folder]

Writes quillsto.gif (606 x 60, the product's name beside a quill in a stone) and meridane.gif
(167 x 60, the maker's name beside a meridian circle) into the folder (default: the quillstone
image folder beside this script), at the sizes the main page gives them, on the banner's blue
(#1f3a5f in qsStyles.css). The letters are strokes of our own drawn with round pens; every shape
is drawn at four times the size and averaged down, so the edges are smooth.
"""
import math
import os
import sys

SCALE = 4
BANNER_BLUE = (0x1F, 0x3A, 0x5F)
WHITE = (0xF4, 0xF6, 0xFA)
GOLD = (0xC9, 0xA2, 0x27)
PALE = (0x9A, 0xA9, 0xBB)


def arc(cx, cy, rx, ry, start, end, steps=12):
    """Points of an elliptic arc; angles in degrees, 0 to the right, counter-clockwise, y down."""
    return [(cx + rx * math.cos(math.radians(start + (end - start) * i / steps)),
             cy - ry * math.sin(math.radians(start + (end - start) * i / steps))) for i in range(steps + 1)]


# Stroke letters on a grid 4 wide and 6 high (y down); each letter is a list of polylines.
LETTERS = {
    "A": [[(0, 6), (2, 0), (4, 6)], [(0.7, 4), (3.3, 4)]],
    "D": [[(0, 0), (0, 6)], [(0, 0), (1.5, 0)] + arc(1.5, 3, 2.5, 3, 90, -90) + [(0, 6)]],
    "E": [[(4, 0), (0, 0), (0, 6), (4, 6)], [(0, 3), (3, 3)]],
    "I": [[(2, 0), (2, 6)], [(1, 0), (3, 0)], [(1, 6), (3, 6)]],
    "L": [[(0, 0), (0, 6), (4, 6)]],
    "M": [[(0, 6), (0, 0), (2, 3.5), (4, 0), (4, 6)]],
    "N": [[(0, 6), (0, 0), (4, 6), (4, 0)]],
    "O": [arc(2, 3, 2, 3, 0, 360, 32)],
    "Q": [arc(2, 3, 2, 3, 0, 360, 32), [(2.6, 4.4), (4.2, 6.4)]],
    "R": [[(0, 6), (0, 0), (2, 0)] + arc(2, 1.5, 2, 1.5, 90, -90) + [(0, 3)], [(1.8, 3), (4, 6)]],
    "S": [arc(2, 1.5, 2, 1.5, 20, 270, 14) + arc(2, 4.5, 2, 1.5, 90, -160, 14)],
    "T": [[(0, 0), (4, 0)], [(2, 0), (2, 6)]],
    "U": [[(0, 0), (0, 4)] + arc(2, 4, 2, 2, 180, 360, 12) + [(4, 0)]],
}


class Canvas:
    """An RGB picture drawn at SCALE times its size."""

    def __init__(self, width, height, background):
        self.width, self.height = width, height
        self.w, self.h = width * SCALE, height * SCALE
        self.pixels = [list(background) for _ in range(self.w * self.h)]

    def _plot(self, x, y, colour):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.pixels[y * self.w + x] = list(colour)

    def segment(self, a, b, pen, colour):
        """A line of width pen (in picture pixels) with round ends."""
        (ax, ay), (bx, by) = [(p[0] * SCALE, p[1] * SCALE) for p in (a, b)]
        r = pen * SCALE / 2
        dx, dy = bx - ax, by - ay
        length2 = dx * dx + dy * dy
        for y in range(int(min(ay, by) - r), int(max(ay, by) + r) + 2):
            for x in range(int(min(ax, bx) - r), int(max(ax, bx) + r) + 2):
                t = 0 if length2 == 0 else max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length2))
                px, py = ax + t * dx - x, ay + t * dy - y
                if px * px + py * py <= r * r:
                    self._plot(x, y, colour)

    def polyline(self, points, pen, colour):
        for a, b in zip(points, points[1:]):
            self.segment(a, b, pen, colour)

    def polygon(self, points, colour):
        """A filled polygon (even-odd rule)."""
        pts = [(x * SCALE, y * SCALE) for x, y in points]
        for y in range(int(min(p[1] for p in pts)), int(max(p[1] for p in pts)) + 1):
            cuts = []
            for (x1, y1), (x2, y2) in zip(pts, pts[1:] + pts[:1]):
                if (y1 <= y < y2) or (y2 <= y < y1):
                    cuts.append(x1 + (y - y1) * (x2 - x1) / (y2 - y1))
            cuts.sort()
            for left, right in zip(cuts[0::2], cuts[1::2]):
                for x in range(int(left), int(right) + 1):
                    self._plot(x, y, colour)

    def ellipse(self, cx, cy, rx, ry, colour):
        self.polygon(arc(cx, cy, rx, ry, 0, 360, 48)[:-1], colour)

    def text(self, word, left, top, size, pen, colour, spacing=1.6):
        """Stroke letters; size is the letter height in picture pixels. Returns the right edge."""
        unit = size / 6
        x = left
        for letter in word:
            if letter == " ":
                x += 3 * unit
                continue
            for line in LETTERS[letter]:
                self.polyline([(x + px * unit, top + py * unit) for px, py in line], pen, colour)
            x += (4 + spacing) * unit
        return x - spacing * unit

    def reduced(self):
        """The picture at its own size: each pixel the mean of its SCALE x SCALE block."""
        out = []
        for y in range(self.height):
            for x in range(self.width):
                total = [0, 0, 0]
                for sy in range(SCALE):
                    row = (y * SCALE + sy) * self.w + x * SCALE
                    for p in self.pixels[row:row + SCALE]:
                        total[0] += p[0]
                        total[1] += p[1]
                        total[2] += p[2]
                out.append(tuple(c // (SCALE * SCALE) for c in total))
        return out


def lzw(indices, min_code_size):
    """GIF's variable-length LZW code of the pixel indices, as bytes."""
    clear, end = 1 << min_code_size, (1 << min_code_size) + 1
    codes, size, next_code = {}, min_code_size + 1, end + 1
    bits, nbits, out = 0, 0, bytearray()

    def emit(code):
        nonlocal bits, nbits
        bits |= code << nbits
        nbits += size
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8

    emit(clear)
    prefix = (indices[0],)
    for index in indices[1:]:
        grown = prefix + (index,)
        if grown in codes or len(grown) == 1:
            prefix = grown
            continue
        emit(codes[prefix] if len(prefix) > 1 else prefix[0])
        if next_code < 4096:
            codes[grown] = next_code
            next_code += 1
            if next_code > (1 << size) and size < 12:
                size += 1
        else:
            emit(clear)
            codes, size, next_code = {}, min_code_size + 1, end + 1
        prefix = (index,)
    emit(codes[prefix] if len(prefix) > 1 else prefix[0])
    emit(end)
    if nbits:
        out.append(bits & 0xFF)
    return bytes(out)


def write_gif(path, width, height, pixels):
    """A GIF89a of at most 256 colours: the channels are rounded until the colours fit."""
    step = 1
    while True:
        rounded = [tuple(min(255, (c + step // 2) // step * step) for c in p) for p in pixels]
        palette = sorted(set(rounded))
        if len(palette) <= 256:
            break
        step *= 2
    while len(palette) < 256:
        palette.append((0, 0, 0))
    where = {colour: i for i, colour in enumerate(palette)}
    data = lzw([where[p] for p in rounded], 8)
    with open(path, "wb") as f:
        f.write(b"GIF89a" + width.to_bytes(2, "little") + height.to_bytes(2, "little") + bytes([0xF7, 0, 0]))
        f.write(bytes(c for colour in palette for c in colour))
        f.write(b"," + bytes(4) + width.to_bytes(2, "little") + height.to_bytes(2, "little") + b"\x00\x08")
        for i in range(0, len(data), 255):
            chunk = data[i:i + 255]
            f.write(bytes([len(chunk)]) + chunk)
        f.write(b"\x00;")


def banner():
    c = Canvas(606, 60, BANNER_BLUE)
    # A grey stone with a quill standing in it.
    c.ellipse(30, 46, 20, 8, PALE)
    c.ellipse(27, 44, 12, 4, (0xB8, 0xC4, 0xD2))
    c.polygon([(22, 42), (38, 12), (48, 3), (52, 2), (50, 8), (44, 20), (27, 42)], WHITE)
    c.segment((24, 44), (49, 5), 1.2, GOLD)
    right = c.text("QUILLSTONE", 70, 14, 30, 3.6, WHITE)
    c.segment((70, 52), (right, 52), 2, GOLD)
    c.text("RENDER QUEUE", right + 18, 32, 12, 1.8, PALE, spacing=1.4)
    return c


def logo():
    c = Canvas(167, 60, BANNER_BLUE)
    # A meridian: a circle with its north-south line.
    c.polyline(arc(24, 30, 15, 15, 0, 360, 40), 2.4, GOLD)
    c.segment((24, 11), (24, 49), 2, WHITE)
    c.polyline(arc(24, 30, 7, 15, 90, 270, 16), 1.4, PALE)
    c.text("MERIDANE", 46, 23, 14, 2.2, WHITE, spacing=1.4)
    return c


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "quillstone", "images")
    for name, canvas in (("quillsto.gif", banner()), ("meridane.gif", logo())):
        write_gif(os.path.join(folder, name), canvas.width, canvas.height, canvas.reduced())
        print("wrote", os.path.join(folder, name))


if __name__ == "__main__":
    main()
