"""Draws the launcher's icon: one 256x256 image, 32 bits per pixel, PNG-compressed in an .ico file."""
import math
import struct
import sys
import zlib

SIZE = 256


def pixel(x, y):
    """A rounded blue tile with a light ring and a dot: RGBA."""
    cx = cy = (SIZE - 1) / 2
    dx, dy = abs(x - cx), abs(y - cy)
    corner = 48
    qx, qy = max(dx - (cx - corner), 0), max(dy - (cy - corner), 0)
    if math.hypot(qx, qy) > corner:
        return (0, 0, 0, 0)
    r = math.hypot(x - cx, y - cy)
    if 70 <= r <= 92 or r <= 30:
        return (230, 240, 250, 255)
    t = y / (SIZE - 1)
    return (int(40 - 20 * t), int(120 - 40 * t), int(200 - 60 * t), 255)


def png_bytes():
    """The image as a PNG, which is how Windows Vista and later store a 256x256 icon."""
    raw = b"".join(
        b"\0" + b"".join(struct.pack("4B", *pixel(x, y)) for x in range(SIZE)) for y in range(SIZE)
    )

    def chunk(kind, data):
        return (
            struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
        )

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8 bits a channel, RGBA
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def icon_bytes():
    image = png_bytes()
    directory = struct.pack("<HHH", 0, 1, 1)
    # Width and height 0 stand for 256; 32 bits per pixel.
    entry = struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(image), 6 + 16)
    return directory + entry + image


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as out:
        out.write(icon_bytes())
