#!/usr/bin/env python3
"""How close a shipped application's start comes to the bare interpreter's, and how it
grows with the packages an application ships.

A trivial application (one module whose main() returns 0) is built with
`zolvane-pack build --entry trivial:main`, once as it is and once with generated packages
beside it (--packages N, of which every N/PTH-th also ships a .pth file: most name a folder
of their own, some a folder inside a package, some run an import line). Measured, each
ratio from the same rounds:

- under Wine on the real CPython 3.8 for Windows: the trivial application against
  `python.exe -I -S -c pass` of the same runtime, against that interpreter doing the work
  every start must do (import os, the site folders on sys.path, the update module imported
  in the application folder, the application's module imported and its function called),
  against the runtime's pythonw.exe running the application through a launch script (as
  pynsist ships one), and against itself with a script that calls its function with no
  update check; and the application with the packages against the one without;
- on POSIX, the trivial application in the shipped layout (the POSIX launcher, pyenv's
  libpython3.so as the runtime, the POSIX update module in lib/) against
  `python3.8 -I -S -c pass`.

For each start it also counts the system calls once, under strace (the process and its
threads): all of them, and those that name or list a file (open, stat, access, readlink,
directory listing).

    python3 bench/start_floor.py [--rounds N] [--posix-rounds N] [--packages N] [--pth N]
                                 [--skip-windows] [--skip-posix] [--before PACK]
                                 [--before-launcher EXE]

Needs a build made with ZOLVANE_WINDOWS_PYTHON38 (build/windows-runtime, dist/windows,
the Windows test programs), Wine and strace. Windows starts are made inside Wine as the
desktop makes them (the tests' start timer); POSIX starts alternate in order each round.
The figures are medians over the rounds.

Environment (optional): ZOLVANE_BUILD (default build/), ZOLVANE_DIST_ROOT (default dist/),
ZOLVANE_PACK (the folder holding zolvane_pack, default pack/), ZOLVANE_PYTHON38_PREFIX
(default `pyenv prefix 3.8.18`).
"""
import argparse
import collections
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("ZOLVANE_BUILD") or os.path.join(REPO, "build")
DIST = os.environ.get("ZOLVANE_DIST_ROOT") or os.path.join(REPO, "dist")
PACK = os.environ.get("ZOLVANE_PACK") or os.path.join(REPO, "pack")
sys.path[:0] = [REPO, PACK]
os.environ.setdefault(
    "ZOLVANE_WINDOWS_STANDINS", os.path.join(BUILD, "windows", "tests", "windows", "standins")
)

from testing.bench import start_timer_rounds, timed, wine_tools  # noqa: E402
from testing.pythons import python38_prefix  # noqa: E402

NAME = "App"
FILE_CALLS = re.compile(
    r"(open|openat|openat2|stat|lstat|newfstatat|statx|access|faccessat2?|readlink"
    r"|readlinkat|getdents64)$"
)


COMPILE_SCRIPT = (
    "import py_compile, sys; py_compile.compile(sys.argv[1] + '/%s.py', doraise=True,"
    " invalidation_mode=py_compile.PycInvalidationMode.CHECKED_HASH)" % NAME
)


