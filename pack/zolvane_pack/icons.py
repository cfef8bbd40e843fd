"""Application icons: an .ico file as given, or a PNG wrapped as a one-image .ico.

Windows shows the 256-pixel image of an icon group in large views, so an icon must hold
one; every image of an .ico is square and at most 256 pixels, as the format can describe."""
import struct
import zlib
from dataclasses import dataclass
from typing import List

from .errors import PackError

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
ICON_SIZE = 256
# Channels per pixel of each PNG colour type.
PNG_CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


@dataclass(frozen=True)
class IconImage:
    """One image of an .ico: what its directory entry says, and its bytes (PNG or DIB)."""
    width: int
    height: int
    colours: int
    planes: int
    bits: int
    data: bytes


def load_icon(path: str) -> bytes:
    """Reads an .ico or a .png; returns the bytes of an .ico file (a PNG is wrapped as a
    one-image .ico, stored PNG-compressed). Raises PackError naming the file and the problem
    for a file that is neither, is damaged, or has the wrong size."""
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
                raise PackError("the image is %dx%d pixels; an icon needs a %dx%d image"
                                % (width, height, ICON_SIZE, ICON_SIZE))
            return ico_bytes([IconImage(width, height, 0, 1, bits, data)])
        if data[:4] in (b"\0\0\1\0", b"\0\0\2\0"):
            icon_images(data)
            return data
        raise PackError("not an .ico or .png file")
    except PackError as error:
        raise PackError("icon %s: %s" % (path, error)) from None


def icon_images(ico: bytes) -> List[IconImage]:
    """The images of an .ico file, each checked against its directory entry. Raises PackError
    for a file that is not an icon, is damaged, or lacks a 256-pixel image."""
    if len(ico) < 6:
        raise PackError("damaged .ico: the file ends inside its header")
    reserved, kind, count = struct.unpack_from("<HHH", ico)
    if reserved != 0 or kind != 1:
        raise PackError("not an icon: an .ico header of type %d (1 is an icon, 2 a cursor)" % kind)
    if count == 0:
        raise PackError("damaged .ico: it holds no image")
    if len(ico) < 6 + 16 * count:
        raise PackError("damaged .ico: the file ends inside its directory of %d images" % count)
    images = []
    for index in range(count):
        width, height, colours, _, planes, bits, size, offset = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * index)
        width, height = width or ICON_SIZE, height or ICON_SIZE
        if offset < 6 + 16 * count or offset + size > len(ico) or size == 0:
            raise PackError("damaged .ico: image %d lies outside the file" % (index + 1))
        data = ico[offset:offset + size]
        if data.startswith(PNG_SIGNATURE):
            real_width, real_height, real_bits = png_header(data)
        else:
            real_width, real_height, real_bits = dib_header(data)
        check_square(real_width, real_height)
        if (real_width, real_height) != (width, height):
            raise PackError("damaged .ico: image %d is %dx%d pixels, its entry says %dx%d"
                            % (index + 1, real_width, real_height, width, height))
        images.append(IconImage(width, height, colours, planes or 1, bits or real_bits, data))
    if not any(image.width == ICON_SIZE for image in images):
        raise PackError("no %dx%d image among its %s; an icon needs one"
                        % (ICON_SIZE, ICON_SIZE, ", ".join("%dx%d" % (i.width, i.height) for i in images)))
    return images


def ico_bytes(images: List[IconImage]) -> bytes:
    """An .ico file of the given images, in their order."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, blobs = [], []
    for image in images:
        entries.append(struct.pack("<BBBBHHII", image.width % ICON_SIZE, image.height % ICON_SIZE,
                                   image.colours, 0, image.planes, image.bits, len(image.data), offset))
        blobs.append(image.data)
        offset += len(image.data)
    return header + b"".join(entries) + b"".join(blobs)


def check_square(width: int, height: int) -> None:
    if width != height or not 0 < width <= ICON_SIZE:
        raise PackError("an image of %dx%d pixels; icon images are square, at most %d pixels"
                        % (width, height, ICON_SIZE))


def png_header(data: bytes):
    """(width, height, bits per pixel) of a PNG whose chunks are whole and intact up to IEND."""
    at, first = len(PNG_SIGNATURE), True
    while True:
        if at + 12 > len(data):
            raise PackError("damaged PNG: it ends before its IEND chunk")
        length, kind = struct.unpack_from(">I4s", data, at)
        end = at + 12 + length
        if end > len(data):
            raise PackError("damaged PNG: its %s chunk runs past the end of the file" % kind.decode("latin-1"))
        crc, = struct.unpack_from(">I", data, end - 4)
        if zlib.crc32(data[at + 4:end - 4]) != crc:
            raise PackError("damaged PNG: the checksum of its %s chunk is wrong" % kind.decode("latin-1"))
        if first:
            if kind != b"IHDR" or length != 13:
                raise PackError("damaged PNG: it does not start with its IHDR chunk")
            width, height, depth, colour = struct.unpack_from(">IIBB", data, at + 8)
            if colour not in PNG_CHANNELS:
                raise PackError("damaged PNG: colour type %d" % colour)
            first = False
        if kind == b"IEND":
            return width, height, depth * PNG_CHANNELS[colour]
        at = end


def dib_header(data: bytes):
    """(width, height, bits per pixel) of an uncompressed icon bitmap: a BITMAPINFOHEADER,
    the colour table, the colour pixels and the transparency mask, all there."""
    if len(data) < 40:
        raise PackError("damaged .ico: a bitmap image ends inside its header")
    size, width, height, planes, bits, compression, _, _, _, used = struct.unpack_from("<IiiHHIIiiI", data)
    if size < 40 or planes != 1 or bits not in (1, 4, 8, 16, 24, 32) or compression not in (0, 3):
        raise PackError("damaged .ico: an image that is neither a PNG nor an icon bitmap")
    if height % 2:
        raise PackError("damaged .ico: a bitmap image without its transparency mask")
    height //= 2
    palette = 4 * (used or 1 << bits) if bits <= 8 else (12 if compression == 3 else 0)
    # Rows of the colour pixels and of the 1-bit mask, each padded to 32 bits.
    rows = ((abs(width) * bits + 31) // 32 + (abs(width) + 31) // 32) * 4
    needed = size + palette + rows * abs(height)
    if len(data) < needed:
        raise PackError("damaged .ico: a %dx%d bitmap image of %d bytes, %d needed"
                        % (width, height, len(data), needed))
    return width, height, bits
