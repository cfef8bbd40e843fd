"""Reproducible folders and zip files: sorted entries, fixed permissions, and time stamps
that depend on nothing but the content.

A file's time stamp is not one constant for all files: the interpreter takes a cached
compiled module as current when its source has the size and the time stamp it was
compiled from, so a changed module of the same size under the same constant time would
keep running its old code after an upgrade (seen with an MSI upgrade). Each file's time
is therefore derived from its bytes, within the ten years before the reference time.

The zip is written by a small writer of its own, with the very bytes zipfile writes
(local headers without data descriptors, then the central directory), because zipfile
cannot take data that is deflated already: the deflated bytes of each member are kept in
the tool's cache (cache.py), keyed by the member's content and the deflate settings, and
a rebuild copies them in instead of deflating the whole folder again. An archive that
would need zip64 (over 2 GiB, or 65535 entries) is left to zipfile."""
import hashlib
import os
import time
import zipfile
import zlib
from typing import Optional, Tuple

from . import cache
from .pe.layout import Structure

ZIP_EPOCH = 315532800  # 1980-01-01 00:00:00 UTC, the earliest time a zip entry can hold
REFERENCE = 631152000  # 1990-01-01 00:00:00 UTC, when SOURCE_DATE_EPOCH is not set
SPREAD = 10 * 365 * 86400
FILE_MODE = 0o644
FOLDER_MODE = 0o755


def reference_time() -> int:
    """No output carries a later time: SOURCE_DATE_EPOCH when set, else 1990-01-01."""
    return max(int(os.environ.get("SOURCE_DATE_EPOCH", REFERENCE)), ZIP_EPOCH)


def stamp(data: bytes) -> int:
    """The time stamp of a file holding `data`: an even second, as a zip entry holds it."""
    return _stamp(hashlib.sha256(data).digest())


