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
    python3 bench/update_module.py --wine [--rounds N] [--baseline OTHER.pyd] [--module BUILD.pyd]

With --python (once per interpreter, e.g. a CPython 3.8 and a 3.13) each figure is measured on
each interpreter in turn, the reference run by the same one, and the module is the stable build
dist/posix/delvarine.abi3.so unless --module names another.

With --wine the first figure is measured under Wine on the real CPython 3.8 for Windows (its
python.exe beside the runtime folder the build lays out), for the Windows 3.8 build
dist/windows/delvarine.cp38-win_amd64.pyd unless --module names another: the time each import
takes inside its interpreter, so that Wine's own start costs stay out of it.

Environment (optional): DELVARINE_MODULE (default
dist/posix/delvarine.cpython-38-x86_64-linux-gnu.so, or the stable build with --python) and
DELVARINE_PYTHON38 (default `pyenv prefix 3.8.18`/bin/python3.8); for --wine ZOLVANE_BUILD (the
build folder, default build/) and ZOLVANE_WINDOWS_PYTHON38 (default ../shared/windows-python38).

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

# The import as the import statement makes it, in two parts: finding and loading the module,
# then running its body (for the compiled module: its initialisation and the procedure).
TIMED_IMPORT = """
import importlib.util, json, os, shutil, sys, time
sys.path.insert(0, sys.argv[1])
start = time.perf_counter()
spec = importlib.util.find_spec("delvarine")
module = importlib.util.module_from_spec(spec)
loaded = time.perf_counter()
spec.loader.exec_module(module)
print(time.perf_counter() - start, time.perf_counter() - loaded)
"""


def own_folder(module, scratch, name):
    """A folder holding only this build: the builds lie side by side in dist/, where CPython 3.8
    would take its own build for the stable one."""
    folder = os.path.join(scratch, name)
    os.mkdir(folder)
    shutil.copy(module, folder)
    return folder


def timed_import(python, module_dir, cwd, env=None):
    """`python` is the interpreter, or the command that runs it (a list)."""
    # Bytecode may be written, so that the reference is timed from its cache.
    env = {k: v for k, v in (env or os.environ).items() if k != "PYTHONDONTWRITEBYTECODE"}
    command = python if isinstance(python, list) else [python]
    out = subprocess.run(
        command + ["-c", TIMED_IMPORT, module_dir],
        cwd=cwd,
        check=True,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,  # an update's lines, into a pipe as the timing's output
        universal_newlines=True,
    ).stdout
    total, body = out.splitlines()[-1].split()
    return float(total), float(body)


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
    parser.add_argument(
        "--wine", action="store_true", help="the idle import under Wine, of the Windows build"
    )
    args = parser.parse_args()
    if args.wine:
        module = args.module or os.path.join(
            REPO, "dist", "windows", "delvarine.cp38-win_amd64.pyd"
        )
        return measure_wine(module, args)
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


def measure_idle(python, module, args, scratch, shown=str, env=None):
    """The import with nothing pending, against the reference and --baseline; returns the
    folders of the contenders. `shown` gives a folder as the interpreter names it."""
    compiled_dir = own_folder(module, scratch, "compiled")
    # The reference's bytecode is cached before timing, as an installed module's would be.
    reference_dir = os.path.join(scratch, "reference")
    os.mkdir(reference_dir)
    shutil.copy(REFERENCE, reference_dir)
    place_staging(reference_dir)
    idle = os.path.join(scratch, "idle")
    os.mkdir(idle)
    with open(os.path.join(idle, "__version__"), "w") as out:
        out.write('{"version": "1.0", "need_copy": false}')
    timed_import(python, shown(reference_dir), idle, env)
    baseline_dir = own_folder(args.baseline, scratch, "baseline") if args.baseline else None
    compiled, reference, baseline = [], [], []
    for _ in range(args.rounds):
        compiled.append(timed_import(python, shown(compiled_dir), idle, env))
        reference.append(timed_import(python, shown(reference_dir), idle, env))
        if baseline_dir:
            baseline.append(timed_import(python, shown(baseline_dir), idle, env))
    for peer, times in (("reference", reference), ("baseline", baseline)):
        if not times:
            continue
        for part, index in (("import", 0), ("  its body alone", 1)):
            c = statistics.median(t[index] for t in compiled)
            p = statistics.median(t[index] for t in times)
            print(
                "%s, nothing pending: compiled %.1f us, %s %.1f us, compiled/%s = %.2f"
                % (part, c * 1e6, peer, p * 1e6, peer, c / p)
            )
    return compiled_dir, reference_dir, baseline_dir


def measure_wine(module, args):
    build = os.environ.get("ZOLVANE_BUILD") or os.path.join(REPO, "build")
    from testing.wine import Wine, win  # the prefix alone: no stand-in program is started

    runtime = os.path.join(build, "windows-runtime")
    python_exe = os.path.join(
        os.environ.get("ZOLVANE_WINDOWS_PYTHON38")
        or os.path.join(REPO, "..", "shared", "windows-python38"),
        "python.exe",
    )
    for path in (module, os.path.join(runtime, "python38._pth"), python_exe):
        if not os.path.exists(path):
            sys.exit("missing: %s (build with ZOLVANE_WINDOWS_PYTHON38 set)" % path)
    wine = Wine()
    try:
        # The runtime folder an application ships, with the stock interpreter beside its DLLs.
        folder = os.path.join(wine.work, "runtime")
        shutil.copytree(runtime, folder, copy_function=os.link)
        shutil.copy(python_exe, folder)
        print("Wine, CPython 3.8 for Windows, %s:" % os.path.basename(module))
        scratch = tempfile.mkdtemp(dir=wine.work)
        python = ["wine", os.path.join(folder, "python.exe")]
        measure_idle(python, module, args, scratch, win, wine.env)
    finally:
        wine.close()


def measure(python, module, args):
    with tempfile.TemporaryDirectory(prefix="delvarine-bench-") as scratch:
        compiled_dir, reference_dir, baseline_dir = measure_idle(python, module, args, scratch)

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
                times[name].append(timed_import(python, module_dir, work)[0])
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
