"""The application's `runtime/` folder, for an embedded CPython 3.8 to 3.13: from an
official embeddable package (the zip, or that zip unpacked: copied as it is) or from a
runtime folder laid out with the standard library as sources in `Lib/` (its library is
byte-compiled into `pythonXY.zip`, as the embeddable package holds it).

The runtime's version is told by its `pythonXY.dll`. A runtime without one is told by the
names that carry the version where the package has them, `pythonXY.zip`, `pythonXY._pth`
and `libs/pythonXY.lib`, which must then agree."""
import io
import os
import re
import shutil
import struct
import zipfile
from dataclasses import dataclass
from typing import Callable, List, Optional

from zolvane_stage.names import CACHE

from . import cache
from .archive import reference_time, write_zip
from .bytecode import sources
from .errors import PackError
from .pe.image import TRUNCATED, Program
from .natives import DLL_NAME, other_python
from .pe.imports import imported_libraries
from .pythons import MAGIC, NEWEST, OLDEST, PythonVersion, compile_env, find_python, identity

BYTECODE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bytecode.py")
# Only building extension modules needs these folders of an installer's copy.
LEFT_OUT = {"include", "libs", CACHE}
STDLIB_FOLDER = (
    "Lib"  # the standard library as a folder (--stdlib folder), as the path file names it
)
STABLE_DLL = "python3.dll"  # the stable ABI's DLL: the one library the launcher loads
CTYPES = "_ctypes.pyd"  # the launcher's bootstrap shows its message boxes through ctypes

MARKER_NAME = re.compile(r"(?:python(\d)(\d+)\.(?:zip|_pth)|libs/python(\d)(\d+)\.lib)\Z")


# tkinter's pieces at the top of a runtime, which it ships only with --tkinter (tcltk.py).
EXTENSION = "_tkinter.pyd"
SCRIPTS = "tcl"  # the script library's folder in the runtime folder
DLL = re.compile(r"(tcl|tk)(\d)(\d+)t?\.dll\Z")  # tcl86t.dll; its scripts are tcl/tcl8.6


@dataclass
class Runtime:
    """A --runtime input: where it is, its version, and the lower-cased '/'-separated names
    of its files (of a folder, those at its top and in its libs/)."""

    source: str
    version: PythonVersion
    names: List[str]
    is_zip: bool

    @property
    def laid_out(self) -> bool:
        """A folder with its library as sources in Lib/, to byte-compile."""
        return not self.is_zip and os.path.isdir(os.path.join(self.source, "Lib"))


def is_piece(name: str) -> bool:
    """Whether a name at the top of a runtime is one of tkinter's, left out unless asked for."""
    name = name.lower()
    return name in (EXTENSION, SCRIPTS) or DLL.match(name) is not None


def inspect(source: str) -> Runtime:
    """The runtime `source` is, with its version told; raises PackError when it is none
    the tool can use."""
    if os.path.isfile(source):
        if not zipfile.is_zipfile(source):
            raise PackError("runtime %s is neither a folder nor a zip file" % source)
        with zipfile.ZipFile(source) as archive:
            names = [
                entry.filename.replace("\\", "/").lower()
                for entry in archive.infolist()
                if not entry.is_dir()
            ]
        is_zip = True
    elif os.path.isdir(source):
        names = [
            name.lower()
            for name in os.listdir(source)
            if os.path.isfile(os.path.join(source, name))
        ]
        libs = os.path.join(source, "libs")
        if os.path.isdir(libs):
            names += ["libs/" + name.lower() for name in os.listdir(libs)]
        is_zip = False
    else:
        raise PackError("runtime %s does not exist" % source)
    version = tell_version(source, names)
    if STABLE_DLL not in names:
        raise PackError("runtime %s has no %s" % (source, STABLE_DLL))
    return Runtime(source, version, names, is_zip)


