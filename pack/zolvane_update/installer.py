"""A release that needs a new install: its MSI, fetched as every other download is (capped
at its signed size, its SHA-256 from the signed feed checked, under the same deadline, into
a download folder of this process's own, put on disk before it is used), on Windows held
to the installed launcher's signer, and installed by a waiter (waiter.py) once the
application's last instance has exited.

The waiter runs from a copy of the launcher, its runtime and the two packages it needs in
a folder of %TEMP% of its own, the MSI beside it, since the installer replaces nothing
that a running program has loaded: a waiter run from the application folder would leave
the old launcher in place until a restart (msiexec's 3010). Copies older than STALE are
removed by the next install: no waiter lives that long."""
import glob
import hashlib
import os
import shutil
import tempfile
import time
from typing import Callable, Optional

from zolvane_stage.files import replace_file
from zolvane_stage.names import CACHE, SCRIPT_SUFFIXES, SITE_PACKAGES
from zolvane_stage.record import idle_record, read_version, write_version

from .errors import UpdateError

PACKAGE = "install.msi"  # in the download's own folder, then in the waiter's
UPGRADER = "%s-upgrader-"  # %TEMP%\\NAME-upgrader-XXXX: the waiter's own folder
COPIED = ("runtime", "lib")  # with the launcher, the scripts and PACKAGES
PACKAGES = ("zolvane_stage", "zolvane_update")  # of site-packages: what the waiter runs
STALE = 2 * 86400.0  # seconds: longer than a waiter waits and installs (waiter.py)


class PackageError(UpdateError):
    """An MSI refused: its size, its hash or its signature."""


def fetch(client, offer, progress: Optional[Callable[[int, int], None]], timeout) -> str:
    """The offered release's MSI, checked, in update/download/ID/; returns its path. The
    download's folder stays held by this process until it ends or the MSI is installed."""
    from . import durable
    from .client import Download, Slot

    ref = offer.install
    if ref is None:
        raise UpdateError("%s needs a new install, and the feed names no MSI" % offer.version)
    download = Download(client, offer, progress, timeout)
    download.total = ref["size"]
    try:
        data = download.fetch("install", ref["sha256"], ref["size"])
        # The transport gave exactly the signed size.
        if hashlib.sha256(data).hexdigest() != ref["sha256"]:
            raise PackageError("the MSI of %s does not match its signed hash" % offer.version)
        download.slot = Slot.make(client.home)
        path = os.path.join(download.slot.path, PACKAGE)
        durable.write(path, data, 0o600)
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


def install(client, offer, progress, timeout, passive: bool = False) -> str:
    """Fetches and checks the MSI, lays out the waiter's folder and starts the waiter,
    which installs the MSI after the last instance has exited; returns the waiter's
    folder. Windows only."""
    from .background import detached
    from .client import Slot

    path = fetch(client, offer, progress, timeout)
    try:
        folder = lay_out(client, path, offer.install["sha256"])
    finally:
        Slot.of(path).remove()
    exe = os.path.join(folder, os.path.basename(launcher(client)))
    argv = [exe, "-m", __package__ + ".waiter", client.home, os.path.join(folder, PACKAGE)]
    argv += [offer.version] + (["--passive"] if passive else [])
    # ZOLVANE names the copy, so that it runs -m as python would, from its own folders.
    detached(argv, folder, dict(os.environ, ZOLVANE=exe))
    return folder


def lay_out(client, package: str, digest: str) -> str:
    """The waiter's folder in %TEMP%: the launcher, runtime/, lib/, the scripts, a version
    record with nothing pending, the packages it runs, and the MSI, checked once more as it
    is copied."""
    home = client.home
    prefix = UPGRADER % client.settings["app"]
    for old in glob.glob(os.path.join(tempfile.gettempdir(), prefix + "*")):
        try:
            if time.time() - os.stat(old).st_mtime > STALE:
                shutil.rmtree(old, ignore_errors=True)
        except OSError:
            pass
    folder = tempfile.mkdtemp(prefix=prefix)
    try:
        for name in os.listdir(home):
            source = os.path.join(home, name)
            if name in COPIED:
                shutil.copytree(source, os.path.join(folder, name))
            elif name.endswith((".exe",) + SCRIPT_SUFFIXES) and os.path.isfile(source):
                shutil.copy2(source, folder)
        for name in PACKAGES:
            shutil.copytree(
                os.path.join(home, SITE_PACKAGES, name),
                os.path.join(folder, SITE_PACKAGES, name),
                ignore=shutil.ignore_patterns(CACHE),
            )
        write_version(folder, idle_record(read_version(home)["version"]))
        with open(package, "rb") as f:
            data = f.read()
        if hashlib.sha256(data).hexdigest() != digest:
            raise PackageError("the MSI changed on disk after it was checked")
        replace_file(os.path.join(folder, PACKAGE), data)
    except BaseException:
        shutil.rmtree(folder, ignore_errors=True)
        raise
    return folder
