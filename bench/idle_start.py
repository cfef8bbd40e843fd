#!/usr/bin/env python3
"""What the update check costs an idle start: the shipped sample application (zolvane-pack
build of sample/windows/app and greeting-1.0 with --entry sample_app:main, nothing pending)
against the same application whose entry script calls the function with no update check, once
under Wine on the real CPython 3.8 for Windows and once on POSIX (the POSIX launcher,
pyenv's CPython 3.8 and the POSIX update module), each pair in the same rounds.

    python3 bench/idle_start.py [--rounds N] [--posix-rounds N] [--entry TEMPLATE] [--skip-windows]

The entry script is zolvane-pack's ENTRY template as it stands, or the file --entry names
(the same placeholders), so that a proposed entry can be measured before it ships. The
peer's script imports the application's function and calls it, with no update check. Windows starts are made inside Wine as the desktop makes them (the tests' start timer);
the figures are medians over the rounds, the order of the two alternating each round.

Environment (optional): ZOLVANE_BUILD (the build folder, default build/), ZOLVANE_DIST_ROOT
(default dist/), ZOLVANE_PACK (the folder holding zolvane_pack, default pack/),
ZOLVANE_PYTHON38_PREFIX (default `pyenv prefix 3.8.18`).
"""
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("ZOLVANE_BUILD") or os.path.join(REPO, "build")
DIST = os.environ.get("ZOLVANE_DIST_ROOT") or os.path.join(REPO, "dist")
sys.path[:0] = [REPO, os.environ.get("ZOLVANE_PACK") or os.path.join(REPO, "pack")]
os.environ.setdefault(
    "ZOLVANE_WINDOWS_STANDINS", os.path.join(BUILD, "windows", "tests", "windows", "standins")
)

from testing.bench import start_timer_rounds, timed, wine_tools  # noqa: E402
from testing.pythons import python38_prefix  # noqa: E402
from testing.staging import place_staging  # noqa: E402
from zolvane_pack import build as pack_build  # noqa: E402
from zolvane_pack import inputs as pack_inputs  # noqa: E402

SOURCES = [
    os.path.join(REPO, "sample", "windows", "app"),
    os.path.join(REPO, "sample", "windows", "greeting-1.0"),
]
NAME, ENTRY = "Sample", "sample_app:main"
# The peer's script: the application's function called straight away, no update check.
PEER = '''"""The entry without its update check."""
import sys
from {module} import {function}
if __name__ == "__main__":
    sys.exit({function}())
'''


def entry_texts(template):
    """The entry script as shipped, and the peer's."""
    module, function = ENTRY.split(":")
    # As `build` without --feed fills it: no interval, no check.
    shipped = template.format(
        name=NAME, module=module, function=function, update="", due="", or_due=""
    )
    without = PEER.format(module=module, function=function)
    compile(shipped, "shipped", "exec")
    return shipped, without


