#!/usr/bin/env python3
"""Wall time of `zolvane-pack build` of the Windows sample application (folder and zip),
against `cp -r` of the same inputs (the runtime folder, the sources, the launcher and the
update module) into a fresh folder; and the size of the zip against the folder it holds.
Two builds are timed: "build" byte-compiles the runtime's library afresh (--no-cache), and
"rebuild" builds again into the same folder with nothing changed, taking the library from
the cache (a folder of the benchmark's own, filled by a first build).

    python3.8 bench/pack_build.py [--rounds N] [--msi] [--load N]

--load N keeps N processes busy (each a CPU-bound loop) while the rounds run, so that the
ratios of a loaded machine come from a run of its own; the default, 0, adds no load.

Environment (optional): ZOLVANE_WINDOWS_LAUNCHER, ZOLVANE_WINDOWS_MODULE (default
dist/windows/...) and ZOLVANE_WINDOWS_RUNTIME (default build/windows-runtime). Run it with
a CPython 3.8, which byte-compiles the runtime's library (or have python3.8 on PATH).

The commands alternate within each round, in a rotating order, so that drift of the
machine's load hits both alike; the figures are medians over the rounds.

The tool runs as an installed one does, from its compiled modules: PYTHONDONTWRITEBYTECODE
(which the test environment sets) is dropped for it, and its bytecode goes into the
benchmark's own folder (PYTHONPYCACHEPREFIX), never into the source tree. Otherwise each
run would compile the tool's own modules, some 30 ms that no installed tool spends.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLE = os.path.join(REPO, "sample", "windows")


def timed(argv, cwd=None) -> float:
    begin = time.perf_counter()
    subprocess.run(argv, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - begin


def size(folder: str) -> int:
    return sum(
        os.path.getsize(os.path.join(place, name))
        for place, _, names in os.walk(folder)
        for name in names
    )


def windows_build(bench: str) -> tuple:
    """The launcher, the 3.8 update module and the runtime folder of the Windows build, as
    the environment names them or where the build puts them; `bench` names the caller."""
    launcher = os.environ.get("ZOLVANE_WINDOWS_LAUNCHER") or os.path.join(
        REPO, "dist", "windows", "zolvane.exe"
    )
    module = os.environ.get("ZOLVANE_WINDOWS_MODULE") or os.path.join(
        REPO, "dist", "windows", "delvarine.cp38-win_amd64.pyd"
    )
    runtime = os.environ.get("ZOLVANE_WINDOWS_RUNTIME") or os.path.join(
        REPO, "build", "windows-runtime"
    )
    for path in [launcher, module, runtime]:
        if not os.path.exists(path):
            sys.exit("%s: missing %s (build with -DZOLVANE_WINDOWS_PYTHON38=...)" % (bench, path))
    return launcher, module, runtime


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--msi", action="store_true", help="build the MSI too")
    parser.add_argument("--load", type=int, default=0, metavar="N", help="busy processes")
    args = parser.parse_args()
    launcher, module, runtime = windows_build("pack_build")
    sources = [os.path.join(SAMPLE, "app"), os.path.join(SAMPLE, "greeting-1.0")]

    work = tempfile.mkdtemp(prefix="pack-build-bench-")
    try:
        os.environ["ZOLVANE_PACK_CACHE"] = os.path.join(work, "cache")
        os.environ.pop("PYTHONDONTWRITEBYTECODE", None)
        os.environ["PYTHONPYCACHEPREFIX"] = os.path.join(work, "bytecode")

        def build(n: int, out: str = "", cached: bool = False) -> float:
            command = [
                sys.executable,
                "-m",
                "zolvane_pack",
                "build",
                "--name",
                "Sample",
                "--entry",
                "sample_app:main",
                "--runtime",
                runtime,
                "--launcher",
                launcher,
                "--module",
                module,
                "--out",
                os.path.join(work, out or "build-%d" % n),
            ]
            for source in sources:
                command += ["--source", source]
            return timed(
                command + (["--msi"] if args.msi else []) + ([] if cached else ["--no-cache"]),
                cwd=os.path.join(REPO, "pack"),
            )

        def rebuild(n: int) -> float:
            return build(n, "rebuild", cached=True)

        def copy(n: int) -> float:
            target = os.path.join(work, "copy-%d" % n)
            os.makedirs(target)
            return timed(["cp", "-r", runtime, launcher, module] + sources + [target])

        runs = {"build": [], "rebuild": [], "cp -r": []}
        rebuild(-1)  # warm the file cache for all, and fill the library cache
        load = [
            subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(args.load)
        ]
        try:
            for n in range(args.rounds):
                order = [("build", build), ("rebuild", rebuild), ("cp -r", copy)]
                for label, run in order[n % 3 :] + order[: n % 3]:
                    runs[label].append(run(n))
        finally:
            for busy in load:
                busy.kill()
                busy.wait()
        if args.load:
            print("load: %d busy processes on %d processors" % (args.load, os.cpu_count()))
        medians = {label: statistics.median(times) for label, times in runs.items()}
        for label, median in medians.items():
            print("%-7s median %.3f s over %d rounds" % (label, median, args.rounds))
        print("build / cp -r: %.1f" % (medians["build"] / medians["cp -r"]))
        print(
            "rebuild / cp -r: %.1f (nothing changed, the library from the cache)"
            % (medians["rebuild"] / medians["cp -r"])
        )
        folder = os.path.join(work, "build-0", "Sample")
        zipped = os.path.getsize(os.path.join(work, "build-0", "Sample-1.0.0.zip"))
        print(
            "zip %d bytes, folder %d bytes: zip / folder %.2f"
            % (zipped, size(folder), zipped / size(folder))
        )
    finally:
        shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