def _stamp(digest: bytes) -> int:
    """stamp() of the data whose SHA-256 is `digest`."""
    offset = int.from_bytes(digest[:8], "little") % (SPREAD // 2) * 2
    return max(reference_time() - offset, ZIP_EPOCH)


def tree(root: str) -> list:
    """Every file and folder under `root`, as sorted '/'-separated relative names; folders end in '/'."""
    names = []
    for folder, folders, files in os.walk(root):
        relative = os.path.relpath(folder, root)
        prefix = "" if relative == "." else relative.replace(os.sep, "/") + "/"
        names.extend(prefix + name + "/" for name in folders)
        names.extend(prefix + name for name in files)
    return sorted(names)


def settle(root: str) -> None:
    """Gives every file and folder under `root`, and `root` itself, its fixed time and mode."""
    folder_time = reference_time()
    for name in reversed(tree(root)):
        path = os.path.join(root, name)
        if name.endswith("/"):
            os.chmod(path, FOLDER_MODE)
            os.utime(path, (folder_time, folder_time))
        else:
            settle_file(path)
    os.chmod(root, FOLDER_MODE)
    os.utime(root, (folder_time, folder_time))


def settle_file(path: str) -> None:
    """Gives the file its fixed time and mode, as settle() does."""
    with open(path, "rb") as f:
        file_time = stamp(f.read())
    os.chmod(path, FILE_MODE)
    os.utime(path, (file_time, file_time))


# What zipfile writes by default: deflate at zlib's default level, raw (no zlib header).
LEVEL = zlib.Z_DEFAULT_COMPRESSION
WBITS = -15
VERSION = 20  # zipfile's DEFAULT_VERSION: "made by" and "needed to extract"
UNIX = 3
UTF8_NAME = 0x800
# The records, by the zip format's field names. A local header and its central directory
# entry share the run from version_needed to extra_length.
SHARED = [
    ("B", "version_needed"),
    ("B", "reserved"),  # the high byte of version_needed
    ("H", "flags"),
    ("H", "method"),
    ("H", "time"),
    ("H", "date"),
    ("L", "crc32"),
    ("L", "compressed_size"),
    ("L", "size"),
    ("H", "name_length"),
    ("H", "extra_length"),
]
LOCAL = Structure("LocalFileHeader", [("4s", "signature")] + SHARED)
CENTRAL = Structure(
    "CentralDirectoryHeader",
    [("4s", "signature"), ("B", "version_made_by"), ("B", "system_made_by")]
    + SHARED
    + [
        ("H", "comment_length"),
        ("H", "disk"),
        ("H", "internal_attributes"),
        ("L", "external_attributes"),
        ("L", "local_header_offset"),
    ],
)
END = Structure(
    "EndOfCentralDirectory",
    [
        ("4s", "signature"),
        ("H", "disk"),
        ("H", "directory_disk"),
        ("H", "disk_entries"),
        ("H", "entries"),
        ("L", "directory_size"),
        ("L", "directory_offset"),
        ("H", "comment_length"),
    ],
)
# Below this size deflating costs less than reading a cache entry.
SMALL = 1024
MEMBER = ".deflate"  # the suffix of a member's entry in the cache
_deflate_identity = None  # type: Optional[bytes]


def write_zip(
    root: str, zip_path: str, store: cache.Cache, prefix: str = "", folders: bool = True
) -> None:
    """Zips the tree under `root` with every entry named `prefix` + its relative name.
    Zip files inside are stored as they are: deflating them again gains nothing."""
    names = tree(root)
    if _needs_zip64(root, names, prefix):
        _write_with_zipfile(root, names, zip_path, prefix, folders)
        return
    with open(zip_path, "wb") as out:
        writer = _Writer(out)
        if folders and prefix:
            writer.add(prefix, reference_time(), zipfile.ZIP_STORED, 0, 0, b"")
        for name in names:
            if name.endswith("/"):
                if folders:
                    writer.add(prefix + name, reference_time(), zipfile.ZIP_STORED, 0, 0, b"")
                continue
            with open(os.path.join(root, name), "rb") as f:
                data = f.read()
            digest = hashlib.sha256(data).digest()
            if name.lower().endswith(".zip"):
                method, crc, body = zipfile.ZIP_STORED, zlib.crc32(data), data
            else:
                method = zipfile.ZIP_DEFLATED
                crc, body = deflated(
                    data, digest, store if len(data) >= SMALL else cache.Cache(None)
                )
            writer.add(prefix + name, _stamp(digest), method, crc, len(data), body)
        writer.finish()


def deflated(data: bytes, digest: bytes, store: cache.Cache) -> Tuple[int, bytes]:
    """The CRC-32 of `data` (whose SHA-256 is `digest`) and its deflated bytes, as zipfile
    makes them; from the cache when it holds them."""
    key = None
    if store:
        key = cache.key("zolvane-pack member 1", deflate_identity(), digest)
        entry = store.load(key, MEMBER)  # the CRC, then the deflated bytes
        if entry is not None and len(entry) >= 4:
            return int.from_bytes(entry[:4], "little"), entry[4:]
    crc = zlib.crc32(data)
    compressor = zlib.compressobj(LEVEL, zlib.DEFLATED, WBITS)
    body = compressor.compress(data) + compressor.flush()
    if key:
        store.keep(key, MEMBER, crc.to_bytes(4, "little") + body)
    return crc, body


def deflate_identity() -> bytes:
    """What decides the deflated bytes besides the data: the settings, zlib's version and,
    since builds of one zlib version may still differ, the deflated bytes of a probe."""
    global _deflate_identity
    if _deflate_identity is None:
        probe = b"".join(b"%d %x zolvane " % (n * n % 1009, n) for n in range(500))
        compressor = zlib.compressobj(LEVEL, zlib.DEFLATED, WBITS)
        made = compressor.compress(probe) + compressor.flush()
        _deflate_identity = (
            "level %d wbits %d zlib %s %s "
            % (LEVEL, WBITS, zlib.ZLIB_VERSION, zlib.ZLIB_RUNTIME_VERSION)
        ).encode() + hashlib.sha256(made).digest()
    return _deflate_identity


class _Writer:
    """Local headers and data, then the central directory and its end record, field for
    field as zipfile writes them for ZipInfo entries of `_info` given to writestr."""

    def __init__(self, out) -> None:
        self.out = out
        self.offset = 0
        self.central = []

    def add(self, name: str, when: int, method: int, crc: int, size: int, body: bytes) -> None:
        try:
            encoded, flags = name.encode("ascii"), 0
        except UnicodeEncodeError:
            encoded, flags = name.encode("utf-8"), UTF8_NAME
        year, month, day, hour, minute, second = time.gmtime(when)[:6]
        date = (year - 1980) << 9 | month << 5 | day
        clock = hour << 11 | minute << 5 | second // 2
        folder = name.endswith("/")
        attributes = (
            (0o040000 | FOLDER_MODE) << 16 | 0x10 if folder else (0o100000 | FILE_MODE) << 16
        )
        common = dict(
            version_needed=VERSION,
            flags=flags,
            method=method,
            time=clock,
            date=date,
            crc32=crc,
            compressed_size=len(body),
            size=size,
            name_length=len(encoded),
            extra_length=0,
        )
        self.central.append(
            CENTRAL.pack(
                signature=b"PK\x01\x02",
                version_made_by=VERSION,
                system_made_by=UNIX,
                reserved=0,
                comment_length=0,
                disk=0,
                internal_attributes=0,
                external_attributes=attributes,
                local_header_offset=self.offset,
                **common,
            )
            + encoded
        )
        header = LOCAL.pack(signature=b"PK\x03\x04", reserved=0, **common) + encoded
        self.out.write(header)
        self.out.write(body)
        self.offset += len(header) + len(body)

    def finish(self) -> None:
        directory = b"".join(self.central)
        self.out.write(directory)
        self.out.write(
            END.pack(
                signature=b"PK\x05\x06",
                disk=0,
                directory_disk=0,
                disk_entries=len(self.central),
                entries=len(self.central),
                directory_size=len(directory),
                directory_offset=self.offset,
                comment_length=0,
            )
        )


def _needs_zip64(root: str, names: list, prefix: str) -> bool:
    """Whether zipfile would write zip64 records: too many entries, a file near 2 GiB, or
    offsets past it (counted with deflate's worst case and the headers)."""
    if len(names) + 1 >= zipfile.ZIP_FILECOUNT_LIMIT:
        return True
    total = 0
    for name in names:
        size = 0 if name.endswith("/") else os.path.getsize(os.path.join(root, name))
        if size * 1.05 > zipfile.ZIP64_LIMIT:
            return True
        total += size + size // 16000 * 5 + 2 * len((prefix + name).encode("utf-8")) + 128
    return total >= zipfile.ZIP64_LIMIT


def _write_with_zipfile(root: str, names: list, zip_path: str, prefix: str, folders: bool) -> None:
    with zipfile.ZipFile(zip_path, "w") as archive:
        if folders and prefix:
            archive.writestr(_info(prefix, reference_time()), b"")
        for name in names:
            if name.endswith("/"):
                if folders:
                    archive.writestr(_info(prefix + name, reference_time()), b"")
                continue
            with open(os.path.join(root, name), "rb") as f:
                data = f.read()
            info = _info(prefix + name, stamp(data))
            if not name.lower().endswith(".zip"):
                info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data)


def _info(name: str, when: int) -> zipfile.ZipInfo:
    info = zipfile.ZipInfo(name, time.gmtime(when)[:6])
    info.create_system = UNIX  # so that the modes below are read as such
    if name.endswith("/"):
        info.external_attr = (0o040000 | FOLDER_MODE) << 16 | 0x10  # 0x10: the DOS folder flag
    else:
        info.external_attr = (0o100000 | FILE_MODE) << 16
    return info