def tell_version(source: str, names: List[str]) -> PythonVersion:
    dlls = {
        name: PythonVersion(int(m.group(1)), int(m.group(2)))
        for name, m in ((name, DLL_NAME.match(name)) for name in names)
        if m
    }
    if len(set(dlls.values())) > 1:
        raise PackError(
            "runtime %s holds %s: one runtime holds one CPython"
            % (source, " and ".join(sorted(dlls)))
        )
    if dlls:
        (version,) = set(dlls.values())
    else:
        markers = {
            name: PythonVersion(*(int(n) for n in m.groups() if n))
            for name, m in ((name, MARKER_NAME.match(name)) for name in names)
            if m
        }
        if not markers:
            raise PackError(
                "runtime %s has no python3%d.dll to python3%d.dll, nor a pythonXY.zip, pythonXY._pth or "
                "libs/pythonXY.lib: its CPython version cannot be told" % (source, OLDEST, NEWEST)
            )
        if len(set(markers.values())) > 1:
            raise PackError(
                "runtime %s has no pythonXY.dll, and %s name different CPython versions"
                % (source, ", ".join(sorted(markers)))
            )
        (version,) = set(markers.values())
    if not (version.major == 3 and OLDEST <= version.minor <= NEWEST):
        raise PackError(
            "runtime %s is CPython %s: the tool makes runtimes of CPython 3.%d to 3.%d"
            % (source, version, OLDEST, NEWEST)
        )
    return version


def check_module(module: str, found: Runtime) -> None:
    """An update module built against one CPython's DLL (pythonXY.dll) loads only in that
    runtime; one of the stable ABI (python3.dll) loads in all. A file that is no Windows
    program at all is taken as a stand-in and not checked."""
    with open(module, "rb") as f:
        data = f.read()
    if data[:2] != b"MZ":
        return
    try:
        name = other_python(Program(data), found.version)
    except struct.error:
        raise PackError("--module %s: %s" % (module, TRUNCATED)) from None
    except PackError as error:
        raise PackError("--module %s: %s" % (module, error)) from None
    if name:
        raise PackError(
            "--module %s imports %s, and runtime %s has no %s: it is CPython %s"
            % (module, name, found.source, name, found.version)
        )


def find_compiler(found: Runtime, given: Optional[str], option: str = "--python") -> str:
    """The interpreter that byte-compiles the application's site-packages and a laid-out
    runtime's library: a CPython of the runtime's version."""
    return find_python(found.version, given, option)


def check_startable(found: Runtime, stdlib: str = "zip") -> None:
    """Refuses a runtime the interpreter cannot start in: one without a standard library,
    one whose library zip holds another version's bytecode, and one without _ctypes.pyd,
    which the launcher's bootstrap needs for its message boxes."""
    places = library_places(found)
    if not places:
        pth = found.version.path_file
        named = ", and its %s names nothing it holds" % pth if pth in found.names else ""
        raise PackError(
            "runtime %s has neither Lib/ nor %s%s: it holds no standard library"
            % (found.source, found.version.library, named)
        )
    for place in places:
        if place.endswith(".zip"):
            check_library(found, place)
    if stdlib == "folder" and not found.laid_out and found.version.library not in places:
        raise PackError(
            "--stdlib folder: runtime %s keeps its library elsewhere than in %s, which the tool unpacks"
            % (found.source, found.version.library)
        )
    ctypes_places = [""] + [place + "/" for place in places if not place.endswith(".zip")]
    ctypes = next((place + CTYPES for place in ctypes_places if holds(found, place + CTYPES)), None)
    if ctypes is None:
        raise PackError(
            "runtime %s has no %s: the launcher needs ctypes to show its messages"
            % (found.source, CTYPES)
        )
    data = read_file(found, ctypes)
    if data[:2] != b"MZ" or read_file(found, found.version.dll)[:2] != b"MZ":
        return  # stand-ins (a test's runtime of empty files): nothing to read their imports from
    try:
        needed = [name for name in imported_libraries(Program(data)) if name.startswith("libffi")]
    except struct.error:
        raise PackError("runtime %s: %s: %s" % (found.source, ctypes, TRUNCATED)) from None
    except PackError as error:
        raise PackError("runtime %s: %s: %s" % (found.source, ctypes, error)) from None
    for name in needed:
        if not any(holds(found, place + name) for place in ctypes_places):
            raise PackError(
                "runtime %s has no %s, which its _ctypes.pyd loads: the launcher needs ctypes to show "
                "its messages" % (found.source, name)
            )


