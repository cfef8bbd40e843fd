#!/usr/bin/env python3
"""Two figures for the update module, each as a ratio against a peer measured in the same run.

1. Import time with nothing pending: the compiled module against the reference delvarine.py,
   and, with --baseline, against another build of the module (such as one made before a change).
2. Applying a staged update of 2,000 files (20 folders of 100) into an empty site-packages:
   the compiled module against the reference, `cp -r` of the same tree, and `cp -r` followed by
   `sync` (the update puts every file on disk before it counts as applied, which costs what the
   sync shows), and with --baseline against that other build too.

    python3 bench/update_module.py [--rounds N] [--baseline OTHER_BUILD.so] [--python PYTHON]...
                                   [--module BUILD.so]

With --python (once per interpreter, e.g. a CPython 3.8 and a 3.13) each figure is measured on
each interpreter in turn, the reference run by the same one, and the module is the stable build
dist/posix/delvarine.abi3.so unless --module names another.

Environment (optional): DELVARINE_MODULE (default dist/posix/delvarine.cpython-38-x86_64-linux-gnu.so,
or the stable build with --python) and DELVARINE_PYTHON38 (default `pyenv prefix 3.8.18`/bin/python3.8).

Every measurement is a fresh interpreter, since the procedure runs once per process. json, shutil
and os are imported before the clock starts, so the import figure is the module's own work. The
contenders alternate within each round; the figures are medians over the rounds.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REFERENCE = os.path.join(REPO, "update_module", "delvarine.py")
sys.path[:0] = [REPO, os.path.join(REPO, "pack")]  # testing/ and the staging package
from testing.bench import pending_copy, staged_app, timed_copy  # noqa: E402
from testing.pythons import python38  # noqa: E402
from testing.staging import place_staging  # noqa: E402  (the reference imports zolvane_stage)

TIMED_IMPORT = """
import json, os, shutil, sys, time
sys.path.insert(0, sys.argv[1])
start = time.perf_counter()
import delvarine
print(time.perf_counter() - start)
"""


def own_folder(module, scratch, name):
    """A folder holding only this build: the builds lie side by side in dist/, where CPython 3.8
    would take its own build for the stable one."""
    folder = os.path.join(scratch, name)
    os.mkdir(folder)
    shutil.copy(module, folder)
    return folder


def timed_import(python, module_dir, cwd):
    # Bytecode may be written, so that the reference is timed from its cache.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"}
    out = subprocess.run(
        [python, "-c", TIMED_IMPORT, module_dir],
        cwd=cwd,
        check=True,
        env=env,
        stdout=subprocess.PIPE,
        universal_newlines=True,
    ).stdout
    return float(out.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument(
        "--baseline",
        metavar="MODULE",
        help="another build of the module, timed alongside it on the idle import",
    )
    parser.add_argument(
        "--python",
        action="append",
        metavar="PYTHON",
        help="an interpreter to measure on; may be given more than once",
    )
    parser.add_argument("--module", help="the build to measure")
    args = parser.parse_args()
    posix = os.path.join(REPO, "dist", "posix")
    if args.python:
        module = args.module or os.path.join(posix, "delvarine.abi3.so")
    else:
        module = (
            args.module
            or os.environ.get("DELVARINE_MODULE")
            or os.path.join(posix, "delvarine.cpython-38-x86_64-linux-gnu.so")
        )
    for python in args.python or [python38()]:
        if args.python:
            version = subprocess.run(
                [python, "-c", "import sys; print(sys.version.split()[0])"],
                stdout=subprocess.PIPE,
                universal_newlines=True,
                check=True,
            ).stdout.strip()
            print("CPython %s (%s), %s:" % (version, python, os.path.basename(module)))
        measure(python, module, args)


def measure(python, module, args):
    with tempfile.TemporaryDirectory(prefix="delvarine-bench-") as scratch:
        compiled_dir = own_folder(module, scratch, "compiled")
        # Import with nothing pending; the reference's bytecode is cached before timing, as an
        # installed module's would be.
        reference_dir = os.path.join(scratch, "reference")
        os.mkdir(reference_dir)
        shutil.copy(REFERENCE, reference_dir)
        place_staging(reference_dir)
        idle = os.path.join(scratch, "idle")
        os.mkdir(idle)
        with open(os.path.join(idle, "__version__"), "w") as out:
            out.write('{"version": "1.0", "need_copy": false}')
        timed_import(python, reference_dir, idle)
        baseline_dir = own_folder(args.baseline, scratch, "baseline") if args.baseline else None
        compiled, reference, baseline = [], [], []
        for _ in range(args.rounds):
            compiled.append(timed_import(python, compiled_dir, idle))
            reference.append(timed_import(python, reference_dir, idle))
            if baseline_dir:
                baseline.append(timed_import(python, baseline_dir, idle))
        c, r = statistics.median(compiled), statistics.median(reference)
        print(
            "import, nothing pending: compiled %.1f us, reference %.1f us, "
            "compiled/reference = %.2f" % (c * 1e6, r * 1e6, c / r)
        )
        if baseline:
            b = statistics.median(baseline)
            print(
                "import, nothing pending: compiled %.1f us, baseline %.1f us, "
                "compiled/baseline = %.2f" % (c * 1e6, b * 1e6, c / b)
            )

        template = os.path.join(scratch, "template")
        staged_app(template, 2000)
        work = os.path.join(scratch, "app")
        contenders = [("compiled", compiled_dir), ("reference", reference_dir)]
        if baseline_dir:
            contenders.append(("baseline", baseline_dir))
        times = {name: [] for name, _ in contenders + [("cp -r", None), ("cp -r + sync", None)]}
        for _ in range(max(3, args.rounds // 3)):
            for name, module_dir in contenders:
                pending_copy(template, work)
                times[name].append(timed_import(python, module_dir, work))
                count = sum(
                    len(files) for _, _, files in os.walk(os.path.join(work, "site-packages"))
                )
                assert count == 2000, count
            for name in ("cp -r", "cp -r + sync"):
                pending_copy(template, work)
                times[name].append(timed_copy(work, name.endswith("sync"), "-r"))
        medians = {name: statistics.median(values) for name, values in times.items()}
        print(
            "staged update of 2,000 files: "
            + ", ".join("%s %.1f ms" % (name, t * 1e3) for name, t in medians.items())
        )
        for name, _ in contenders:
            print(
                "  %s/cp -r = %.2f, %s/(cp -r + sync) = %.2f"
                % (
                    name,
                    medians[name] / medians["cp -r"],
                    name,
                    medians[name] / medians["cp -r + sync"],
                )
            )


if __name__ == "__main__":
    sys.exit(main())
