"""The application's `runtime/` folder, for an embedded CPython 3.8 to 3.13: from an
official embeddable package (the zip, or that zip unpacked: copied as it is) or from a
runtime folder laid out with the standard library as sources in `Lib/` (its library is
byte-compiled into `pythonXY.zip`, as the embeddable package holds it).

The runtime's version is told by its `pythonXY.dll`. A runtime without one is told by the
names that carry the version where the package has them, `pythonXY.zip`, `pythonXY._pth`
and `libs/pythonXY.lib`, which must then agree."""
import glob
import importlib.util
import io
import os
import re
import shutil
import struct
import sys
import zipfile
from dataclasses import dataclass
from typing import Callable, List, Optional

from . import cache
from .archive import reference_time, write_zip
from .bytecode import SITE_PROGRAM, sources
from .errors import PackError
from .pe.image import IMPORTS, TRUNCATED, Program
from .stage import CACHE

BYTECODE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bytecode.py")
OLDEST, NEWEST = 8, 13  # the minor versions of CPython 3 the tool makes runtimes of
# The bytecode magic number of each minor version's releases (importlib.util.MAGIC_NUMBER):
# a library that comes compiled is checked against it without running that version.
MAGIC = {8: 3413, 9: 3425, 10: 3439, 11: 3495, 12: 3531, 13: 3571}
# Only building extension modules needs these folders of an installer's copy.
LEFT_OUT = {"include", "libs", CACHE}
STDLIB_FOLDER = (
    "Lib"  # the standard library as a folder (--stdlib folder), as the path file names it
)
STABLE_DLL = "python3.dll"  # the stable ABI's DLL: the one library the launcher loads
CTYPES = "_ctypes.pyd"  # the launcher's bootstrap shows its message boxes through ctypes

DLL_NAME = re.compile(r"python(\d)(\d+)\.dll\Z")  # python313.dll; never python3.dll, the stable ABI
MARKER_NAME = re.compile(r"(?:python(\d)(\d+)\.(?:zip|_pth)|libs/python(\d)(\d+)\.lib)\Z")


@dataclass(frozen=True)
class Version:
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


@dataclass
class Runtime:
    """A --runtime input: where it is, its version, and the lower-cased '/'-separated names
    of its files (of a folder, those at its top and in its libs/)."""

    source: str
    version: Version
    names: List[str]
    is_zip: bool

    @property
    def laid_out(self) -> bool:
        """A folder with its library as sources in Lib/, to byte-compile."""
        return not self.is_zip and os.path.isdir(os.path.join(self.source, "Lib"))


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


def tell_version(source: str, names: List[str]) -> Version:
    dlls = {
        name: Version(int(m.group(1)), int(m.group(2)))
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
            name: Version(*(int(n) for n in m.groups() if n))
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


def other_python(program: Program, version: Version) -> Optional[str]:
    """The pythonXY.dll of another CPython than `version` that a program imports, if any."""
    for name in imported_libraries(program):
        if DLL_NAME.match(name) and name != version.dll:
            return name
    return None


def imported_libraries(program: Program) -> List[str]:
    """The lower-cased names of the DLLs a program imports from."""
    rva, size = program.directories[IMPORTS]
    names = []
    try:
        while size and len(names) < 4096:
            _, _, _, name_at, thunks = struct.unpack("<5I", program.read(rva, 20))
            if not (name_at or thunks):
                break
            name = b""
            while not name.endswith(b"\0") and len(name) < 260:
                name += program.read(name_at + len(name), 1)
            names.append(name.rstrip(b"\0").decode("latin-1").lower())
            rva += 20
    except struct.error:
        raise PackError("damaged program: its import table runs past its bounds") from None
    return names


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
    ctypes = next(
        (place + CTYPES for place in ctypes_places if _holds(found, place + CTYPES)), None
    )
    if ctypes is None:
        raise PackError(
            "runtime %s has no %s: the launcher needs ctypes to show its messages"
            % (found.source, CTYPES)
        )
    data = _read(found, ctypes)
    if data[:2] != b"MZ" or _read(found, found.version.dll)[:2] != b"MZ":
        return  # stand-ins (a test's runtime of empty files): nothing to read their imports from
    try:
        needed = [name for name in imported_libraries(Program(data)) if name.startswith("libffi")]
    except struct.error:
        raise PackError("runtime %s: %s: %s" % (found.source, ctypes, TRUNCATED)) from None
    except PackError as error:
        raise PackError("runtime %s: %s: %s" % (found.source, ctypes, error)) from None
    for name in needed:
        if not any(_holds(found, place + name) for place in ctypes_places):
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
    for line in _read(found, pth).decode("utf-8", "replace").splitlines():
        line = line.strip()
        if not line or line.startswith("#") or line.startswith("import "):
            continue
        place = line.replace("\\", "/").strip("/").lower()
        while place.startswith("./"):
            place = place[2:]
        if place not in ("", ".") and ".." not in place.split("/") and _holds(found, place):
            places.append(place)
    return places


def _holds(found: Runtime, name: str) -> bool:
    """Whether the runtime holds the file or folder `name` (lower-cased, '/'-separated)."""
    if found.is_zip:
        with zipfile.ZipFile(found.source) as archive:
            names = {
                entry.filename.replace("\\", "/").lower().rstrip("/")
                for entry in archive.infolist()
            }
        return name in names or any(entry.startswith(name + "/") for entry in names)
    return _actual(found.source, name) is not None


def _actual(top: str, name: str) -> Optional[str]:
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


def _read(found: Runtime, name: str) -> bytes:
    """The bytes of the runtime's file `name` (lower-cased, '/'-separated); b"" when it has none."""
    if found.is_zip:
        with zipfile.ZipFile(found.source) as archive:
            entry = next(
                (e for e in archive.infolist() if e.filename.replace("\\", "/").lower() == name),
                None,
            )
            return archive.read(entry) if entry else b""
    path = _actual(found.source, name)
    if path is None or not os.path.isfile(path):
        return b""
    with open(path, "rb") as f:
        return f.read()


def check_library(found: Runtime, place: str) -> None:
    """The runtime's library zip `place` holds bytecode of its version alone."""
    version = found.version
    try:
        with zipfile.ZipFile(io.BytesIO(_read(found, place))) as archive:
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
    found: Runtime, dest: str, compiler: str, stdlib: str = "zip", tkinter: bool = False
) -> None:
    """Makes `dest` (which must not exist) the runtime folder of an application, its
    standard library as pythonXY.zip or, with `stdlib` "folder", as the folder Lib/. Of
    tkinter's files only the package goes in, and only with `tkinter` (tcltk.ship adds the
    rest)."""
    if found.is_zip:
        _from_zip(found.source, dest)
    elif found.laid_out:
        _from_laid_out(found, dest, compiler, tkinter)
    else:
        shutil.copytree(found.source, dest, ignore=_left_out(found.source))
    if stdlib == "folder":
        _unpack_library(found, dest)


