"""The CPython interpreters the tool runs: a CPython of a runtime's version found (the one
given, this one, python3.X on PATH, pyenv's), what tells the bytecode it writes, and the
environment it compiles in. A runtime's version is a PythonVersion, named apart from the
application's Version."""
import glob
import importlib.util
import os
import re
import shutil
import sys
from dataclasses import dataclass
from typing import List, Optional

from .errors import PackError

OLDEST, NEWEST = 8, 13  # the minor versions of CPython 3 the tool makes runtimes of
# The bytecode magic number of each minor version's releases (importlib.util.MAGIC_NUMBER):
# a library that comes compiled is checked against it without running that version.
# The bytecode magic number of each minor version's releases (importlib.util.MAGIC_NUMBER):
# a library that comes compiled is checked against it without running that version.
MAGIC = {8: 3413, 9: 3425, 10: 3439, 11: 3495, 12: 3531, 13: 3571}


@dataclass(frozen=True)
class PythonVersion:
    """A CPython's major and minor version, and the names its files carry."""

    major: int
    minor: int

    def __str__(self) -> str:
        return "%d.%d" % (self.major, self.minor)

    @property
    def tag(self) -> str:
        return "%d%d" % (self.major, self.minor)

    @property
    def dll(self) -> str:
        return "python%s.dll" % self.tag

    @property
    def library(self) -> str:
        return "python%s.zip" % self.tag

    @property
    def path_file(self) -> str:
        return "python%s._pth" % self.tag

    @property
    def magic(self) -> bytes:
        return MAGIC[self.minor].to_bytes(2, "little") + b"\r\n"


# What a candidate interpreter says of itself: its kind, version and bytecode magic number;
# then its whole version, build included, which the library cache keys by.
QUERY = (
    "import sys, importlib.util; print(sys.implementation.name, sys.version_info[0], sys.version_info[1], "
    "int.from_bytes(importlib.util.MAGIC_NUMBER[:2], 'little')); print(repr(sys.version))"
)
_described = {}  # interpreter -> its QUERY output, once asked


def find_python(version: PythonVersion, given: Optional[str], option: str = "--python") -> str:
    """A CPython of `version` whose bytecode is that of the version's releases: `given`,
    else this interpreter, else python3.X on PATH, else pyenv's 3.X.* (newest first) when
    pyenv is on PATH. Bytecode of another version, or of a pre-release, would not load."""
    wanted = ("cpython", version.major, version.minor, MAGIC[version.minor])
    if given:
        said = _describe(given)
        if said == wanted:
            return given
        if said is not None and said[:3] == wanted[:3]:
            raise PackError(
                "%s %s is a CPython %s whose bytecode is not that of its releases (magic number %d, "
                "not %d)" % (option, given, version, said[3], wanted[3])
            )
        raise PackError("%s %s is not a CPython %s" % (option, given, version))
    this = (
        sys.implementation.name,
        sys.version_info[0],
        sys.version_info[1],
        int.from_bytes(importlib.util.MAGIC_NUMBER[:2], "little"),
    )
    if this == wanted:
        return sys.executable
    for candidate in _candidates(version):
        if _describe(candidate) == wanted:
            return candidate
    # Runtimes were once 3.8's alone, and their option was --python38.
    hint = "--python38" if version.minor == 8 else "--python"
    raise PackError(
        "no CPython %s to byte-compile the runtime's library: pass %s PATH" % (version, hint)
    )


def _candidates(version: PythonVersion) -> List[str]:
    name = "python%s" % version
    found = [path for path in [shutil.which(name)] if path]
    # pyenv's shims run only the versions it is told to, so its installations are looked at
    # too; only when pyenv is on PATH, which thus still decides what the tool may run.
    if shutil.which("pyenv"):
        root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
        installed = glob.glob(
            os.path.join(glob.escape(root), "versions", "%s.*" % version, "bin", name)
        )
        found += sorted(installed, key=_natural, reverse=True)
    return found


def _natural(path: str) -> list:
    """Orders 3.13.10 after 3.13.9."""
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", path)]


def _describe(interpreter: str) -> Optional[tuple]:
    if interpreter not in _described:
        import subprocess  # a build that compiles nothing, by this interpreter, needs none

        try:
            _described[interpreter] = subprocess.run(
                [interpreter, "-E", "-s", "-S", "-c", QUERY],
                stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL,
                universal_newlines=True,
                timeout=60,
            ).stdout.splitlines()
        except (OSError, subprocess.SubprocessError):
            return None
    lines = _described[interpreter]
    said = lines[0].split() if len(lines) == 2 else []
    if len(said) != 4 or not all(part.isdigit() for part in said[1:]):
        return None
    return (said[0],) + tuple(int(part) for part in said[1:])


def identity(interpreter: str) -> str:
    """What tells the bytecode an interpreter writes: its kind, version, magic number and build."""
    if interpreter == sys.executable:
        return "%s %d %d %d\n%r" % (
            sys.implementation.name,
            sys.version_info[0],
            sys.version_info[1],
            int.from_bytes(importlib.util.MAGIC_NUMBER[:2], "little"),
            sys.version,
        )
    if _describe(interpreter) is None:
        raise PackError("%s does not say what CPython it is" % interpreter)
    return "\n".join(_described[interpreter])


def compile_env() -> dict:
    """The environment of a compiling interpreter: none of the user's PYTHON* settings, and
    string hashes fixed, since a set literal's stored order follows them."""
    env = {name: value for name, value in os.environ.items() if not name.startswith("PYTHON")}
    env["PYTHONHASHSEED"] = "0"
    return env
