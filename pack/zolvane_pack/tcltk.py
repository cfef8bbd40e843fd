"""tkinter in the application's runtime folder. With --tkinter it ships whole: the tkinter
package of the runtime's standard library (compiled with the rest of it), _tkinter.pyd, the
Tcl and Tk DLLs that _tkinter.pyd imports, flat beside it, and their script library as
tcl/ in the runtime folder, taken from the runtime or, with --tkinter-from DIR, from a
CPython for Windows installation (DIR/DLLs and DIR/tcl). tcl/ is where _tkinter looks by
itself (the runtime folder is the interpreter's prefix): the application sets nothing.
Without --tkinter none of it ships, and sources that import tkinter stop the build unless
--no-tkinter says that the application does without it."""
import ast
import io
import os
import shutil
import struct
import zipfile
from dataclasses import dataclass
from typing import TYPE_CHECKING, List, Optional

from zolvane_stage.names import CACHE

from . import natives, runtime
from .runtime import DLL, EXTENSION, SCRIPTS
from .errors import PackError
from .pe.image import Program
from .pe.imports import imported_libraries

if TYPE_CHECKING:
    from .options import Options

# What the official _tkinter.pyd of CPython 3.8 to 3.13 imports, for one that cannot be read.
OFFICIAL_DLLS = ["tcl86t.dll", "tk86t.dll"]
PACKAGE = "tkinter"
MODULES = ("tkinter", "_tkinter")  # an import of either needs Tcl/Tk


@dataclass
class Pieces:
    """Where a build takes tkinter's files from: `folder` (DIR/DLLs of --tkinter-from, or
    None: the runtime) for _tkinter.pyd and the DLLs named in `files`, `scripts` (DIR/tcl,
    or the runtime's tcl/) for the script library."""

    found: runtime.Runtime
    folder: Optional[str]
    files: List[str]
    scripts: str


def check(options: "Options", found: runtime.Runtime) -> Optional[Pieces]:
    """The pieces a --tkinter build ships, each checked to be there (all that are missing
    named in one line); None without --tkinter, where sources importing tkinter are refused
    unless --no-tkinter is given."""
    if not options.tkinter:
        importer = None if options.no_tkinter else first_import(options)
        if importer:
            raise PackError(
                "%s imports tkinter, which the build leaves out: pass --tkinter to ship it with "
                "Tcl/Tk, or --no-tkinter to ship the application without it (an import it guards)"
                % importer
            )
        return None
    given = options.tkinter_from
    if given is not None:
        if not os.path.isdir(given):
            raise PackError("--tkinter-from %s is not a folder" % given)
        folder, scripts = os.path.join(given, "DLLs"), os.path.join(given, SCRIPTS)
        where, prefix = "--tkinter-from %s" % given, "DLLs/"
    else:
        folder, scripts = None, _runtime_path(found, SCRIPTS)
        where, prefix = "runtime %s" % found.source, ""
    extension = _read(found, folder, EXTENSION)
    files = [EXTENSION] + _imported_dlls(extension)
    missing = [prefix + name for name in files if _read(found, folder, name) is None]
    for name in files[1:]:
        kind, major, minor = DLL.match(name).groups()
        library = "%s/%s%s.%s" % (SCRIPTS, kind, major, minor)
        if scripts is None or not os.path.isdir(os.path.join(scripts, library.split("/")[1])):
            missing.append(library)
    if not has_package(found):
        missing.append("the %s package (the runtime's standard library has none)" % PACKAGE)
    if missing:
        hint = (
            ""
            if given is not None
            else ": pass --tkinter-from DIR, a CPython for Windows installation that has them"
        )
        raise PackError("--tkinter: %s lacks %s%s" % (where, ", ".join(missing), hint))
    if folder is not None:
        problem = natives.problem_of(os.path.join(folder, EXTENSION), found.version)
        if problem:
            raise PackError("--tkinter-from: %s %s" % (os.path.join(folder, EXTENSION), problem))
    return Pieces(found, folder, files, scripts)


def ship(pieces: Pieces, dest: str) -> None:
    """Puts the pieces into the runtime folder `dest`, which lay_out made without them."""
    for name in pieces.files:
        with open(os.path.join(dest, name), "wb") as f:
            f.write(_read(pieces.found, pieces.folder, name))
    shutil.copytree(
        pieces.scripts,
        os.path.join(dest, SCRIPTS),
        ignore=shutil.ignore_patterns(CACHE),
        copy_function=shutil.copyfile,
    )


def has_package(found: runtime.Runtime) -> bool:
    """Whether the runtime's standard library holds the tkinter package."""
    if found.laid_out:
        return os.path.isfile(os.path.join(found.source, "Lib", PACKAGE, "__init__.py"))
    for place in runtime.library_places(found):
        if place.endswith(".zip"):
            try:
                with zipfile.ZipFile(io.BytesIO(runtime.read_file(found, place))) as library:
                    names = set(library.namelist())
            except zipfile.BadZipFile:
                continue
            if {PACKAGE + "/__init__.pyc", PACKAGE + "/__init__.py"} & names:
                return True
        elif runtime.holds(found, place + "/" + PACKAGE):
            return True
    return False


def first_import(options: "Options") -> Optional[str]:
    """Where the application's own code (--script and the --source folders) first imports
    tkinter, as FILE:LINE, or None. Installed packages (--packages) are not read: many import
    it only where asked to."""
    paths = [options.script] if options.script else []
    for folder in options.sources:
        for top, folders, names in os.walk(folder):
            folders[:] = sorted(name for name in folders if name != CACHE)
            paths += [os.path.join(top, name) for name in sorted(names) if name.endswith(".py")]
    for path in paths:
        try:
            with open(path, "rb") as f:
                tree = ast.parse(f.read(), path)
        except (SyntaxError, ValueError):
            continue  # the build reports it as it compiles
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                modules = [alias.name for alias in node.names]
            elif isinstance(node, ast.ImportFrom) and node.level == 0:
                modules = [node.module or ""]
            else:
                continue
            if any(module.split(".")[0] in MODULES for module in modules):
                return "%s:%d" % (path, node.lineno)
    return None


def _imported_dlls(extension: Optional[bytes]) -> List[str]:
    """The Tcl and Tk DLLs that _tkinter.pyd imports, Tcl's first."""
    try:
        names = [n for n in imported_libraries(Program(extension)) if DLL.match(n)]
    except (TypeError, PackError, struct.error):
        names = []  # none, or a stand-in: the official names
    return sorted(names or OFFICIAL_DLLS, key=lambda name: not name.startswith("tcl"))


def _runtime_path(found: runtime.Runtime, name: str) -> Optional[str]:
    return None if found.is_zip else runtime.actual(found.source, name)


def _read(found: runtime.Runtime, folder: Optional[str], name: str) -> Optional[bytes]:
    """The bytes of the file `name` of `folder`, or of the runtime's top when `folder` is
    None; None when it has none."""
    if folder is None:
        return runtime.read_file(found, name) if name in found.names else None
    path = runtime.actual(folder, name)
    if path is None or not os.path.isfile(path):
        return None
    with open(path, "rb") as f:
        return f.read()
