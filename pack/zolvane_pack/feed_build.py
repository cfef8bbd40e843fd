"""`build --feed URL --keys FEED/keys/N.json`: the client, `zolvane_update`, ships in every
application's site-packages; with --feed, its settings.json bakes in the feed's URL, the
app and channel, the trusted keys, a pinned CA (--feed-ca), whether plain http is allowed
how often the entry script checks on its own (--check-every, `never` for an
application that calls the API itself) and whether that check installs a release that
needs a new install (--install-updates, --install-progress)."""
import json
import os
import shutil
from typing import Optional

import zolvane_update

from .errors import PackError

PACKAGE = "zolvane_update"  # the client, as applications import it
SOURCE = os.path.dirname(os.path.abspath(zolvane_update.__file__))
SETTINGS = "settings.json"
DEFAULT_EVERY = "1d"


def settings(options) -> Optional[dict]:
    """What --feed bakes in, checked; None without --feed."""
    given = [
        flag
        for flag, value in (
            ("--keys", options.keys),
            ("--feed-ca", options.feed_ca),
            ("--check-every", options.check_every),
            ("--allow-http", options.allow_http),
            ("--channel", options.channel),
            ("--install-updates", options.install_updates),
            ("--install-progress", options.install_progress),
        )
        if value
    ]
    if options.feed is None:
        if given:
            raise PackError("%s need --feed URL" % ", ".join(given))
        return None
    # Imported here: they cost every build without --feed, a rebuild with nothing to do
    # among them, some 15 ms.
    import ssl

    from zolvane_update.keys import KeySet, KeysError

    from .publish import duration

    url = options.feed
    scheme = url.split("://")[0].lower() if "://" in url else ""
    if scheme != "https" and not (scheme == "http" and options.allow_http):
        raise PackError(
            "--feed %s is not an https URL%s"
            % (url, "" if scheme != "http" else " (--allow-http allows plain http)")
        )
    if not options.keys:
        raise PackError("--feed needs --keys FEED/keys/N.json, the keys the build trusts")
    keys = _read(options.keys, "--keys")
    try:
        KeySet(keys.encode("utf-8"))
    except KeysError as error:
        raise PackError("--keys %s: %s" % (options.keys, error))
    ca = None
    if options.feed_ca:
        ca = _read(options.feed_ca, "--feed-ca")
        try:
            ssl.create_default_context(cadata=ca)
        except (ssl.SSLError, ValueError) as error:
            raise PackError("--feed-ca %s is not a PEM certificate: %s" % (options.feed_ca, error))
    every = options.check_every or (DEFAULT_EVERY if options.entry else "never")
    if every != "never" and not options.entry:
        raise PackError(
            "--check-every needs --entry: an application with its own --script calls "
            "zolvane_update itself (pass --check-every never)"
        )
    return {
        "url": url if url.endswith("/") else url + "/",
        "app": options.name,
        "channel": options.channel or "stable",
        "keys": keys,
        "ca": ca,
        "allow_http": bool(options.allow_http),
        "check_every": None if every == "never" else duration(every),
        # A whole release is taken as its site-packages would be: from the same signed feed,
        # by the same signer. Without it a runtime's security release never arrives.
        "install_updates": options.install_updates or ("auto" if options.entry else "never"),
        "install_progress": bool(options.install_progress),
    }


def _read(path: str, option: str) -> str:
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except (OSError, UnicodeDecodeError) as error:
        raise PackError(
            "%s %s cannot be read: %s" % (option, path, getattr(error, "strerror", None) or error)
        )


def ship(site_packages: str, baked: Optional[dict]) -> None:
    """The client's package into site-packages, with its settings when there are any."""
    target = os.path.join(site_packages, PACKAGE)
    shutil.copytree(SOURCE, target, ignore=shutil.ignore_patterns("__pycache__", SETTINGS, "*.tmp"))
    if baked is not None:
        with open(os.path.join(target, SETTINGS), "w", encoding="utf-8", newline="\n") as f:
            json.dump(baked, f, indent=1, sort_keys=True)
            f.write("\n")
