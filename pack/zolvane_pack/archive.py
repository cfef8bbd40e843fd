"""Reproducible folders and zip files: sorted entries, fixed permissions, and time stamps
that depend on nothing but the content.

A file's time stamp is not one constant for all files: the interpreter takes a cached
compiled module as current when its source has the size and the time stamp it was
compiled from, so a changed module of the same size under the same constant time would
keep running its old code after an upgrade (seen with an MSI upgrade). Each file's time
is therefore derived from its bytes, within the ten years before the reference time."""
import hashlib
import os
import time
import zipfile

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
    offset = int.from_bytes(hashlib.sha256(data).digest()[:8], "little") % (SPREAD // 2) * 2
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
            with open(path, "rb") as f:
                file_time = stamp(f.read())
            os.chmod(path, FILE_MODE)
            os.utime(path, (file_time, file_time))
    os.chmod(root, FOLDER_MODE)
    os.utime(root, (folder_time, folder_time))


def write_zip(root: str, zip_path: str, prefix: str = "", folders: bool = True) -> None:
    """Zips the tree under `root` with every entry named `prefix` + its relative name.
    Zip files inside are stored as they are: deflating them again gains nothing."""
    with zipfile.ZipFile(zip_path, "w") as archive:
        if folders and prefix:
            archive.writestr(_info(prefix, reference_time()), b"")
        for name in tree(root):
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
    info.create_system = 3  # Unix, so that the modes below are read as such
    if name.endswith("/"):
        info.external_attr = (0o040000 | FOLDER_MODE) << 16 | 0x10  # 0x10: the DOS folder flag
    else:
        info.external_attr = (0o100000 | FILE_MODE) << 16
    return info
