"""Runs Python snippets in fresh interpreters against the compiled module or the reference.

The update procedure runs once per process, so every case gets its own interpreter. With
DELVARINE_VALGRIND set, each process that loads the compiled module runs under memcheck and an
error with a frame inside the module fails the case.

DELVARINE_MODULE names the build under test: the CPython 3.8 build or the stable one
(delvarine.abi3.so). DELVARINE_PYTHON names the interpreter that runs the cases, the compiled
module's and the reference's alike (default: the one running the tests), so that the stable build
is tested on any CPython from 3.8 on, for example:

    DELVARINE_MODULE=dist/posix/delvarine.abi3.so DELVARINE_PYTHON=.../bin/python3.13 \
    DELVARINE_REFERENCE=update_module/delvarine.py DELVARINE_STAGE=pack/zolvane_stage \
    python3.8 -m unittest test_procedure test_module test_memory     (in update_module/tests)
"""
import atexit
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest
import xml.etree.ElementTree as ElementTree

from testing.files import write  # noqa: F401  (for the tests)
from testing.staging import STAGE, place_staging  # noqa: F401  (STAGE for the tests)

MODULE = os.environ["DELVARINE_MODULE"]
# The stable build loads on every version from 3.8 on; the 3.8 build only on 3.8.
STABLE = ".abi3." in os.path.basename(MODULE)
PYTHON = os.environ.get("DELVARINE_PYTHON") or sys.executable
# The module is imported from a folder of its own: the builds lie side by side in dist/, where
# CPython 3.8 would take the 3.8 build for the stable one.
COMPILED_DIR = tempfile.mkdtemp(prefix="delvarine-module-")
atexit.register(shutil.rmtree, COMPILED_DIR, True)
shutil.copy(MODULE, COMPILED_DIR)
REFERENCE_DIR = os.path.dirname(os.environ["DELVARINE_REFERENCE"])
# The compiled module and its reference, for tests that run a case against each.
SIDES = (("compiled", COMPILED_DIR), ("reference", REFERENCE_DIR))
PYTHON39 = os.environ.get("DELVARINE_PYTHON39", "")
PYTHON37 = os.environ.get("DELVARINE_PYTHON37", "")
VALGRIND = os.environ.get("DELVARINE_VALGRIND", "")
MODULE_SOURCES = (
    "delvarine.cpp",
    "runtime.cpp",
    "runtime.h",
    "record.cpp",
    "locks.cpp",
    "apply.cpp",
    "failure.cpp",
    "Files.cpp",
    "Interpreter.cpp",
    "Files.h",
    "Interpreter.h",
)

PRELUDE = """\
import io as _io, json as _json, sys as _sys
_sys.path[:0] = {paths!r}
def report(**facts):
    with _io.open({report!r}, "w", encoding="utf-8") as out:
        _json.dump(facts, out)
def entries(exc):
    found, tb = [], exc.__traceback__
    while tb:
        found.append([tb.tb_frame.f_code.co_filename, tb.tb_lineno, tb.tb_frame.f_code.co_name])
        tb = tb.tb_next
    return found
"""


class Result:
    def __init__(self, process, facts):
        self.returncode = process.returncode
        self.stdout = process.stdout
        self.stderr = process.stderr
        self.facts = facts


def run(code, cwd, module_dir=COMPILED_DIR, python=PYTHON, timeout=600, wrapper=()):
    """Runs `code` in a new interpreter in `cwd`, with `report(**facts)` available to it.

    `wrapper` is a command that runs the rest of the command line, such as one that first
    changes the process's view of the file system."""
    with tempfile.TemporaryDirectory(prefix="delvarine-run-") as scratch:
        report = os.path.join(scratch, "report.json")
        script = os.path.join(scratch, "case.py")
        paths = [module_dir]
        if module_dir == REFERENCE_DIR:
            paths.append(place_staging(os.path.join(scratch, "stage")))
        with open(script, "w", encoding="utf-8") as out:
            out.write(PRELUDE.format(paths=paths, report=report))
            out.write(textwrap.dedent(code))
        command = [python, script]
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", PYTHONIOENCODING="utf-8")
        env.pop("PYTHONPATH", None)
        memcheck_log = os.path.join(scratch, "memcheck.xml")
        under_memcheck = VALGRIND and module_dir != REFERENCE_DIR
        if under_memcheck:
            command = [
                VALGRIND,
                "--tool=memcheck",
                "--xml=yes",
                "--xml-file=" + memcheck_log,
                "--leak-check=full",
                "--show-leak-kinds=definite",
                "--errors-for-leak-kinds=definite",
                "--num-callers=50",
            ] + command
            env["PYTHONMALLOC"] = "malloc"
        command = list(wrapper) + command
        process = subprocess.run(
            command,
            cwd=cwd,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            universal_newlines=True,
            encoding="utf-8",
            timeout=timeout,
        )
        if under_memcheck:
            check_memcheck(memcheck_log)
        facts = None
        if os.path.exists(report):
            with open(report, encoding="utf-8") as data:
                facts = json.load(data)
        return Result(process, facts)


def check_memcheck(log):
    """Fails when memcheck reported an error with a frame in the module's code."""
    inside = []
    for error in ElementTree.parse(log).getroot().iter("error"):
        frames = error.iter("frame")
        if any(
            os.path.basename(frame.findtext("obj", "")).startswith("delvarine.")
            or frame.findtext("file", "") in MODULE_SOURCES
            for frame in frames
        ):
            what = error.findtext("what") or error.findtext("xwhat/text") or "?"
            stack = [
                "%s (%s:%s)" % (f.findtext("fn"), f.findtext("file"), f.findtext("line"))
                for f in error.iter("frame")
            ]
            inside.append(what + "\n    " + "\n    ".join(stack))
    if inside:
        raise AssertionError("memcheck errors inside the module:\n" + "\n".join(inside))


class CaseDirTest(unittest.TestCase):
    """A test that gets a fresh working folder per call of `make_dir`."""

    def make_dir(self):
        path = tempfile.mkdtemp(prefix="delvarine-case-")
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def run_compiled(self, code, cwd=None, **kwargs):
        """Runs code with report(**facts) and entries(exc) (traceback as [file, line, function])."""
        result = run(code, cwd or self.make_dir(), **kwargs)
        self.assertIsNotNone(result.facts, "the case reported nothing:\n" + result.stderr)
        return result.facts