def windows_apps(root, shipped, without):
    runtime = os.path.join(BUILD, "windows-runtime")
    options = pack_build.Options(
        name=NAME,
        runtime=runtime,
        out=os.path.join(root, "ship"),
        entry=ENTRY,
        sources=SOURCES,
        version="1.0",
        launcher=os.path.join(DIST, "windows", "zolvane.exe"),
        module=os.path.join(DIST, "windows", pack_inputs.MODULE_FILE),
    )
    folder = pack_build.build(options)[0]
    apps = []
    for label, text in (("with", shipped), ("without", without)):
        app = os.path.join(root, label, NAME)
        shutil.copytree(folder, app, symlinks=True)
        with open(os.path.join(app, NAME + ".py"), "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
        apps.append(app)
    return apps


def posix_apps(root, shipped, without, prefix):
    """The shipped layout on POSIX: the launcher under the application's name, pyenv's
    libpython3.so as the runtime, the POSIX update module in lib/."""
    apps = []
    for label, text in (("with", shipped), ("without", without)):
        app = os.path.join(root, "posix-" + label, NAME)
        os.makedirs(os.path.join(app, "runtime"))
        os.symlink(
            os.path.join(prefix, "lib", "libpython3.so"),
            os.path.join(app, "runtime", "python3.dll"),
        )
        shutil.copy2(os.path.join(DIST, "posix", "zolvane"), os.path.join(app, NAME))
        os.mkdir(os.path.join(app, "lib"))
        shutil.copy2(
            os.path.join(DIST, "posix", "delvarine.cpython-38-x86_64-linux-gnu.so"),
            os.path.join(app, "lib"),
        )
        site = os.path.join(app, "site-packages")
        os.mkdir(site)
        for source in SOURCES:
            for name in os.listdir(source):
                shutil.copy2(os.path.join(source, name), site)
        place_staging(site)
        with open(os.path.join(app, NAME + ".py"), "w", encoding="utf-8") as f:
            f.write(text)
        with open(os.path.join(app, "__version__"), "w", encoding="utf-8") as f:
            json.dump({"version": "1.0", "need_copy": False}, f)
        apps.append(app)
    return apps


def check_idle(app, version_before):
    with open(os.path.join(app, "__version__"), encoding="utf-8") as f:
        if f.read() != version_before:
            sys.exit("%s: the version file changed" % app)
    if not os.path.exists(os.path.join(app, "sample-output.txt")):
        sys.exit("%s: the sample wrote no output" % app)


def measure_windows(apps, rounds):
    _, Wine, win = wine_tools()
    wine = Wine()
    try:
        commands = [(app, '"%s"' % win(os.path.join(app, NAME + ".exe"))) for app in apps]
        times = start_timer_rounds(wine, rounds, wine.work, commands)
    finally:
        wine.close()
    return [[ms / 1e3 for ms in t] for t in times]


def measure_posix(apps, rounds):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZOLVANE")}
    times = [[] for _ in apps]
    for round_index in range(rounds + 3):
        order = range(len(apps)) if round_index % 2 == 0 else reversed(range(len(apps)))
        for which in order:
            elapsed = timed([os.path.join(apps[which], NAME)], env, "/")
            if round_index >= 3:
                times[which].append(elapsed)
    return times


def show(
    platform,
    apps,
    times,
    labels=("with the update check", "without the update check"),
    what="with the update check / without it",
):
    medians = [statistics.median(t) for t in times]
    for app, t, m in zip(labels, times, medians):
        q = statistics.quantiles(t, n=4)
        print(
            "  %-8s %-36s median %8.2f ms  (quartiles %.2f .. %.2f ms)"
            % (platform, app, m * 1e3, q[0] * 1e3, q[-1] * 1e3)
        )
    print(
        "%s idle start, %s: %.3f  (%+.2f ms)"
        % (platform, what, medians[0] / medians[1], (medians[0] - medians[1]) * 1e3)
    )
    # The two starts of a round run back to back, so the median of their ratios moves less
    # with the machine's load drifting between rounds.
    paired = statistics.median(w / o for w, o in zip(times[0], times[1]))
    print(
        "%s idle start, paired: median over the rounds of with / without: %.3f" % (platform, paired)
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=30, help="Windows rounds")
    parser.add_argument("--posix-rounds", type=int, default=200)
    parser.add_argument(
        "--entry", metavar="TEMPLATE", help="an entry template to use instead of zolvane-pack's"
    )
    parser.add_argument("--skip-windows", action="store_true")
    options = parser.parse_args()

    template = pack_build.ENTRY
    if options.entry:
        with open(options.entry, encoding="utf-8") as f:
            template = f.read()
    shipped, without = entry_texts(template)
    prefix = python38_prefix()
    root = os.path.realpath(tempfile.mkdtemp(prefix="zolvane-idle-"))
    try:
        print("entry: %s" % (options.entry or "zolvane-pack's ENTRY"))
        results = []
        if not options.skip_windows:
            apps = windows_apps(root, shipped, without)
            results.append(("Windows", apps, measure_windows(apps, options.rounds)))
            for app in apps:
                check_idle(app, '{"version": "1.0", "need_copy": false}')
        apps = posix_apps(root, shipped, without, prefix)
        results.append(("POSIX", apps, measure_posix(apps, options.posix_rounds)))
        for app in apps:
            check_idle(app, '{"version": "1.0", "need_copy": false}')
        print(
            "rounds: Windows %d, POSIX %d; the two in alternating order"
            % (options.rounds, options.posix_rounds)
        )
        for platform, apps, times in results:
            show(platform, apps, times)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
