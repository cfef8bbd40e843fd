"""Draws the launcher's icon: one 256x256 image, 32 bits per pixel, as an .ico file."""
import math
import struct
import sys

SIZE = 256


def pixel(x, y):
    """A rounded blue tile with a light ring and a dot: BGRA."""
    cx = cy = (SIZE - 1) / 2
    dx, dy = abs(x - cx), abs(y - cy)
    corner = 48
    qx, qy = max(dx - (cx - corner), 0), max(dy - (cy - corner), 0)
    if math.hypot(qx, qy) > corner:
        return (0, 0, 0, 0)
    r = math.hypot(x - cx, y - cy)
    if 70 <= r <= 92 or r <= 30:
        return (250, 240, 230, 255)
    t = y / (SIZE - 1)
    return (int(200 - 60 * t), int(120 - 40 * t), int(40 - 20 * t), 255)


def icon_bytes():
    rows = []
    for y in range(SIZE - 1, -1, -1):  # a DIB stores its rows bottom up
        rows.append(b"".join(struct.pack("4B", *pixel(x, y)) for x in range(SIZE)))
    xor = b"".join(rows)
    mask = b"\0" * (SIZE * SIZE // 8)  # transparency comes from the alpha channel
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    image = header + xor + mask
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(image), 6 + 16)
    return directory + entry + image


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as out:
        out.write(icon_bytes())
