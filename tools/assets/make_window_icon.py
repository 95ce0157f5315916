#!/usr/bin/python3
# Makes the launcher's Windows icon group, Source/launcher/resources/launcher.ico,
# from the embedded window icon (Source/assets/images/window_icon.png): the same
# picture at 16, 24, 32, 48, 64, 128 and 256 pixels, each scaled down by area
# averaging with premultiplied alpha and stored as a PNG inside the .ico (which
# Windows reads since Vista). Python's standard library only.
# For makers only; the build uses the committed .ico. Run it again whenever
# window_icon.png changes.
# Usage: /usr/bin/python3 tools/assets/make_window_icon.py [OUTPUT]

import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
SOURCE = os.path.join(REPO, "Source", "assets", "images", "window_icon.png")
OUTPUT = os.path.join(REPO, "Source", "launcher", "resources", "launcher.ico")
SIZES = (16, 24, 32, 48, 64, 128, 256)


def read_png_rgba(path):
    """Width, height and rows of (r, g, b, a) byte values of an 8-bit RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{path}: not a PNG file")
    at, idat, width, height = 8, b"", 0, 0
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour != 6 or interlace != 0:
                sys.exit(f"{path}: only 8-bit RGBA PNG without interlacing is read")
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride, rows, previous = width * 4, [], bytearray(width * 4)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for x in range(stride):
            left = line[x - 4] if x >= 4 else 0
            up = previous[x]
            up_left = previous[x - 4] if x >= 4 else 0
            if kind == 1:
                line[x] = (line[x] + left) & 255
            elif kind == 2:
                line[x] = (line[x] + up) & 255
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                line[x] = (line[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else up_left)) & 255
        rows.append(line)
        previous = line
    return width, height, rows


def scale_down(width, height, rows, size):
    """The picture at size x size, each target pixel the area-weighted mean of the source pixels it covers."""
    def spans(n):
        step = n / size
        return [[(s, min(s + 1, (i + 1) * step) - max(s, i * step))
                 for s in range(int(i * step), min(n, int((i + 1) * step) + 1))
                 if min(s + 1, (i + 1) * step) > max(s, i * step)] for i in range(size)]
    xs, ys = spans(width), spans(height)
    out = []
    for y in range(size):
        line = bytearray()
        for x in range(size):
            r = g = b = a = area = 0.0
            for sy, wy in ys[y]:
                row = rows[sy]
                for sx, wx in xs[x]:
                    w = wx * wy
                    pa = row[sx * 4 + 3] * w
                    r += row[sx * 4] * pa
                    g += row[sx * 4 + 1] * pa
                    b += row[sx * 4 + 2] * pa
                    a += pa
                    area += w
            mean_alpha = a / area
            line += bytes((round(r / a) if a else 0, round(g / a) if a else 0, round(b / a) if a else 0,
                           round(mean_alpha)))
        out.append(line)
    return out


def png_bytes(size, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    output = sys.argv[1] if len(sys.argv) > 1 else OUTPUT
    width, height, rows = read_png_rgba(SOURCE)
    images = [png_bytes(size, rows if size == width == height else scale_down(width, height, rows, size))
              for size in SIZES]
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    directory, payload = b"", b""
    for size, image in zip(SIZES, images):
        # A width or height of 256 is written as 0.
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
        payload += image
    os.makedirs(os.path.dirname(output), exist_ok=True)
    with open(output, "wb") as f:
        f.write(header + directory + payload)


if __name__ == "__main__":
    main()
