#!/usr/bin/env python3
"""Start-to-exit wall time of the Windows launcher under Wine, on the real CPython 3.8 for
Windows, against that runtime's own interpreter programs.

First an empty application, against python.exe running it directly: once an empty app.py,
once an app.py that imports sys and os as the bootstrap does (with a python38._pth the
stock interpreter imports neither os nor site at start). A third peer, python.exe running
the launcher's own bootstrap text, splits the gap into what the bootstrap costs and what
the launcher costs. The console launcher (zolvane-console.exe) runs the same empty script,
against python.exe, a console program too.

Then the shipped sample application (zolvane-pack build of sample/windows/app and
greeting-1.0, --entry sample_app:main, nothing pending; its two multiprocessing workers are
started as the application starts them), against the runtime's pythonw.exe running the
same application: a linked copy of the folder whose runtime/python38._pth lists, after
python38.zip and ".", the site folders "..", "..\\lib" and "..\\site-packages" (pythonw
ignores PYTHONPATH beside a ._pth, and takes the ._pth's entries relative to its folder,
so sys.path is the launcher's), and whose Sample.py is the shipped one after one line that
binds sys.ZOLVANE and sys.ZOLVANE_HOME, the two names of the launcher's that the sample
reads.

    python3 bench/windows_startup.py [--rounds N] [--sample-rounds N] [--skip-empty]

Needs a build made with ZOLVANE_WINDOWS_PYTHON38 (build/windows-runtime,
dist/windows/zolvane.exe, the update module and the Windows test programs) and Wine. Every
start is made inside Wine by a small Windows program, as the desktop starts a program, so
that the cost of starting `wine` from Linux does not blur the figures. The commands run in
turn within each round, in alternating order; the figures are medians over the rounds.

Environment (optional): ZOLVANE_BUILD (the build folder, default build/), ZOLVANE_DIST_ROOT
(default dist/), ZOLVANE_PACK (the folder holding zolvane_pack, default pack/).
"""
import argparse
import os
import shutil
import statistics
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("ZOLVANE_BUILD") or os.path.join(REPO, "build")
DIST = os.environ.get("ZOLVANE_DIST_ROOT") or os.path.join(REPO, "dist")
os.environ.setdefault(
    "ZOLVANE_WINDOWS_STANDINS", os.path.join(BUILD, "windows", "tests", "windows", "standins")
)

from launcher_startup import bootstrap_text  # noqa: E402  (same folder)
from testing.bench import start_timer_rounds, wine_tools  # noqa: E402

STANDINS, Wine, win = wine_tools()
SAMPLE_SOURCES = [
    os.path.join(REPO, "sample", "windows", "app"),
    os.path.join(REPO, "sample", "windows", "greeting-1.0"),
]


def windows_python():
    folder = os.environ.get("ZOLVANE_WINDOWS_PYTHON38") or os.path.join(
        REPO, "..", "shared", "windows-python38"
    )
    return os.path.join(folder, "python.exe")


def show(commands, times):
    for (label, _), t in zip(commands, times):
        q = statistics.quantiles(t, n=4)
        print(
            "  %-46s median %7.1f ms  (quartiles %.1f .. %.1f ms)"
            % (label, statistics.median(t), q[0], q[-1])
        )
    return [statistics.median(t) for t in times]


def sample_folders(root, runtime, launcher):
    """The shipped sample, and its linked copy that pythonw.exe runs (see the top)."""
    sys.path.insert(0, os.environ.get("ZOLVANE_PACK") or os.path.join(REPO, "pack"))
    from zolvane_pack import build as pack_build
    from zolvane_pack import inputs as pack_inputs

    options = pack_build.Options(
        name="Sample",
        runtime=runtime,
        out=os.path.join(root, "ship"),
        entry="sample_app:main",
        sources=SAMPLE_SOURCES,
        version="1.0",
        launcher=launcher,
        module=os.path.join(DIST, "windows", pack_inputs.MODULE_FILE),
    )
    shipped = pack_build.build(options)[0]
    peer = os.path.join(root, "peer", "Sample")
    shutil.copytree(shipped, peer, copy_function=os.link)
    pth = os.path.join(peer, "runtime", "python38._pth")
    os.unlink(pth)  # a link: the shipped file stays as it is
    with open(pth, "w", newline="\r\n") as f:
        f.write("python38.zip\n.\n..\n..\\lib\n..\\site-packages\n")
    shutil.copy(
        os.path.join(os.path.dirname(windows_python()), "pythonw.exe"),
        os.path.join(peer, "runtime"),
    )
    script = os.path.join(peer, "Sample.py")
    with open(script, encoding="utf-8") as f:
        text = f.read()
    os.unlink(script)
    with open(script, "w", encoding="utf-8", newline="\n") as f:
        f.write(
            "import sys; sys.ZOLVANE, sys.ZOLVANE_HOME = sys.executable, %r\n" % win(peer) + text
        )
    return shipped, peer


