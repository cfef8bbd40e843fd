"""Native files among the inputs: each must load in the runtime it ships with, or the user
learns of it from an ImportError on a Windows machine. A file named with --allow-foreign
is shipped as it is."""
import os
import re
import struct
from typing import Iterable, List, Optional

from .errors import PackError
from .pe.image import TRUNCATED, Program
from .pe.imports import imported_libraries
from .pythons import PythonVersion
from zolvane_stage.names import CACHE

TAG = re.compile(r"\.cp(\d)(\d+)-win_amd64\.pyd\Z")
AMD64 = 0x8664
DLL_NAME = re.compile(r"python(\d)(\d+)\.dll\Z")  # python313.dll; never python3.dll, the stable ABI


def check(folders: Iterable[str], version: PythonVersion, allowed: List[str]) -> None:
    """Refuses the build when any native file of `folders` cannot load in the runtime,
    naming every such file at once, so that one run shows the user all of them."""
    allowed_paths = {os.path.realpath(path) for path in allowed}
    found = []  # (path, its problem)
    for folder in folders:
        for top, subfolders, names in os.walk(folder):
            subfolders[:] = sorted(name for name in subfolders if name != CACHE)
            for name in sorted(names):
                path = os.path.join(top, name)
                if os.path.realpath(path) not in allowed_paths:
                    problem = problem_of(path, version)
                    if problem:
                        found.append((path, problem))
    if len(found) == 1:
        path, problem = found[0]
        raise PackError("%s %s; pass --allow-foreign %s to ship it anyway" % (path, problem, path))
    if found:
        raise PackError(
            "%d native files cannot load in the runtime: %s; pass --allow-foreign FILE for each "
            "to ship it anyway" % (len(found), "; ".join("%s %s" % row for row in found))
        )


def problem_of(path: str, version: PythonVersion) -> Optional[str]:
    """Why the file at `path` cannot load in CPython `version` on 64-bit Windows, or None."""
    name = os.path.basename(path).lower()
    if name.endswith((".so", ".dylib")) or ".so." in name:
        return "is a Linux or macOS library, which Windows cannot load"
    if not name.endswith((".pyd", ".dll")):
        return None
    tag = TAG.search(name)
    if tag and tag.group(1) + tag.group(2) != version.tag:
        return "is built for CPython %s.%s, and the runtime is CPython %s" % (
            tag.group(1),
            tag.group(2),
            version,
        )
    with open(path, "rb") as f:
        data = f.read()
    try:
        program = Program(data)
        machine = program.file_header.Machine
        if machine != AMD64:
            return "is built for another machine than 64-bit x86 (%#x)" % machine
        library = other_python(program, version) if name.endswith(".pyd") else None
    except struct.error:
        return "cannot load on 64-bit Windows: %s" % TRUNCATED
    except PackError as error:
        return "cannot load on 64-bit Windows: %s" % error
    if library:
        return "imports %s, and the runtime is CPython %s (%s)" % (library, version, version.dll)
    return None


def other_python(program: Program, version: PythonVersion) -> Optional[str]:
    """The pythonXY.dll of another CPython than `version` that a program imports, if any."""
    for name in imported_libraries(program):
        if DLL_NAME.match(name) and name != version.dll:
            return name
    return None
