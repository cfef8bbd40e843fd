"""The application's `runtime/` folder, from an official embeddable package (the zip, or
that zip unpacked: copied as it is) or from a runtime folder laid out with the standard
library as sources in `Lib/` (its library is byte-compiled into `python38.zip`, as the
embeddable package holds it)."""
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile
from typing import Optional

from .archive import write_zip
from .errors import PackError

REQUIRED = ("python38.dll", "python3.dll")  # the interpreter, and the library the launcher loads
BYTECODE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bytecode.py")


def lay_out(source: str, dest: str, python38: Optional[str] = None) -> None:
    """Makes `dest` (which must not exist) the runtime folder of an application."""
    if os.path.isfile(source):
        _from_zip(source, dest)
    elif os.path.isdir(source):
        _check(source, os.listdir(source))
        if os.path.isdir(os.path.join(source, "Lib")):
            _from_laid_out(source, dest, python38)
        else:
            shutil.copytree(source, dest, ignore=shutil.ignore_patterns("__pycache__"))
    else:
        raise PackError("runtime %s does not exist" % source)


def _check(source: str, names) -> None:
    present = {name.lower() for name in names}
    for name in REQUIRED:
        if name not in present:
            raise PackError("runtime %s has no %s" % (source, name))


def _from_zip(source: str, dest: str) -> None:
    if not zipfile.is_zipfile(source):
        raise PackError("runtime %s is neither a folder nor a zip file" % source)
    with zipfile.ZipFile(source) as archive:
        entries = [entry for entry in archive.infolist() if not entry.is_dir()]
        _check(source, [entry.filename for entry in entries])
        os.makedirs(dest)
        for entry in entries:
            parts = entry.filename.replace("\\", "/").split("/")
            if entry.filename.startswith(("/", "\\")) or ".." in parts or ":" in entry.filename:
                raise PackError("runtime %s has an entry outside its folder: %s" % (source, entry.filename))
            target = os.path.join(dest, *parts)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with archive.open(entry) as data, open(target, "wb") as out:
                shutil.copyfileobj(data, out)


def _from_laid_out(source: str, dest: str, python38: Optional[str]) -> None:
    interpreter = find_python38(python38)
    os.makedirs(dest)
    for name in sorted(os.listdir(source)):
        path = os.path.join(source, name)
        # The library is replaced by its zip, and the path file by one that names the zip.
        if os.path.isfile(path) and name.lower() not in ("python38._pth", "python38.zip"):
            shutil.copyfile(path, os.path.join(dest, name))
    with tempfile.TemporaryDirectory() as compiled:
        env = {key: value for key, value in os.environ.items() if not key.startswith("PYTHON")}
        env["PYTHONHASHSEED"] = "0"
        done = subprocess.run([interpreter, "-s", "-S", BYTECODE, os.path.join(source, "Lib"), compiled],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, universal_newlines=True)
        if done.returncode != 0:
            lines = done.stderr.strip().splitlines() or ["status %d" % done.returncode]
            raise PackError("runtime %s: %s" % (source, lines[-1]))
        write_zip(compiled, os.path.join(dest, "python38.zip"), folders=False)
    with open(os.path.join(dest, "python38._pth"), "w", newline="\r\n") as pth:
        pth.write("python38.zip\n.\n")


def find_python38(given: Optional[str]) -> str:
    """The CPython 3.8 that compiles the library: `given`, else this interpreter when it is
    3.8, else `python3.8` on PATH. Bytecode of another version would not load."""
    if given:
        candidates = [given]
    elif sys.version_info[:2] == (3, 8):
        return sys.executable
    else:
        candidates = [name for name in [shutil.which("python3.8")] if name]
    for candidate in candidates:
        try:
            version = subprocess.run([candidate, "-c", "import sys; print(sys.version_info[:2])"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     universal_newlines=True, timeout=60).stdout.strip()
        except OSError:
            version = ""
        if version == "(3, 8)":
            return candidate
    if given:
        raise PackError("--python38 %s is not a CPython 3.8" % given)
    raise PackError("no CPython 3.8 to byte-compile the runtime's library: pass --python38 PATH")
