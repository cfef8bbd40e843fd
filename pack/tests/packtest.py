"""What the tests of zolvane-pack share: running the tool, a small application in two
versions, and the project's Windows build outputs (from the environment CTest gives)."""
import os
import shutil
import subprocess
import sys
import tempfile

from testing.files import differences, files, read, read_json, write  # noqa: F401  (for the tests)
from testing.images import png  # noqa: F401  (for the tests)

PACK = os.environ.get("ZOLVANE_PACK_SOURCE") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), ".."
)
LAUNCHER = os.environ.get("ZOLVANE_WINDOWS_LAUNCHER", "")
CONSOLE_LAUNCHER = os.environ.get("ZOLVANE_WINDOWS_CONSOLE_LAUNCHER", "")
MODULE = os.environ.get("ZOLVANE_WINDOWS_MODULE", "")
RUNTIME = os.environ.get("ZOLVANE_WINDOWS_RUNTIME", "")

# The application's code. It reports what it sees to the file REPORT names; with STAGE_FROM
# it stages that folder through the staging module, as an application that downloaded an
# update would; EXIT is its exit status.
MAIN = """import json
import os
import sys

import greeting


def main():
    report = {"greeting": greeting.message(), "module": __name__, "cwd": os.getcwd(), "argv": sys.argv[1:]}
    with open(os.path.join(getattr(sys, "ZOLVANE_HOME", "."), "__version__"), encoding="utf-8") as f:
        report["version_file"] = json.load(f)
    if os.environ.get("STAGE_FROM"):
        import zolvane_stage
        report["staged"] = zolvane_stage.stage(sys.ZOLVANE_HOME, os.environ["STAGE_FROM"])
    with open(os.environ["REPORT"], "w", encoding="utf-8") as f:
        json.dump(report, f)
    return int(os.environ.get("EXIT", "0"))
"""


def pack(*arguments, env=None, prefix=()):
    """Runs `python -m zolvane_pack` from the source tree, under the command `prefix` when
    there is one; returns the finished process."""
    return subprocess.run(
        list(prefix) + [sys.executable, "-m", "zolvane_pack"] + list(arguments),
        cwd=PACK,
        env=dict(os.environ, **(env or {})),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=300,
    )


def temporary_root(module: dict, prefix: str) -> tuple:
    """setUpModule and tearDownModule of a test module whose tests share one temporary
    folder, the module's global `root` (`module` is its globals())."""

    def set_up():
        module["root"] = tempfile.mkdtemp(prefix=prefix)

    def tear_down():
        shutil.rmtree(module["root"])

    return set_up, tear_down


def assert_refused(test, done: subprocess.CompletedProcess, problem: str, status: int = 2) -> str:
    """The tool refused: it exited with `status` and said one line, which names `problem`;
    returns the line."""
    test.assertEqual(done.returncode, status, done.stderr)
    lines = done.stderr.splitlines()
    test.assertEqual(len(lines), 1, done.stderr)
    test.assertIn(problem, lines[0])
    return lines[0]


def pack_in(folder: str, *arguments: str, python: str = sys.executable):
    """Runs `python -m zolvane_pack` in the project folder `folder`, the tool found through
    PYTHONPATH; returns the finished process."""
    return subprocess.run(
        [python, "-m", "zolvane_pack"] + list(arguments),
        cwd=folder,
        env=dict(os.environ, PYTHONPATH=PACK),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=300,
    )


def windows_inputs():
    """--runtime, --launcher and --module of the project's Windows build."""
    if not (LAUNCHER and MODULE and RUNTIME):
        raise RuntimeError(
            "these tests need the Windows build: configure with -DZOLVANE_WINDOWS_PYTHON38=..."
        )
    return ["--runtime", RUNTIME, "--launcher", LAUNCHER, "--module", MODULE]


def make_sources(root: str, version: str) -> str:
    """The application's source folder for a version ('1.0', '2.0', ...): the package `app`
    and the module `greeting`, whose text has the same size in every version."""
    source = os.path.join(root, "src-" + version)
    os.makedirs(os.path.join(source, "app"))
    write(os.path.join(source, "app", "__init__.py"), "")
    write(os.path.join(source, "app", "main.py"), MAIN)
    write(
        os.path.join(source, "greeting.py"), 'def message():\n    return "greeting %s"\n' % version
    )
    return source


def build_arguments(source: str, out: str, *extra, name="Demo") -> list:
    """`build` of the application of make_sources() from `source` into `out`, with the
    project's Windows build and the `extra` arguments, which replace the value of an option
    given here (the tool refuses one given twice with different values)."""
    arguments = ["build", "--name", name, "--entry", "app.main:main", "--source", source]
    arguments += ["--out", out] + windows_inputs()
    extra = list(extra)
    while extra:
        option = extra.pop(0)
        if option in REPLACEABLE and option in arguments:
            arguments[arguments.index(option) + 1] = extra.pop(0)
        else:
            arguments.append(option)
    return arguments


REPLACEABLE = ("--name", "--entry", "--out", "--runtime", "--launcher", "--module")


def build_app(root: str, version: str, *extra, name="Demo") -> str:
    """Builds the application in version `version` into root/out-VERSION; returns OUT/NAME."""
    out = os.path.join(root, "out-" + version)
    done = pack(
        *build_arguments(make_sources(root, version), out, "--version", version, *extra, name=name)
    )
    if done.returncode != 0:
        raise AssertionError("build failed: " + done.stderr)
    return os.path.join(out, name)
