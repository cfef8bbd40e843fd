"""Updates from a signed feed, for an application that zolvane-pack built with --feed.

    import zolvane_update
    offer = zolvane_update.check()             # None when nothing is newer
    if offer and not offer.needs_install:
        folder = zolvane_update.download(offer, progress=None)
        zolvane_update.apply(folder)           # the next start runs it
    elif offer:                                # a new runtime, launcher or script
        zolvane_update.install(offer)          # Windows: its MSI, once the app has exited
    zolvane_update.last_failure()              # the newest failure, or None

Every failure is a zolvane_update.UpdateError with one line, and is kept in the
application's update/last-failure.txt. Importing this package imports nothing else: the
network and signature modules load at the first call."""
from __future__ import annotations  # the hints stay text: typing costs a due start ~9 ms

__all__ = ["check", "download", "apply", "install", "last_failure", "UpdateError"]


def __getattr__(name):
    if name == "UpdateError":
        from .client import UpdateError

        return UpdateError
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


def _client(home=None, proxy=None):
    from .client import Client

    return Client(home, proxy=proxy)


def check(url: str | None = None, *, proxy: str | None = None, timeout: float = 60.0, home=None):
    """The newer release the feed offers (an Offer: .version, .needs_install), or None."""
    return _client(home, proxy).check(url, timeout=timeout)


def download(
    offer, progress=None, *, proxy: str | None = None, timeout: float | None = None, home=None
) -> str:
    """Fetches and verifies the offered release; returns the folder to apply.
    progress(done_bytes, total_bytes) is called as it goes."""
    return _client(home, proxy).download(offer, progress, timeout)


def apply(folder: str, *, home=None) -> list:
    """Stages a downloaded folder; the next start of the application runs it."""
    return _client(home).apply(folder)


def install(
    offer, progress=None, *, proxy: str | None = None, timeout: float | None = None, home=None
) -> str:
    """For a release that needs a new install, on Windows: fetches and checks its MSI and
    starts the waiter that installs it once the application's last instance has exited."""
    return _client(home, proxy).install(offer, progress, timeout)


def last_failure(home=None) -> str | None:
    """The text of update/last-failure.txt, or None."""
    from . import client, failure

    return failure.read(home or client.default_home())
