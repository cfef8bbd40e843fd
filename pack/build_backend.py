"""The build backend of zolvane-pack (the hooks pip calls, PEP 517), standard library only:
it makes a pure-Python wheel of the packages `zolvane_pack`, `zolvane_stage` (the staging
package) and `zolvane_update` (the client), which the tool ships in every application, with
the console script
`zolvane-pack`, and a source archive.

Copies of zolvane.exe, zolvane-console.exe, delvarine.cp38-win_amd64.pyd and delvarine.pyd put into
zolvane_pack/data/ before installing go into the wheel: they become the tool's defaults for
--launcher and --module."""
import base64
import hashlib
import io
import os
import tarfile
import zipfile

NAME, VERSION = "zolvane-pack", "1.0.0"
PACKAGE = "zolvane_pack"
PACKAGES = (PACKAGE, "zolvane_stage", "zolvane_update")
MODULES = ("zolvane_entry.py",)  # the staging package's entry, beside it
HERE = os.path.dirname(os.path.abspath(__file__))
METADATA = """Metadata-Version: 2.1
Name: %s
Version: %s
Summary: Builds a Windows application folder, zip and MSI from Linux, and stages updates
Requires-Python: >=3.8
""" % (
    NAME,
    VERSION,
)
ENTRY_POINTS = "[console_scripts]\nzolvane-pack = zolvane_pack.cli:main\n"
WHEEL = "Wheel-Version: 1.0\nGenerator: zolvane-pack build_backend\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
DATE_TIME = (1980, 1, 1, 0, 0, 0)


def package_files() -> list:
    """The packages' files, relative to this folder: their modules and what data/ holds."""
    files = []
    for folder, folders, names in (
        step for p in PACKAGES for step in os.walk(os.path.join(HERE, p))
    ):
        folders[:] = sorted(name for name in folders if name != "__pycache__")
        relative = os.path.relpath(folder, HERE)
        files.extend(
            os.path.join(relative, name)
            for name in names
            if name.endswith(".py") or os.path.basename(folder) == "data"
        )
    return sorted(files + list(MODULES))


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None) -> str:
    stem = "%s-%s" % (PACKAGE, VERSION)
    file_name = stem + "-py3-none-any.whl"
    info = stem + ".dist-info/"
    contents = [(path.replace(os.sep, "/"), _read(path)) for path in package_files()]
    contents += [
        (info + "METADATA", METADATA.encode()),
        (info + "WHEEL", WHEEL.encode()),
        (info + "entry_points.txt", ENTRY_POINTS.encode()),
    ]
    record = "".join(
        "%s,sha256=%s,%d\n" % (name, _digest(data), len(data)) for name, data in contents
    )
    contents.append((info + "RECORD", (record + info + "RECORD,,\n").encode()))
    with zipfile.ZipFile(
        os.path.join(wheel_directory, file_name), "w", zipfile.ZIP_DEFLATED
    ) as wheel:
        for name, data in contents:
            entry = zipfile.ZipInfo(name, DATE_TIME)
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    return file_name


def build_sdist(sdist_directory, config_settings=None) -> str:
    stem = "%s-%s" % (PACKAGE, VERSION)
    file_name = stem + ".tar.gz"
    with tarfile.open(
        os.path.join(sdist_directory, file_name), "w:gz", format=tarfile.PAX_FORMAT
    ) as sdist:
        for path in ["pyproject.toml", "build_backend.py", "README.md"] + package_files():
            sdist.add(os.path.join(HERE, path), arcname=stem + "/" + path.replace(os.sep, "/"))
        data = METADATA.encode()
        entry = tarfile.TarInfo(stem + "/PKG-INFO")
        entry.size = len(data)
        sdist.addfile(entry, io.BytesIO(data))
    return file_name


def _read(path: str) -> bytes:
    with open(os.path.join(HERE, path), "rb") as f:
        return f.read()


def _digest(data: bytes) -> str:
    return base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
