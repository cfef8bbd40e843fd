"""A release that needs a new install: its MSI, fetched as every other download is (capped
at its signed size, its SHA-256 from the signed feed checked, under the same deadline, into
a download folder of this process's own, put on disk before it is used), and on Windows
held to the installed launcher's signer."""
import hashlib
import os
from typing import Callable, Optional

from .errors import UpdateError

PACKAGE = "install.msi"  # in the download's own folder


class PackageError(UpdateError):
    """An MSI refused: its size, its hash or its signature."""


def fetch(client, offer, progress: Optional[Callable[[int, int], None]], timeout) -> str:
    """The offered release's MSI, checked, in update/download/ID/; returns its path. The
    download's folder stays held by this process until it ends or the MSI is installed."""
    from .client import Download, Slot
    from ._stage import files

    ref = offer.install
    if ref is None:
        raise UpdateError("%s needs a new install, and the feed names no MSI" % offer.version)
    download = Download(client, offer, progress, timeout)
    download.total = ref["size"]
    try:
        data = download.fetch("install", ref["sha256"], ref["size"])
        if len(data) != ref["size"] or hashlib.sha256(data).hexdigest() != ref["sha256"]:
            raise PackageError("the MSI of %s does not match its signed hash" % offer.version)
        download.slot = Slot.make(client.home)
        path = os.path.join(download.slot.path, PACKAGE)
        fd = files.create_private(path, 0o600)
        try:
            files.write_all(fd, data)
            os.fsync(fd)
        finally:
            os.close(fd)
        files.sync_folder(download.slot.path)
        if os.name == "nt":
            require_signer(path, launcher(client))
        return path
    except BaseException:
        download.discard()
        raise


def launcher(client) -> str:
    return os.path.join(client.home, client.settings["app"] + ".exe")


def require_signer(package: str, installed: str) -> None:
    """Where the installed launcher is signed, the MSI must be signed by the very same
    certificate, and its signature and chain trusted by WinVerifyTrust. An unsigned install
    takes the MSI on the feed's signed hash alone, as it takes every update."""
    from . import authenticode

    theirs = authenticode.signer(installed)
    if theirs is None:
        return
    ours = authenticode.signer(package)
    if ours is None:
        raise PackageError("the MSI is unsigned, and the installed application is signed")
    if ours != theirs:
        raise PackageError(
            "the MSI is signed by another certificate than the installed application"
        )
    status = authenticode.verify_trust(package)
    if status:
        raise PackageError("Windows does not trust the MSI's signature (0x%08X)" % status)
