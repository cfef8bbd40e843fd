"""Application icons: the images of an .ico file, or a PNG as the one image of an icon.

Windows shows the 256-pixel image of an icon group in large views, so an icon must hold
one; every image of an .ico is square and at most 256 pixels, as the format can describe."""
import zlib
from typing import List

from .errors import PackError
from .pe.icon_group import ICON_DIRECTORY, ICON_SIZE, ICON_TYPE, IMAGE_FIELDS, IconImage
from .pe.layout import Structure

__all__ = ["IconImage", "load_icon", "icon_images"]

ICO_SIGNATURES = (b"\0\0\1\0", b"\0\0\2\0")  # an icon's and a cursor's first four bytes
ICO_ENTRY = Structure("IconDirectoryEntry", IMAGE_FIELDS + [("I", "dwImageOffset")])
# An icon bitmap starts with a BITMAPINFOHEADER whose height counts the colour pixels and the
# transparency mask below them.
BITMAP_HEADER = Structure(
    "BitmapInfoHeader",
    [
        ("I", "biSize"),
        ("i", "biWidth"),
        ("i", "biHeight"),
        ("H", "biPlanes"),
        ("H", "biBitCount"),
        ("I", "biCompression"),
        ("I", "biSizeImage"),
        ("i", "biXPelsPerMeter"),
        ("i", "biYPelsPerMeter"),
        ("I", "biClrUsed"),
        ("I", "biClrImportant"),
    ],
)
BI_RGB, BI_BITFIELDS = 0, 3

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# A chunk: this header, `length` bytes of data, and the CRC of its type and data.
PNG_CHUNK = Structure("PngChunk", [("I", "length"), ("4s", "type")], ">")
PNG_CRC = Structure("PngCrc", [("I", "crc")], ">")
PNG_HEADER = Structure(
    "PngHeader",
    [
        ("I", "width"),
        ("I", "height"),
        ("B", "bit_depth"),
        ("B", "colour_type"),
        ("B", "compression"),
        ("B", "filter"),
        ("B", "interlace"),
    ],
    ">",
)
# Channels per pixel of each PNG colour type.
PNG_CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def load_icon(path: str) -> List[IconImage]:
    """The images of an .ico file, or a .png as the one image of an icon (stored
    PNG-compressed). Raises PackError naming the file and the problem for a file that is
    neither, is damaged, or has the wrong size."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as error:
        raise PackError("icon %s: cannot be read (%s)" % (path, error.strerror or error)) from None
    try:
        if data.startswith(PNG_SIGNATURE):
            width, height, bits = png_header(data)
            check_square(width, height)
            if (width, height) != (ICON_SIZE, ICON_SIZE):
                raise PackError(
                    "the image is %dx%d pixels; an icon needs a %dx%d image"
                    % (width, height, ICON_SIZE, ICON_SIZE)
                )
            return [IconImage(width, height, bits, data)]
        if data[: len(ICO_SIGNATURES[0])] in ICO_SIGNATURES:
            return icon_images(data)
        raise PackError("not an .ico or .png file")
    except PackError as error:
        raise PackError("icon %s: %s" % (path, error)) from None


def icon_images(ico: bytes) -> List[IconImage]:
    """The images of an .ico file, each checked against its directory entry. Raises PackError
    for a file that is not an icon, is damaged, or lacks a 256-pixel image."""
    if len(ico) < ICON_DIRECTORY.size:
        raise PackError("damaged .ico: the file ends inside its header")
    header = ICON_DIRECTORY.read(ico)
    if header.idReserved != 0 or header.idType != ICON_TYPE:
        raise PackError(
            "not an icon: an .ico header of type %d (1 is an icon, 2 a cursor)" % header.idType
        )
    count = header.idCount
    if count == 0:
        raise PackError("damaged .ico: it holds no image")
    images_at = ICON_DIRECTORY.size + ICO_ENTRY.size * count
    if len(ico) < images_at:
        raise PackError("damaged .ico: the file ends inside its directory of %d images" % count)
    images = []
    for index in range(count):
        entry = ICO_ENTRY.read(ico, ICON_DIRECTORY.size + ICO_ENTRY.size * index)
        width, height = entry.bWidth or ICON_SIZE, entry.bHeight or ICON_SIZE
        offset, size = entry.dwImageOffset, entry.dwBytesInRes
        if offset < images_at or offset + size > len(ico) or size == 0:
            raise PackError("damaged .ico: image %d lies outside the file" % (index + 1))
        data = ico[offset : offset + size]
        if data.startswith(PNG_SIGNATURE):
            real_width, real_height, real_bits = png_header(data)
        else:
            real_width, real_height, real_bits = dib_header(data)
        check_square(real_width, real_height)
        if (real_width, real_height) != (width, height):
            raise PackError(
                "damaged .ico: image %d is %dx%d pixels, its entry says %dx%d"
                % (index + 1, real_width, real_height, width, height)
            )
        images.append(
            IconImage(
                width,
                height,
                entry.wBitCount or real_bits,
                data,
                colours=entry.bColorCount,
                planes=entry.wPlanes or 1,
            )
        )
    if not any(image.width == ICON_SIZE for image in images):
        raise PackError(
            "no %dx%d image among its %s; an icon needs one"
            % (ICON_SIZE, ICON_SIZE, ", ".join("%dx%d" % (i.width, i.height) for i in images))
        )
    return images


def check_square(width: int, height: int) -> None:
    if width != height or not 0 < width <= ICON_SIZE:
        raise PackError(
            "an image of %dx%d pixels; icon images are square, at most %d pixels"
            % (width, height, ICON_SIZE)
        )


def png_header(data: bytes):
    """(width, height, bits per pixel) of a PNG whose chunks are whole and intact up to IEND."""
    at, first = len(PNG_SIGNATURE), True
    while True:
        if at + PNG_CHUNK.size + PNG_CRC.size > len(data):
            raise PackError("damaged PNG: it ends before its IEND chunk")
        chunk = PNG_CHUNK.read(data, at)
        kind = chunk.type
        body_at = at + PNG_CHUNK.size
        end = body_at + chunk.length + PNG_CRC.size
        if end > len(data):
            raise PackError(
                "damaged PNG: its %s chunk runs past the end of the file" % kind.decode("latin-1")
            )
        crc = PNG_CRC.read(data, end - PNG_CRC.size).crc  # of the chunk's type and data
        if zlib.crc32(data[at + PNG_CHUNK.offset("type") : end - PNG_CRC.size]) != crc:
            raise PackError(
                "damaged PNG: the checksum of its %s chunk is wrong" % kind.decode("latin-1")
            )
        if first:
            if kind != b"IHDR" or chunk.length != PNG_HEADER.size:
                raise PackError("damaged PNG: it does not start with its IHDR chunk")
            header = PNG_HEADER.read(data, body_at)
            if header.colour_type not in PNG_CHANNELS:
                raise PackError("damaged PNG: colour type %d" % header.colour_type)
            first = False
        if kind == b"IEND":
            return header.width, header.height, header.bit_depth * PNG_CHANNELS[header.colour_type]
        at = end


def dib_header(data: bytes):
    """(width, height, bits per pixel) of an uncompressed icon bitmap: a BITMAPINFOHEADER,
    the colour table, the colour pixels and the transparency mask, all there."""
    if len(data) < BITMAP_HEADER.size:
        raise PackError("damaged .ico: a bitmap image ends inside its header")
    header = BITMAP_HEADER.read(data)
    size, width, height, bits = header.biSize, header.biWidth, header.biHeight, header.biBitCount
    if (
        size < BITMAP_HEADER.size
        or header.biPlanes != 1
        or bits not in (1, 4, 8, 16, 24, 32)
        or header.biCompression not in (BI_RGB, BI_BITFIELDS)
    ):
        raise PackError("damaged .ico: an image that is neither a PNG nor an icon bitmap")
    if height % 2:
        raise PackError("damaged .ico: a bitmap image without its transparency mask")
    height //= 2
    # The colour table: 4 bytes an entry; with bit fields, three 32-bit masks instead.
    palette = (
        4 * (header.biClrUsed or 1 << bits)
        if bits <= 8
        else (12 if header.biCompression == BI_BITFIELDS else 0)
    )
    # Rows of the colour pixels and of the 1-bit mask, each padded to 32 bits.
    rows = ((abs(width) * bits + 31) // 32 + (abs(width) + 31) // 32) * 4
    needed = size + palette + rows * abs(height)
    if len(data) < needed:
        raise PackError(
            "damaged .ico: a %dx%d bitmap image of %d bytes, %d needed"
            % (width, height, len(data), needed)
        )
    return width, height, bits