def _unpack_library(found: Runtime, dest: str) -> None:
    """Puts the library zip's entries into the folder Lib/ beside it, and names that folder in
    the path file in place of the zip. CPython 3.8's zip importer has no exec_module, so
    code that runs a library module's loader itself works only with a folder."""
    version = found.version
    library = _actual(dest, version.library)
    target = os.path.join(dest, STDLIB_FOLDER)
    if _actual(dest, STDLIB_FOLDER.lower()) is not None:
        raise PackError(
            "--stdlib folder: runtime %s already holds a %s folder" % (found.source, STDLIB_FOLDER)
        )
    _extract(library, target, "runtime %s: %s" % (found.source, version.library))
    os.remove(library)
    pth = _actual(dest, version.path_file)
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


SITE_MODE = "CHECKED_HASH"  # the invalidation mode SITE_PROGRAM compiles with


class SiteCompile:
    """Byte-compiles every .py under `folder` (the application's site-packages) into its
    __pycache__, with the runtime's version. The bytecode the cache holds is written at once,
    and the sources it does not hold are compiled in a process of its own, started as this is made: the build lays
    out the runtime while it runs, then asks for its `result`, which keeps what it made.
    With nothing to compile no process starts. Leaving the context ends the process when the
    result was never asked for (a step between failed)."""

    def __init__(self, interpreter: str, folder: str, version: Version):
        self.interpreter = interpreter
        self.folder = folder
        self.process = None  # type: Optional[subprocess.Popen]
        tag = "cpython-%s" % version.tag
        identity = _identity(interpreter) if cache.enabled and cache.folder() else None
        self.missed = []  # (relative source, its bytecode's path, its cache key or None)
        for relative in site_sources(folder):
            path = os.path.join(folder, *relative.split("/"))
            target = os.path.join(
                os.path.dirname(path), CACHE, "%s.%s.pyc" % (os.path.basename(path)[:-3], tag)
            )
            key = None
            if identity is not None:
                with open(path, "rb") as f:
                    source = f.read()
                # Everything that decides the bytecode's bytes: the compiler, the name recorded
                # in it, the source and the invalidation mode (PYTHONHASHSEED is always 0).
                key = cache.key("zolvane-pack site pyc 1", identity, relative, source, SITE_MODE)
                compiled = cache.load(key, cache.SITE_PYC)
                if compiled is not None:
                    os.makedirs(os.path.dirname(target), exist_ok=True)
                    with open(target, "wb") as f:
                        f.write(compiled)
                    continue
            self.missed.append((relative, target, key))
        if self.missed:
            import subprocess

            self.process = subprocess.Popen(
                [interpreter, "-s", "-S", "-c", SITE_PROGRAM, folder, str(version)],
                env=_compile_env(),
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
            )
            # The process reads all its names before it writes a line, so this cannot block
            # for long; one that ends at once (not the version it must be) says why in result().
            try:
                with self.process.stdin:
                    self.process.stdin.write(
                        "".join(relative + "\0" for relative, _, _ in self.missed).encode(
                            "utf-8", "surrogateescape"
                        )
                    )
            except BrokenPipeError:
                pass
            self.process.stdin = None  # closed: communicate() has nothing to give it

    def result(self) -> List[str]:
        """One line for each source that did not compile (shipped without bytecode: its
        import fails as it would have)."""
        if self.process is None:
            return []
        out, err = self.process.communicate()
        out, err = out.decode("utf-8", "replace"), err.decode("utf-8", "replace")
        if self.process.returncode != 0:
            lines = err.strip().splitlines() or ["status %d" % self.process.returncode]
            raise PackError(
                "byte-compiling site-packages with %s: %s" % (self.interpreter, lines[-1])
            )
        for _, target, key in self.missed:
            if key is not None and os.path.isfile(target):  # a source that did not compile has none
                with open(target, "rb") as f:
                    cache.keep(key, cache.SITE_PYC, f.read())
        return out.splitlines()

    def __enter__(self) -> "SiteCompile":
        return self

    def __exit__(self, *exc_info) -> None:
        if self.process is not None and self.process.returncode is None:
            self.process.kill()
            self.process.communicate()


