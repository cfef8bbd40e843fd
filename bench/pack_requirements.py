#!/usr/bin/env python3
"""What pip costs a build: `zolvane-pack build --requirement` of a wheelhouse of 20 wheels
against the same build from the folder that `pip install --target` made of them beforehand
(--packages), in the same run; then both again into the same OUT with nothing changed,
where the build takes what pip installed from its cache (an offline install, --no-index
with local --find-links, is keyed by the requirements and the wheelhouse's contents).

    python3.8 bench/pack_requirements.py [--rounds N]

The wheels are the benchmark's own (written with zipfile, pure Python, 20 modules of some
2 KiB each), installed with --no-index --find-links. The runtime's library and the
bytecode come from the benchmark's cache folder, filled by a first build of each, so that
the builds differ by the pip step alone. Environment as bench/pack_build.py.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "pack", "tests"))
from pack_build import timed, windows_build  # noqa: E402
from wheelhouse import write_wheel  # noqa: E402

WHEELS = 20
MODULES = 20
SOURCE = "def value(n):\n    return n * %d\n" + "# padding %s\n" % ("x" * 60) * 30


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    launcher, module, runtime = windows_build("pack_requirements")
    work = tempfile.mkdtemp(prefix="pack-requirements-bench-")
    try:
        os.environ["ZOLVANE_PACK_CACHE"] = os.path.join(work, "cache")
        os.environ.pop("PYTHONDONTWRITEBYTECODE", None)
        os.environ["PYTHONPYCACHEPREFIX"] = os.path.join(work, "bytecode")
        wheels = os.path.join(work, "wheels")
        os.makedirs(wheels)
        for n in range(WHEELS):
            name = "benchwheel%02d" % n
            files = {"%s/m%02d.py" % (name, m): (SOURCE % m).encode() for m in range(MODULES)}
            files[name + "/__init__.py"] = b""
            write_wheel(wheels, name, "1.%d" % n, "py3-none-any", files)
        requirements = os.path.join(work, "requirements.txt")
        with open(requirements, "w") as f:
            f.write("".join("benchwheel%02d\n" % n for n in range(WHEELS)))
        source = os.path.join(work, "src")
        os.makedirs(source)
        with open(os.path.join(source, "benchapp.py"), "w") as f:
            f.write("def main():\n    return 0\n")
        installed = os.path.join(work, "installed")
        subprocess.run(
            [sys.executable, "-m", "pip", "install", "--target", installed, "--no-index",
             "--find-links", wheels, "--no-compile", "--disable-pip-version-check",
             "-r", requirements],
            check=True,
            stdout=subprocess.DEVNULL,
        )  # fmt: skip
        shutil.rmtree(os.path.join(installed, "bin"), ignore_errors=True)
        base = [
            sys.executable, "-m", "zolvane_pack", "build", "--name", "Bench", "--entry",
            "benchapp:main", "--source", source, "--runtime", runtime, "--launcher", launcher,
            "--module", module,
        ]  # fmt: skip

        def inputs(kind: str, n: int) -> list:
            if kind == "--packages":
                return ["--packages", installed]
            # A requirements file of each round's own (a comment tells them apart), so that
            # pip runs in its first build, as for a changed file; its second takes the cache.
            listed = os.path.join(work, "requirements-%d.txt" % n)
            with open(requirements) as f, open(listed, "w") as g:
                g.write("# round %d\n" % n + f.read())
            return ["--requirement", listed, "--no-index", "--find-links", wheels]

        def build(kind: str, n: int, out: str) -> float:
            command = base + inputs(kind, n) + ["--out", os.path.join(work, out)]
            return timed(command, cwd=os.path.join(REPO, "pack"))

        kinds = ["--requirement", "--packages"]
        for kind in kinds:  # the library and the bytecode into the cache
            build(kind, -1, "warm")
        runs = {}
        for n in range(args.rounds):
            for kind in kinds if n % 2 == 0 else reversed(kinds):
                runs.setdefault((kind, "build"), []).append(build(kind, n, "%s-%d" % (kind, n)))
                runs.setdefault((kind, "again"), []).append(build(kind, n, "%s-%d" % (kind, n)))
        medians = {key: statistics.median(times) for key, times in runs.items()}
        for (kind, run), median in sorted(medians.items()):
            print("%-13s %-5s median %.3f s over %d rounds" % (kind, run, median, args.rounds))
        for run, what in (("build", "a build"), ("again", "nothing changed: up to date")):
            ratio = medians["--requirement", run] / medians["--packages", run]
            print("--requirement / --packages, %s: %.2f" % (what, ratio))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