def library_places(found: Runtime) -> List[str]:
    """Where the runtime's standard library is, as lower-cased '/'-separated names in the
    runtime: Lib/ of a laid-out runtime (whose path file the build writes); else the zip
    files and folders its pythonXY._pth names and it holds ("." aside: the runtime folder
    itself holds the DLLs); else, with no path file, pythonXY.zip, where the interpreter
    then looks."""
    if found.laid_out:
        return ["lib"]
    pth = found.version.path_file
    if pth not in found.names:
        return [found.version.library] if found.version.library in found.names else []
    places = []
    for line in read_file(found, pth).decode("utf-8", "replace").splitlines():
        line = line.strip()
        if not line or line.startswith("#") or line.startswith("import "):
            continue
        place = line.replace("\\", "/").strip("/").lower()
        while place.startswith("./"):
            place = place[2:]
        if place not in ("", ".") and ".." not in place.split("/") and holds(found, place):
            places.append(place)
    return places


def holds(found: Runtime, name: str) -> bool:
    """Whether the runtime holds the file or folder `name` (lower-cased, '/'-separated)."""
    if found.is_zip:
        with zipfile.ZipFile(found.source) as archive:
            names = {
                entry.filename.replace("\\", "/").lower().rstrip("/")
                for entry in archive.infolist()
            }
        return name in names or any(entry.startswith(name + "/") for entry in names)
    return actual(found.source, name) is not None


def actual(top: str, name: str) -> Optional[str]:
    """The path of `name` under the folder `top`, its parts matched without regard to case
    as Windows does, or None."""
    path = top
    for part in name.split("/"):
        try:
            match = next((n for n in sorted(os.listdir(path)) if n.lower() == part), None)
        except OSError:
            return None
        if match is None:
            return None
        path = os.path.join(path, match)
    return path


def read_file(found: Runtime, name: str) -> bytes:
    """The bytes of the runtime's file `name` (lower-cased, '/'-separated); b"" when it has none."""
    if found.is_zip:
        with zipfile.ZipFile(found.source) as archive:
            entry = next(
                (e for e in archive.infolist() if e.filename.replace("\\", "/").lower() == name),
                None,
            )
            return archive.read(entry) if entry else b""
    path = actual(found.source, name)
    if path is None or not os.path.isfile(path):
        return b""
    with open(path, "rb") as f:
        return f.read()


def check_library(found: Runtime, place: str) -> None:
    """The runtime's library zip `place` holds bytecode of its version alone."""
    version = found.version
    try:
        with zipfile.ZipFile(io.BytesIO(read_file(found, place))) as archive:
            for entry in archive.infolist():
                if entry.filename.endswith(".pyc"):
                    with archive.open(entry) as data:
                        magic = data.read(4)
                    if magic != version.magic:
                        number = int.from_bytes(magic[:2], "little")
                        of = [
                            "CPython 3.%d" % minor
                            for minor, known in MAGIC.items()
                            if known == number
                        ]
                        raise PackError(
                            "runtime %s: %s holds bytecode of %s (%s has magic number %d, CPython %s's "
                            "is %d)"
                            % (
                                found.source,
                                place,
                                (of or ["another CPython"])[0],
                                entry.filename,
                                number,
                                version,
                                MAGIC[version.minor],
                            )
                        )
    except (zipfile.BadZipFile, OSError, EOFError) as error:
        raise PackError(
            "runtime %s: %s is not a readable zip file: %s" % (found.source, place, error)
        )


def lay_out(
    found: Runtime,
    dest: str,
    compiler: str,
    store: cache.Cache,
    stdlib: str = "zip",
    tkinter: bool = False,
) -> None:
    """Makes `dest` (which must not exist) the runtime folder of an application, its
    standard library as pythonXY.zip or, with `stdlib` "folder", as the folder Lib/; a
    compiled library is kept in and taken from `store`. Of tkinter's files only the package
    goes in, and only with `tkinter` (tcltk.ship adds the rest)."""
    if found.is_zip:
        _from_zip(found.source, dest)
    elif found.laid_out:
        _from_laid_out(found, dest, compiler, store, tkinter)
    else:
        shutil.copytree(found.source, dest, ignore=_left_out(found.source))
    if stdlib == "folder":
        _unpack_library(found, dest)


