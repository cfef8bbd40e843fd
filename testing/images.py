"""Small images for icon inputs: PNG files, icon bitmaps and .ico files built from them."""
import hashlib
import struct
import zlib


def png(width: int, height: int = None, noisy: bool = False) -> bytes:
    """An RGBA PNG image, square when `height` is not given; a noisy one does not compress,
    so that it makes a resource section grow."""
    height = height or width
    if noisy:
        pixels = b"".join(hashlib.sha256(b"%d" % i).digest() for i in range(width * height // 8))
    else:
        pixels = b"\x20\x60\xa0\xff" * width * height
    rows = b"".join(b"\0" + pixels[4 * width * y : 4 * width * (y + 1)] for y in range(height))

    def chunk(kind: bytes, body: bytes) -> bytes:
        return (
            struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
        )

    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
        + chunk(b"IDAT", zlib.compress(rows))
        + chunk(b"IEND", b"")
    )


def bitmap(width: int, height: int, bits: int = 32) -> bytes:
    """An icon bitmap of 32 (or, with its colour table, 4) bits a pixel: header, colour
    pixels, transparency mask."""
    mask_row = (width + 31) // 32 * 4
    if bits == 32:
        pixels = b"\x10\x20\x30\xff" * width * height
    else:
        pixels = bytes(4 << bits) + b"\x12" * ((width * bits + 31) // 32 * 4 * height)
    header = struct.pack("<IiiHHIIiiII", 40, width, 2 * height, 1, bits, 0, 0, 0, 0, 0, 0)
    return header + pixels + bytes(mask_row * height)


def ico(*images) -> bytes:
    """An .ico of (width, height, bits, data) images; a fifth item is the entry's colour count."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for width, height, bits, data, *colours in images:
        out += struct.pack(
            "<BBBBHHII",
            width % 256,
            height % 256,
            (colours or [0])[0],
            0,
            1,
            bits,
            len(data),
            offset,
        )
        offset += len(data)
    return out + b"".join(image[3] for image in images)
