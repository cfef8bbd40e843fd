#!/usr/bin/env python3
"""Start-to-exit wall time of the POSIX launcher for an empty application, against the
stock interpreter running the same bootstrap text, and against the interpreter running
the empty application directly.

    python3 bench/launcher_startup.py [--rounds N] [--python PREFIX ...]

--python names the installation prefix of a CPython that the launcher runs (through its
lib/libpython3.so) and that the stock commands use; given more than once, every version is
measured in the same rounds. The default is ZOLVANE_PYTHON38_PREFIX, else
`pyenv prefix 3.8.18`. ZOLVANE_POSIX_LAUNCHER names the launcher (default dist/posix/zolvane).

The commands run in turn within each round, in a rotating order, so that drift of the
machine's load hits all of them alike; the figures are medians over the rounds.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


sys.path[:0] = [REPO, os.path.join(REPO, "pack")]  # testing/ and the staging package
from testing.bench import timed  # noqa: E402
from testing.pythons import python38_prefix  # noqa: E402
from zolvane_pack import site_bytecode  # noqa: E402


def bootstrap_text(launcher):
    """The command exactly as the launcher passes it, taken from the launcher itself: the
    bootstrap's text in its string and the loader after it (launcher/embed_bootstrap.py)."""
    with open(launcher, "rb") as f:
        image = f.read()
    start = image.find(site_bytecode.BOOTSTRAP_HEAD)
    if start < 0:
        sys.exit("no bootstrap in %s" % launcher)
    text = image[start : image.index(b"\0", start)].decode("ascii")
    compile(text, "<bootstrap>", "exec")
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=300)
    parser.add_argument(
        "--python",
        action="append",
        metavar="PREFIX",
        help="installation prefix of a CPython to measure on (repeatable)",
    )
    options = parser.parse_args()

    launcher = os.environ.get("ZOLVANE_POSIX_LAUNCHER") or os.path.join(
        REPO, "dist", "posix", "zolvane"
    )
    if not os.path.exists(launcher):
        sys.exit("missing: %s" % launcher)
    bootstrap = bootstrap_text(launcher)

    root = os.path.realpath(tempfile.mkdtemp(prefix="zolvane-bench-"))
    try:
        base = {k: v for k, v in os.environ.items() if not k.startswith("ZOLVANE")}
        commands = []
        for prefix in options.python or [python38_prefix()]:
            python = os.path.join(prefix, "bin", "python3")
            library = os.path.join(prefix, "lib", "libpython3.so")
            for path in (python, library):
                if not os.path.exists(path):
                    sys.exit("missing: %s" % path)
            version = subprocess.run(
                [python, "-c", 'import sys; print("%d.%d" % sys.version_info[:2])'],
                stdout=subprocess.PIPE,
                universal_newlines=True,
                check=True,
            ).stdout.strip()
            home = os.path.join(root, "app" + version)
            os.makedirs(os.path.join(home, "runtime"))
            os.symlink(library, os.path.join(home, "runtime", "python3.dll"))
            own = os.path.join(home, "app")
            shutil.copy2(launcher, own)
            script = os.path.join(home, "app.py")
            open(script, "w").close()
            # What the launcher publishes before Py_Main, set by hand for the stock runs.
            stock = dict(
                base,
                ZOLVANE=own,
                ZOLVANE_HOME=home,
                ZOLVANE_RUNTIME=os.path.join(home, "runtime"),
                ZOLVANE_SCRIPT=script,
            )
            commands += [
                (version, "launcher on %s" % version, [own], base),
                (
                    version,
                    "python%s -I -s -S -c <bootstrap>" % version,
                    [python, "-I", "-s", "-S", "-c", bootstrap],
                    stock,
                ),
                (version, "python%s -I app.py" % version, [python, "-I", script], stock),
            ]
        for _ in range(5):
            for _, _, argv, env in commands:
                timed(argv, env, root)
        times = [[] for _ in commands]
        for round_index in range(options.rounds):
            for k in range(len(commands)):
                which = (round_index + k) % len(commands)
                argv, env = commands[which][2:]
                times[which].append(timed(argv, env, root))
    finally:
        shutil.rmtree(root, ignore_errors=True)

    medians = [statistics.median(t) for t in times]
    print("launcher: %s" % launcher)
    print("rounds:   %d, each command once per round in rotating order" % options.rounds)
    for (_, label, _, _), t, m in zip(commands, times, medians):
        q = (
            statistics.quantiles(t, n=4)
            if hasattr(statistics, "quantiles")
            else (min(t), m, max(t))
        )
        print(
            "  %-36s median %7.2f ms  (quartiles %.2f .. %.2f ms)"
            % (label, m * 1e3, q[0] * 1e3, q[-1] * 1e3)
        )
    for k in range(0, len(commands), 3):
        version, launched, stock, direct = (
            commands[k][0],
            medians[k],
            medians[k + 1],
            medians[k + 2],
        )
        print(
            "%s: launcher / stock bootstrap: %.3f  (%+.2f ms)"
            % (version, launched / stock, (launched - stock) * 1e3)
        )
        print(
            "%s: launcher / python%s -I app.py: %.3f  (%+.2f ms)"
            % (version, version, launched / direct, (launched - direct) * 1e3)
        )


if __name__ == "__main__":
    main()