def _unpack_library(found: Runtime, dest: str) -> None:
    """Puts the library zip's entries into the folder Lib/ beside it, and names that folder in
    the path file in place of the zip, for code that reads library modules as files."""
    version = found.version
    library = actual(dest, version.library)
    target = os.path.join(dest, STDLIB_FOLDER)
    if actual(dest, STDLIB_FOLDER.lower()) is not None:
        raise PackError(
            "--stdlib folder: runtime %s already holds a %s folder" % (found.source, STDLIB_FOLDER)
        )
    _extract(library, target, "runtime %s: %s" % (found.source, version.library))
    os.remove(library)
    pth = actual(dest, version.path_file)
    with open(pth, "rb") as f:
        lines = f.read().decode("utf-8").splitlines(keepends=True)
    replaced = [
        STDLIB_FOLDER + line[len(line.rstrip("\r\n")) :]
        if line.strip().lower() == version.library
        else line
        for line in lines
    ]
    with open(pth, "wb") as f:
        f.write("".join(replaced).encode("utf-8"))


def _extract(
    zip_path: str, dest: str, what: str, keep: Callable[[List[str]], bool] = lambda parts: True
) -> None:
    """Unpacks the files of a zip that `keep` takes (by the parts of their names) into
    `dest`, refusing any entry that would land outside it."""
    with zipfile.ZipFile(zip_path) as archive:
        os.makedirs(dest)
        for entry in archive.infolist():
            if entry.is_dir():
                continue
            parts = entry.filename.replace("\\", "/").split("/")
            if entry.filename.startswith(("/", "\\")) or ".." in parts or ":" in entry.filename:
                raise PackError("%s has an entry outside its folder: %s" % (what, entry.filename))
            if not keep(parts):
                continue
            target = os.path.join(dest, *parts)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with archive.open(entry) as data, open(target, "wb") as out:
                shutil.copyfileobj(data, out)


def _left_out(top: str):
    def ignore(folder: str, names: List[str]) -> set:
        if os.path.samefile(folder, top):
            return {name for name in names if name.lower() in LEFT_OUT or is_piece(name)}
        return {name for name in names if name == CACHE}

    return ignore


def _from_zip(source: str, dest: str) -> None:
    def keep(parts: List[str]) -> bool:
        return not (
            len(parts) > 1 and parts[0].lower() in LEFT_OUT or CACHE in parts or is_piece(parts[0])
        )

    _extract(source, dest, "runtime %s" % source, keep)


def _from_laid_out(
    found: Runtime, dest: str, interpreter: str, store: cache.Cache, tkinter: bool = False
) -> None:
    version = found.version
    os.makedirs(dest)
    for name in sorted(os.listdir(found.source)):
        path = os.path.join(found.source, name)
        # The library is replaced by its zip, and the path file by one that names the zip.
        if (
            os.path.isfile(path)
            and name.lower() not in (version.path_file, version.library)
            and not is_piece(name)
        ):
            shutil.copyfile(path, os.path.join(dest, name))
    lib = os.path.join(found.source, "Lib")
    library = os.path.join(dest, version.library)
    # The library is the costly part of a build, and the same inputs give the same zip:
    # a cached one is taken when everything that decides its bytes is as it was.
    key = (
        cache.library_key(
            lib, sources(lib, tkinter), identity(interpreter), str(version), reference_time()
        )
        if store
        else None
    )
    if not (key and store.fetch(key, library)):
        import subprocess
        import tempfile

        with tempfile.TemporaryDirectory() as compiled:
            done = subprocess.run(
                [interpreter, "-s", "-S", BYTECODE, lib, compiled, str(version)]
                + (["tkinter"] if tkinter else []),
                env=compile_env(),
                stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE,
                universal_newlines=True,
            )
            if done.returncode != 0:
                lines = done.stderr.strip().splitlines() or ["status %d" % done.returncode]
                raise PackError("runtime %s: %s" % (found.source, lines[-1]))
            write_zip(compiled, library, store, folders=False)
        if key:
            store.store(key, library)
    write_path_file(os.path.join(dest, version.path_file), [version.library])


def write_path_file(path: str, places: List[str]) -> None:
    """A pythonXY._pth as the embeddable package holds it: `places` (the standard library),
    then "." (the runtime folder, for its DLLs and .pyd files), in CR LF lines."""
    with open(path, "w", newline="\r\n") as pth:
        pth.write("".join(place + "\n" for place in places + ["."]))
