#!/usr/bin/env python3
"""Lays out a Windows runtime folder the way the official embeddable package is laid out:
the interpreter's DLLs and extension modules flat, the pure-Python standard library in
Lib/, and a python38._pth that names Lib and the folder itself.

The DLLs come from a CPython 3.8 for Windows (an installation or an unpacked copy); the
standard library from a CPython 3.8 on this machine, since 3.8 patch releases share one
bytecode format. The standard library is byte-compiled in place, so that the first start
under Windows does not pay for it.

Usage: windows_runtime.py --windows-python DIR --stdlib DIR DEST
"""
import argparse
import compileall
import os
import shutil
import sys
import warnings

# zolvane-pack's own names for a runtime, from its source tree (which this leaves as it is).
sys.dont_write_bytecode = True
sys.path.insert(
    0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "pack")
)
from zolvane_pack.bytecode import INSTALLATION_ONLY, INSTALLATION_PREFIX  # noqa: E402
from zolvane_pack.pythons import PythonVersion  # noqa: E402
from zolvane_pack.runtime import STABLE_DLL, STDLIB_FOLDER, write_path_file  # noqa: E402

VERSION = PythonVersion(3, 8)
# Of a full installation's standard library, what only an installation has goes, and the test
# suite, for its size and compile time. Not the rest of what zolvane-pack leaves out of an
# application (tkinter, idlelib, turtledemo, ensurepip, pydoc_data, the packages' own tests):
# this folder is the input of the tool's builds in pack/tests, which check that the tool
# leaves those out (test_build.py), and could not if they were gone already.
SKIPPED_TOP = INSTALLATION_ONLY | {"test", "__pycache__"}
RUNTIME_FILES = (STABLE_DLL, VERSION.dll)


def _ignorer(top: str):
    def ignore(folder: str, names: list) -> set:
        skipped = {"__pycache__"}
        if folder == top:
            skipped |= SKIPPED_TOP | {n for n in names if n.startswith(INSTALLATION_PREFIX)}
        return skipped & set(names)

    return ignore


def layout(windows_python: str, stdlib: str, dest: str) -> None:
    if sys.version_info[:2] != (3, 8):
        raise SystemExit(
            "windows_runtime: run me with CPython 3.8, whose bytecode the runtime reads"
        )
    for name in RUNTIME_FILES:
        if not os.path.isfile(os.path.join(windows_python, name)):
            raise SystemExit("windows_runtime: missing %s in %s" % (name, windows_python))
    if not os.path.isfile(os.path.join(stdlib, "os.py")):
        raise SystemExit("windows_runtime: no standard library (os.py) in %s" % stdlib)
    partial = dest + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    os.makedirs(partial)
    for name in RUNTIME_FILES:
        shutil.copy2(os.path.join(windows_python, name), partial)
    dlls = os.path.join(windows_python, "DLLs")
    for name in sorted(os.listdir(dlls)):
        if name.endswith((".pyd", ".dll")):
            shutil.copy2(os.path.join(dlls, name), partial)
    shutil.copytree(stdlib, os.path.join(partial, STDLIB_FOLDER), ignore=_ignorer(stdlib))
    write_path_file(os.path.join(partial, VERSION.path_file), [STDLIB_FOLDER])
    # A few test data files of the standard library are Python 2 on purpose: skip them quietly.
    warnings.simplefilter("ignore")
    compileall.compile_dir(os.path.join(partial, STDLIB_FOLDER), quiet=2, workers=0)
    shutil.rmtree(dest, ignore_errors=True)
    os.rename(partial, dest)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--windows-python", required=True, help="CPython 3.8 for Windows (python38.dll, DLLs/)"
    )
    parser.add_argument(
        "--stdlib", required=True, help="a CPython 3.8 standard library folder (lib/python3.8)"
    )
    parser.add_argument("dest", help="the runtime folder to make (replaced)")
    args = parser.parse_args()
    layout(args.windows_python, args.stdlib, args.dest)


if __name__ == "__main__":
    sys.exit(main())
