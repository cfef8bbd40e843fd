"""What the tests of zolvane-pack share: running the tool, a small application in two
versions, and the project's Windows build outputs (from the environment CTest gives)."""
import json
import os
import struct
import subprocess
import sys
import zlib

PACK = os.environ.get("ZOLVANE_PACK_SOURCE") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
LAUNCHER = os.environ.get("ZOLVANE_WINDOWS_LAUNCHER", "")
MODULE = os.environ.get("ZOLVANE_WINDOWS_MODULE", "")
RUNTIME = os.environ.get("ZOLVANE_WINDOWS_RUNTIME", "")
sys.path.insert(0, os.path.join(PACK, "..", "tests", "windows"))

# The application's code. It reports what it sees to the file REPORT names; with STAGE_FROM
# it stages that folder through the staging module, as an application that downloaded an
# update would; EXIT is its exit status.
MAIN = '''import json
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
'''


def pack(*arguments, env=None):
    """Runs `python -m zolvane_pack` from the source tree; returns the finished process."""
    return subprocess.run([sys.executable, "-m", "zolvane_pack"] + list(arguments), cwd=PACK,
                          env=dict(os.environ, **(env or {})), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=300)


def windows_inputs():
    """--runtime, --launcher and --module of the project's Windows build."""
    if not (LAUNCHER and MODULE and RUNTIME):
        raise RuntimeError("these tests need the Windows build: configure with -DZOLVANE_WINDOWS_PYTHON38=...")
    return ["--runtime", RUNTIME, "--launcher", LAUNCHER, "--module", MODULE]


def make_sources(root: str, version: str) -> str:
    """The application's source folder for a version ('1.0', '2.0', ...): the package `app`
    and the module `greeting`, whose text has the same size in every version."""
    source = os.path.join(root, "src-" + version)
    os.makedirs(os.path.join(source, "app"))
    write(os.path.join(source, "app", "__init__.py"), "")
    write(os.path.join(source, "app", "main.py"), MAIN)
    write(os.path.join(source, "greeting.py"), 'def message():\n    return "greeting %s"\n' % version)
    return source


def build_app(root: str, version: str, *extra, name="Demo") -> str:
    """Builds the application in version `version` into root/out-VERSION; returns OUT/NAME."""
    out = os.path.join(root, "out-" + version)
    done = pack("build", "--name", name, "--entry", "app.main:main", "--source", make_sources(root, version),
                "--version", version, "--out", out, *windows_inputs(), *extra)
    if done.returncode != 0:
        raise AssertionError("build failed: " + done.stderr)
    return os.path.join(out, name)


def write(path: str, text: str) -> None:
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def read(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def read_json(path: str):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def files(root: str) -> dict:
    """relative path -> bytes of every file under `root` ('/' separators); folders -> None."""
    found = {}
    for folder, folders, names in os.walk(root):
        relative = os.path.relpath(folder, root).replace(os.sep, "/")
        for name in folders:
            found[(name if relative == "." else relative + "/" + name) + "/"] = None
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                found[name if relative == "." else relative + "/" + name] = f.read()
    return found


def differences(a: str, b: str) -> list:
    """The relative names under which two trees differ (missing on one side, or other bytes)."""
    left, right = files(a), files(b)
    return sorted(name for name in set(left) | set(right) if left.get(name, False) != right.get(name, False))


def png(width: int, height: int) -> bytes:
    """A plain RGBA PNG image of the given size."""
    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + b"\x20\x60\xa0\xff" * width for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