def sources(root, packages, pth):
    """The trivial application's source folder and, with `packages`, a folder of generated
    packages; returns the --source and --packages arguments."""
    app = os.path.join(root, "src")
    os.makedirs(app)
    with open(os.path.join(app, "trivial.py"), "w") as f:
        f.write("def main():\n    return 0\n")
    arguments = ["--source", app]
    if packages:
        folder = os.path.join(root, "packages")
        every = max(packages // max(pth, 1), 1)
        for n in range(packages):
            package = os.path.join(folder, "package%03d" % n)
            os.makedirs(os.path.join(package, "inner"))
            open(os.path.join(package, "__init__.py"), "w").close()
            k = n // every
            if n % every or k >= pth:
                continue
            if k % 6 == 5:  # an import line, as a setuptools shim ships
                line = "import os\n"
            elif k % 6 == 4:  # a folder inside a package
                line = "package%03d/inner\n" % n
            else:  # a folder of its own, as an editable or a legacy install ships
                os.makedirs(os.path.join(folder, "extra%03d" % n))
                line = "extra%03d\n" % n
            with open(os.path.join(folder, "package%03d.pth" % n), "w") as f:
                f.write("# generated\n" + line)
        arguments += ["--packages", folder]
    return arguments


def build(root, runtime, packages=0, pth=0, pack=PACK, extra=(), launcher=None):
    """The built application folder, by the zolvane_pack of the folder `pack` with the
    launcher `launcher` (default this build's), with the `extra` arguments of `build`."""
    out = os.path.join(root, "out")
    python = os.path.join(python38_prefix(), "bin", "python3")
    subprocess.run(
        [python, "-m", "zolvane_pack", "build", "--name", NAME, "--entry", "trivial:main"]
        + ["--runtime", runtime, "--out", out]
        + ["--launcher", launcher or os.path.join(DIST, "windows", "zolvane.exe")]
        + ["--module", os.path.join(DIST, "windows", "delvarine.cp38-win_amd64.pyd")]
        + sources(root, packages, pth)
        + list(extra),
        env=dict(os.environ, PYTHONPATH=pack),
        check=True,
        stdout=subprocess.DEVNULL,
    )
    return os.path.join(out, NAME)


def posix_app(root, windows_folder, prefix):
    """The shipped folder's script and site-packages in the POSIX layout."""
    app = os.path.join(root, "posix", NAME)
    os.makedirs(os.path.join(app, "runtime"))
    os.symlink(
        os.path.join(prefix, "lib", "libpython3.so"), os.path.join(app, "runtime", "python3.dll")
    )
    shutil.copy2(os.path.join(DIST, "posix", "zolvane"), os.path.join(app, NAME))
    os.mkdir(os.path.join(app, "lib"))
    shutil.copy2(
        os.path.join(DIST, "posix", "delvarine.cpython-38-x86_64-linux-gnu.so"),
        os.path.join(app, "lib"),
    )
    for name in ("site-packages", NAME + ".py", "__pycache__", "__version__"):
        source = os.path.join(windows_folder, name)
        if os.path.isdir(source):
            shutil.copytree(source, os.path.join(app, name))
        else:
            shutil.copy2(source, app)
    return app


def tally(lines):
    """(all, file) system calls among strace -f output lines."""
    counts = collections.Counter()
    for line in lines:
        m = re.match(r"\d+ +(\w+)\(", line)
        if m:
            counts[m.group(1)] += 1
    files = sum(n for name, n in counts.items() if FILE_CALLS.match(name))
    return sum(counts.values()), files


def count_calls(trace):
    with open(trace, errors="replace") as f:
        return tally(f)


def wine_counts(wine, timer, win, folder, commands):
    """System calls of one start of each command inside Wine: the process that the start
    timer makes, and its threads, traced from its exec on."""
    results = []
    for label, command in commands:
        trace = os.path.join(wine.work, "trace")
        subprocess.run(
            ["strace", "-f", "-qq", "-s", "512", "-o", trace, "wine", timer, "1", win(folder)]
            + [win(os.path.join(wine.work, "count.txt")), command],
            env=wine.env,
            check=True,
        )
        results.append(process_calls(trace, command))
    return results


def process_calls(trace, command):
    """(all, file) calls of the traced process whose Wine loader was started for `command`,
    with every thread and child it made."""
    program = command.split('"')[1] if command.startswith('"') else command.split()[0]
    wanted = '"/usr/lib/wine/wine64", "%s"' % program.replace("\\", "\\\\")
    lines_of = collections.defaultdict(list)
    children = collections.defaultdict(list)
    root = None
    with open(trace, errors="replace") as f:
        for line in f:
            m = re.match(r"(\d+) +(?:<\.\.\. )?(\w+)", line)
            if not m:
                continue
            pid, name = int(m.group(1)), m.group(2)
            lines_of[pid].append(line)
            if name in ("clone", "clone3", "fork", "vfork") and "unfinished" not in line:
                result = line.rsplit("= ", 1)[-1].split()[0]
                if result.isdigit():
                    children[pid].append(int(result))
            if name == "execve" and wanted in line and "preloader" in line:
                root = pid
    if root is None:
        sys.exit("the trace holds no start of %s" % program)
    members, todo = set(), [root]
    while todo:
        pid = todo.pop()
        if pid not in members:
            members.add(pid)
            todo += children[pid]
    traced = []
    for pid in members:
        lines = lines_of[pid]
        if pid == root:  # from its exec on: before it, the process was the timer's
            lines = lines[
                next(n for n, line in enumerate(lines) if "execve(" in line and wanted in line) :
            ]
        traced += lines
    return tally(traced)


def show(title, commands, times, calls):
    print(title)
    for (label, _), t, (every, files) in zip(commands, times, calls):
        q = statistics.quantiles(t, n=4)
        print(
            "  %-44s median %7.1f ms  (quartiles %.1f .. %.1f)  system calls %6d, on files %5d"
            % (label, statistics.median(t), q[0], q[-1], every, files)
        )


def ratio(label, times, a, b):
    ma, mb = statistics.median(times[a]), statistics.median(times[b])
    paired = statistics.median(x / y for x, y in zip(times[a], times[b]))
    print("%s: %.3f  (%+.1f ms; paired %.3f)" % (label, ma / mb, ma - mb, paired))


def measure_windows(root, rounds, packages, pth, before=None, before_launcher=None):
    STANDINS, Wine, win = wine_tools()
    timer = os.path.join(STANDINS, "start_timer.exe")
    runtime = os.path.join(BUILD, "windows-runtime")
    python_exe = os.path.join(
        os.environ.get("ZOLVANE_WINDOWS_PYTHON38")
        or os.path.join(REPO, "..", "shared", "windows-python38"),
        "python.exe",
    )
    for path in (timer, runtime, python_exe, os.path.join(DIST, "windows", "zolvane.exe")):
        if not os.path.exists(path):
            sys.exit("missing: %s (build with ZOLVANE_WINDOWS_PYTHON38 set)" % path)
    plain = build(os.path.join(root, "plain"), runtime)
    loaded = build(os.path.join(root, "loaded"), runtime, packages, pth)
    # The same application whose script calls its function with no update check: what the
    # check costs an idle start.
    unchecked = os.path.join(root, "unchecked", NAME)
    shutil.copytree(plain, unchecked, symlinks=True)
    with open(os.path.join(unchecked, NAME + ".py"), "w") as f:
        f.write("import sys\nfrom trivial import main\nsys.exit(main())\n")
    # With its bytecode, as the build writes it: else that start alone would compile.
    subprocess.run(
        [os.path.join(python38_prefix(), "bin", "python3.8"), "-c", COMPILE_SCRIPT, unchecked],
        check=True,
    )
    # The stock interpreter beside the shipped runtime's DLLs, in a copy of that folder as
    # deep as the shipped one: Wine looks at every folder of a path it opens, so a shallower
    # folder would make the peer's every file cheaper.
    stock = os.path.join(root, "stock", "out", NAME, "runtime")
    os.makedirs(os.path.dirname(stock))
    shutil.copytree(os.path.join(plain, "runtime"), stock, copy_function=os.link)
    shutil.copy(python_exe, stock)
    shutil.copy(os.path.join(os.path.dirname(python_exe), "pythonw.exe"), stock)
    # What every start of the application must do, by the bare interpreter: import os, the
    # site folders on sys.path, the update module imported in the application folder, the
    # application's module imported and its function called.
    required = (
        "import os, sys; sys.path[:0] = [r'{0}', r'{0}\\lib', r'{0}\\site-packages'];"
        " here = os.getcwd(); os.chdir(r'{0}'); import delvarine; os.chdir(here);"
        " from trivial import main; sys.exit(main())"
    ).format(win(plain))
    # A launch script as pynsist ships one, run by pythonw.exe of the same runtime.
    launch = os.path.join(plain, "launch.pyw")
    with open(launch, "w") as f:
        f.write(
            "import sys, os\n"
            "scriptdir, script = os.path.split(os.path.abspath(__file__))\n"
            "pkgdir = os.path.join(scriptdir, 'site-packages')\n"
            "sys.path.insert(0, pkgdir)\n"
            "os.environ['PYTHONPATH'] = pkgdir + os.pathsep + os.environ.get('PYTHONPATH', '')\n"
            "from trivial import main\n"
            "main()\n"
        )
    floor = [
        ("shipped trivial application", '"%s"' % win(os.path.join(plain, NAME + ".exe"))),
        ("python.exe -I -S -c pass", '"%s" -I -S -c pass' % win(os.path.join(stock, "python.exe"))),
        ("the same without update check", '"%s"' % win(os.path.join(unchecked, NAME + ".exe"))),
        (
            "python.exe -I -S, the required work",
            '"%s" -I -S -c "%s"' % (win(os.path.join(stock, "python.exe")), required),
        ),
        (
            "pythonw.exe, a launch script",
            '"%s" "%s"' % (win(os.path.join(stock, "pythonw.exe")), win(launch)),
        ),
    ]
    if before is not None:
        earlier = build(
            os.path.join(root, "before"), runtime, pack=before, launcher=before_launcher
        )
        floor.append(
            ("the same built by --before", '"%s"' % win(os.path.join(earlier, NAME + ".exe")))
        )
    growth = [
        (
            "%d packages, %d .pth files" % (packages, pth),
            '"%s"' % win(os.path.join(loaded, NAME + ".exe")),
        ),
        ("no packages", floor[0][1]),
    ]
    if before is not None:
        earlier_loaded = build(
            os.path.join(root, "before-loaded"),
            runtime,
            packages,
            pth,
            pack=before,
            launcher=before_launcher,
        )
        growth += [
            (
                "the same built by --before",
                '"%s"' % win(os.path.join(earlier_loaded, NAME + ".exe")),
            ),
            ("no packages, built by --before", floor[5][1]),
        ]
    wine = Wine()
    try:
        floor_times = start_timer_rounds(wine, rounds, wine.work, floor)
        growth_times = start_timer_rounds(wine, rounds, wine.work, growth)
        floor_calls = wine_counts(wine, timer, win, wine.work, floor)
        growth_calls = wine_counts(wine, timer, win, wine.work, growth[:1]) + floor_calls[:1]
        if before is not None:
            growth_calls += wine_counts(wine, timer, win, wine.work, growth[2:3]) + floor_calls[5:]
    finally:
        wine.close()
    print("rounds: %d under Wine, the commands in alternating order" % rounds)
    show("Wine, CPython 3.8 for Windows:", floor, floor_times, floor_calls)
    ratio("Wine: shipped trivial application / python.exe -I -S -c pass", floor_times, 0, 1)
    ratio("Wine: shipped trivial application / the same without update check", floor_times, 0, 2)
    ratio(
        "Wine: shipped trivial application / python.exe doing the required work", floor_times, 0, 3
    )
    ratio("Wine: shipped trivial application / pythonw.exe with a launch script", floor_times, 0, 4)
    if before is not None:
        ratio("Wine: shipped trivial application / the same built by --before", floor_times, 0, 5)
        ratio("Wine: built by --before / python.exe doing the required work", floor_times, 5, 3)
        ratio("Wine: built by --before / pythonw.exe with a launch script", floor_times, 5, 4)
    show("Wine, by package count:", growth, growth_times, growth_calls)
    ratio("Wine: %d packages and %d .pth files / none" % (packages, pth), growth_times, 0, 1)
    if before is not None:
        ratio("Wine: built by --before, packages / none", growth_times, 2, 3)
        ratio("Wine: packages, this build / built by --before", growth_times, 0, 2)


def measure_posix(root, rounds):
    prefix = python38_prefix()
    python = os.path.join(prefix, "bin", "python3.8")
    # The Windows build's folder gives the script and site-packages; the POSIX pieces
    # replace the rest.
    shipped = build(os.path.join(root, "posix-source"), os.path.join(BUILD, "windows-runtime"))
    app = posix_app(root, shipped, prefix)
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZOLVANE")}
    commands = [
        ("shipped trivial application", [os.path.join(app, NAME)]),
        ("python3.8 -I -S -c pass", [python, "-I", "-S", "-c", "pass"]),
    ]
    times = [[] for _ in commands]
    for round_index in range(rounds + 3):
        order = range(len(commands)) if round_index % 2 == 0 else reversed(range(len(commands)))
        for which in order:
            elapsed = timed(commands[which][1], env, "/") * 1e3
            if round_index >= 3:
                times[which].append(elapsed)
    calls = []
    for _, argv in commands:
        trace = os.path.join(root, "posix.trace")
        subprocess.run(["strace", "-f", "-qq", "-o", trace] + argv, env=env, check=True, cwd="/")
        calls.append(count_calls(trace))
    print("rounds: %d on POSIX, the commands in alternating order" % rounds)
    show("POSIX, CPython 3.8:", commands, times, calls)
    ratio("POSIX: shipped trivial application / python3.8 -I -S -c pass", times, 0, 1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=40, help="Windows rounds")
    parser.add_argument("--posix-rounds", type=int, default=300)
    parser.add_argument("--packages", type=int, default=500)
    parser.add_argument("--pth", type=int, default=60, help=".pth files among the packages")
    parser.add_argument("--skip-windows", action="store_true")
    parser.add_argument("--skip-posix", action="store_true")
    parser.add_argument(
        "--before",
        metavar="PACK",
        help="also the trivial application as the zolvane_pack in the folder PACK builds it"
        " (an earlier tree's pack/), in the same rounds",
    )
    parser.add_argument(
        "--before-launcher",
        metavar="EXE",
        help="with --before: the launcher that earlier build ships (an earlier tree's"
        " dist/windows/zolvane.exe; default this build's)",
    )
    options = parser.parse_args()
    for tool in ("strace",) + (() if options.skip_windows else ("wine",)):
        if shutil.which(tool) is None:
            sys.exit("missing: %s" % tool)
    root = os.path.realpath(tempfile.mkdtemp(prefix="zolvane-floor-"))
    try:
        if not options.skip_windows:
            measure_windows(
                root,
                options.rounds,
                options.packages,
                options.pth,
                options.before,
                options.before_launcher,
            )
        if not options.skip_posix:
            measure_posix(root, options.posix_rounds)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
