#!/usr/bin/env python3
"""What --feed costs an idle start (the interval not passed, nothing pending): the shipped
sample application built with --feed (the client and its settings in site-packages, the
entry script's background check, a check made a moment ago) against the same application
built without, under Wine on the real CPython 3.8 for Windows and on POSIX (the POSIX
launcher, pyenv's CPython 3.8), each pair in the same rounds. The starts are timed as
bench/idle_start.py times them.

    python3 bench/idle_start_feed.py [--rounds N] [--posix-rounds N] [--skip-windows]
"""
import argparse
import os
import shutil
import sys
import tempfile
import types

import idle_start  # noqa: E402  (same folder; it sets up the paths)
from idle_start import NAME, measure_posix, measure_windows, posix_apps, show, windows_apps
from zolvane_pack import feed_build, keys  # noqa: E402
from zolvane_pack.build import entry_script  # noqa: E402


def with_feed(app: str, baked: dict) -> None:
    """The client and its settings, and a check made a moment ago."""
    site = os.path.join(app, "site-packages")
    shutil.rmtree(os.path.join(site, feed_build.PACKAGE), ignore_errors=True)
    feed_build.ship(site, baked)
    trust = os.path.join(app, "update", "trust")
    os.makedirs(trust, exist_ok=True)
    open(os.path.join(trust, "checked"), "w").close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=30, help="Windows rounds")
    parser.add_argument("--posix-rounds", type=int, default=200)
    parser.add_argument("--skip-windows", action="store_true")
    options = parser.parse_args()
    root = os.path.realpath(tempfile.mkdtemp(prefix="zolvane-idle-feed-"))
    try:
        feed = os.path.join(root, "feed")
        keys.init(feed, os.path.join(root, "keys"))
        baked = feed_build.settings(
            types.SimpleNamespace(
                feed="https://updates.example/sample/",
                keys=os.path.join(feed, "keys", "1.json"),
                feed_ca=None,
                check_every="1d",
                allow_http=False,
                channel=None,
                entry=idle_start.ENTRY,
                name=NAME,
            )
        )
        module, function = idle_start.ENTRY.split(":")
        texts = (
            entry_script(NAME, module, function, baked["check_every"]),
            entry_script(NAME, module, function),
        )
        results = []
        if not options.skip_windows:
            apps = windows_apps(root, *texts)
            with_feed(apps[0], baked)
            results.append(("Windows", apps, measure_windows(apps, options.rounds)))
        apps = posix_apps(root, *texts, idle_start.python38_prefix())
        with_feed(apps[0], baked)
        results.append(("POSIX", apps, measure_posix(apps, options.posix_rounds)))
        for _, apps, _ in results:
            for app in apps:
                if os.path.exists(os.path.join(app, "update", "last-failure.txt")):
                    sys.exit("%s: an update check ran" % app)
        print(
            "with --feed / without; rounds: Windows %d, POSIX %d"
            % (options.rounds, options.posix_rounds)
        )
        for platform, apps, times in results:
            show(
                platform,
                apps,
                times,
                ("built with --feed", "built without"),
                "with --feed / without",
            )
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