def site_sources(folder: str) -> List[str]:
    """The relative '/'-separated names of the .py files under `folder`, as SITE_PROGRAM
    takes them: sorted, folder by folder, __pycache__ left out."""
    found = []
    for top, folders, names in os.walk(folder):
        folders[:] = sorted(name for name in folders if name != CACHE)
        relative = os.path.relpath(top, folder)
        prefix = "" if relative == "." else relative.replace(os.sep, "/") + "/"
        found.extend(prefix + name for name in sorted(names) if name.endswith(".py"))
    return found


def _compile_env() -> dict:
    """The environment of a compiling interpreter: none of the user's PYTHON* settings, and
    string hashes fixed, since a set literal's stored order follows them."""
    env = {name: value for name, value in os.environ.items() if not name.startswith("PYTHON")}
    env["PYTHONHASHSEED"] = "0"
    return env


def _left_out(top: str):
    from . import tcltk  # which imports this module

    def ignore(folder: str, names: List[str]) -> set:
        if os.path.samefile(folder, top):
            return {name for name in names if name.lower() in LEFT_OUT or tcltk.is_piece(name)}
        return {name for name in names if name == CACHE}

    return ignore


def _from_zip(source: str, dest: str) -> None:
    from . import tcltk  # which imports this module

    def keep(parts: List[str]) -> bool:
        return not (
            len(parts) > 1
            and parts[0].lower() in LEFT_OUT
            or CACHE in parts
            or tcltk.is_piece(parts[0])
        )

    _extract(source, dest, "runtime %s" % source, keep)


def _from_laid_out(found: Runtime, dest: str, interpreter: str, tkinter: bool = False) -> None:
    from . import tcltk  # which imports this module

    version = found.version
    os.makedirs(dest)
    for name in sorted(os.listdir(found.source)):
        path = os.path.join(found.source, name)
        # The library is replaced by its zip, and the path file by one that names the zip.
        if (
            os.path.isfile(path)
            and name.lower() not in (version.path_file, version.library)
            and not tcltk.is_piece(name)
        ):
            shutil.copyfile(path, os.path.join(dest, name))
    lib = os.path.join(found.source, "Lib")
    library = os.path.join(dest, version.library)
    # The library is the costly part of a build, and the same inputs give the same zip:
    # a cached one is taken when everything that decides its bytes is as it was.
    key = (
        cache.library_key(
            lib, sources(lib, tkinter), _identity(interpreter), str(version), reference_time()
        )
        if cache.enabled and cache.folder()
        else None
    )
    if not (key and cache.fetch(key, library)):
        import subprocess
        import tempfile

        with tempfile.TemporaryDirectory() as compiled:
            done = subprocess.run(
                [interpreter, "-s", "-S", BYTECODE, lib, compiled, str(version)]
                + (["tkinter"] if tkinter else []),
                env=_compile_env(),
                stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE,
                universal_newlines=True,
            )
            if done.returncode != 0:
                lines = done.stderr.strip().splitlines() or ["status %d" % done.returncode]
                raise PackError("runtime %s: %s" % (found.source, lines[-1]))
            write_zip(compiled, library, folders=False)
        if key:
            cache.store(key, library)
    write_path_file(os.path.join(dest, version.path_file), [version.library])


def write_path_file(path: str, places: List[str]) -> None:
    """A pythonXY._pth as the embeddable package holds it: `places` (the standard library),
    then "." (the runtime folder, for its DLLs and .pyd files), in CR LF lines."""
    with open(path, "w", newline="\r\n") as pth:
        pth.write("".join(place + "\n" for place in places + ["."]))


# What a candidate interpreter says of itself: its kind, version and bytecode magic number;
# then its whole version, build included, which the library cache keys by.
QUERY = (
    "import sys, importlib.util; print(sys.implementation.name, sys.version_info[0], sys.version_info[1], "
    "int.from_bytes(importlib.util.MAGIC_NUMBER[:2], 'little')); print(repr(sys.version))"
)
_described = {}  # interpreter -> its QUERY output, once asked


def find_python(version: Version, given: Optional[str], option: str = "--python") -> str:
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


def _candidates(version: Version) -> List[str]:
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


def _identity(interpreter: str) -> str:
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
