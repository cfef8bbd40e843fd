"""Byte-compiles a CPython standard library folder the way an embedded runtime holds it:
one .pyc for each .py, beside where the source was, no sources, no tests and none of the
parts an embedded interpreter cannot use.

Run by a CPython of the runtime's version (each minor version has its own bytecode
format), as a script of its own: `python3.X bytecode.py LIB DEST 3.X [tkinter]`, 3.X being
the version it must be, and `tkinter` keeping the tkinter package. It imports nothing of
the tool, so that any CPython 3.8 or newer can run it whatever the interpreter running the
tool. PYTHONHASHSEED=0 must be set:
a set literal compiles to a frozenset constant whose stored order follows string hashes.
"""
import os
import py_compile
import sys

# What only a full installation's library has at its top: its installed packages, its own
# platform's extension modules, and its build configuration (config-3.X-...).
INSTALLATION_ONLY = {"site-packages", "lib-dynload"}
INSTALLATION_PREFIX = "config-"
# Left out at the top of the library: the test suite, the Tk-based parts (the runtime has
# _tkinter only when the build ships tkinter, and then the package alone), the bundled
# installers and pydoc's topic data, and what only a full installation has.
SKIPPED_TOP = {
    "test",
    "idlelib",
    "tkinter",
    "turtledemo",
    "turtle.py",
    "ensurepip",
    "pydoc_data",
} | INSTALLATION_ONLY
# Left out anywhere: the test packages of library packages (ctypes/test, distutils/tests, ...).
SKIPPED_ANYWHERE = {"__pycache__", "test", "tests", "idle_test"}


def sources(lib: str, tkinter: bool = False):
    """Relative paths ('json/decoder.py') of the sources to compile, sorted; with `tkinter`,
    the tkinter package's among them."""
    skipped = SKIPPED_TOP - {"tkinter"} if tkinter else SKIPPED_TOP
    found = []
    for folder, folders, files in os.walk(lib):
        relative = os.path.relpath(folder, lib)
        top = relative == "."
        folders[:] = sorted(
            name
            for name in folders
            if name not in SKIPPED_ANYWHERE
            and not (top and (name in skipped or name.startswith(INSTALLATION_PREFIX)))
        )
        for name in files:
            if name.endswith(".py") and not (top and name in skipped):
                found.append(name if top else os.path.join(relative, name).replace(os.sep, "/"))
    return sorted(found)


def compile_library(lib: str, dest: str, tkinter: bool = False) -> None:
    for relative in sources(lib, tkinter):
        target = os.path.join(dest, relative[:-3] + ".pyc")
        # The recorded file name is the module's place in the library, never a build path;
        # an unchecked hash keeps both the time and the check of a source out of the file.
        py_compile.compile(
            os.path.join(lib, relative),
            cfile=target,
            dfile=relative,
            doraise=True,
            invalidation_mode=py_compile.PycInvalidationMode.UNCHECKED_HASH,
        )


def main() -> int:
    lib, dest, version = sys.argv[1:4]
    tkinter = sys.argv[4:] == ["tkinter"]
    if "%d.%d" % sys.version_info[:2] != version or os.environ.get("PYTHONHASHSEED") != "0":
        print("bytecode.py: run me with CPython %s and PYTHONHASHSEED=0" % version, file=sys.stderr)
        return 2
    try:
        compile_library(lib, dest, tkinter)
    except py_compile.PyCompileError as error:
        print("cannot byte-compile %s: %s" % (error.file, error.exc_type_name), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