def measure_sample(wine, rounds, runtime, launcher):
    shipped, peer = sample_folders(os.path.join(wine.work, "sample"), runtime, launcher)
    commands = [
        ("launcher, the shipped sample", '"%s"' % win(os.path.join(shipped, "Sample.exe"))),
        (
            "pythonw.exe Sample.py, the same application",
            '"%s" "%s"'
            % (
                win(os.path.join(peer, "runtime", "pythonw.exe")),
                win(os.path.join(peer, "Sample.py")),
            ),
        ),
    ]
    times = start_timer_rounds(wine, rounds, wine.work, commands, wine.env)
    for folder in (shipped, peer):
        # Both ran the application to its end, and it wrote what it saw.
        with open(os.path.join(folder, "sample-output.txt"), encoding="utf-8") as f:
            if "squares from two worker processes [0, 1, 4, 9, 16, 25]" not in f.read():
                sys.exit("%s: the sample did not finish" % folder)
    return commands, times


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--sample-rounds", type=int, default=30)
    parser.add_argument(
        "--skip-empty", action="store_true", help="measure the shipped sample alone"
    )
    options = parser.parse_args()

    launcher = os.environ.get("ZOLVANE_WINDOWS_LAUNCHER") or os.path.join(
        DIST, "windows", "zolvane.exe"
    )
    console_launcher = os.environ.get("ZOLVANE_WINDOWS_CONSOLE_LAUNCHER") or os.path.join(
        DIST, "windows", "zolvane-console.exe"
    )
    runtime = os.environ.get("ZOLVANE_WINDOWS_RUNTIME") or os.path.join(BUILD, "windows-runtime")
    python_exe = windows_python()
    timer = os.path.join(STANDINS, "start_timer.exe")
    for path in (
        launcher,
        console_launcher,
        os.path.join(runtime, "python38._pth"),
        python_exe,
        timer,
    ):
        if not os.path.exists(path):
            sys.exit("missing: %s (build with ZOLVANE_WINDOWS_PYTHON38 set)" % path)
    if shutil.which("wine") is None:
        sys.exit("missing: wine")
    bootstrap = bootstrap_text(launcher)

    wine = Wine()
    try:
        if not options.skip_empty:
            home = os.path.join(wine.work, "app")
            # The same runtime folder for all: a linked copy with the stock interpreter beside its DLLs.
            shutil.copytree(runtime, os.path.join(home, "runtime"), copy_function=os.link)
            shutil.copy(python_exe, os.path.join(home, "runtime"))
            own = os.path.join(home, "app.exe")
            shutil.copy(launcher, own)
            empty = os.path.join(home, "app.py")
            open(empty, "w").close()
            # The console launcher in a folder of its own, on the same runtime and script.
            console_home = os.path.join(home, "console")
            os.makedirs(console_home)
            os.symlink(os.path.join(home, "runtime"), os.path.join(console_home, "runtime"))
            own_console = os.path.join(console_home, "app.exe")
            shutil.copy(console_launcher, own_console)
            os.link(empty, os.path.join(console_home, "app.py"))
            importing = os.path.join(home, "imports.py")
            with open(importing, "w") as f:
                f.write("import sys, os\n")
            stock = '"%s"' % win(os.path.join(home, "runtime", "python.exe"))
            commands = [
                ("launcher, empty app.py", '"%s"' % win(own)),
                ("python.exe -I app.py (empty)", '%s -I "%s"' % (stock, win(empty))),
                ("python.exe -I app.py (imports sys, os)", '%s -I "%s"' % (stock, win(importing))),
                ("python.exe -I -s -S -c <bootstrap>", '%s -I -s -S -c "%s"' % (stock, bootstrap)),
                ("console launcher, empty app.py", '"%s"' % win(own_console)),
            ]
            # What the launcher publishes before Py_Main, for the stock run of its bootstrap.
            env = dict(
                wine.env,
                ZOLVANE=win(own),
                ZOLVANE_HOME=win(home),
                ZOLVANE_RUNTIME=win(home + "/runtime"),
                ZOLVANE_SCRIPT=win(empty),
            )
            times = start_timer_rounds(wine, options.rounds, home, commands, env)
        sample_commands, sample_times = measure_sample(
            wine, options.sample_rounds, runtime, launcher
        )
    finally:
        wine.close()

    print("launcher: %s" % launcher)
    print("runtime:  %s, with %s" % (runtime, python_exe))
    if not options.skip_empty:
        print("rounds:   %d, each command once per round in alternating order" % options.rounds)
        medians = show(commands, times)
        for k, label in (
            (1, "empty app.py"),
            (2, "app.py importing sys, os"),
            (3, "stock bootstrap"),
        ):
            ratio, gap = medians[0] / medians[k], medians[0] - medians[k]
            print("launcher / python.exe, %s: %.3f  (%+.1f ms)" % (label, ratio, gap))
        ratio, gap = medians[4] / medians[1], medians[4] - medians[1]
        print("console launcher / python.exe, empty app.py: %.3f  (%+.1f ms)" % (ratio, gap))
    print(
        "rounds:   %d for the shipped sample, the two in alternating order" % options.sample_rounds
    )
    medians = show(sample_commands, sample_times)
    ratio, gap = medians[0] / medians[1], medians[0] - medians[1]
    print("launcher / pythonw.exe, the shipped sample: %.3f  (%+.1f ms)" % (ratio, gap))
    # The two starts of a round run back to back, so the median of their ratios moves less
    # with the machine's load drifting between rounds.
    paired = statistics.median(a / b for a, b in zip(sample_times[0], sample_times[1]))
    print(
        "launcher / pythonw.exe, the shipped sample, paired: median over the rounds: %.3f" % paired
    )


if __name__ == "__main__":
    main()
