"""Wheels and source distributions written by the tests themselves, as pip finds them in a
--find-links folder: no package index is reachable, and neither `wheel` nor `setuptools`
need be installed."""
import base64
import hashlib
import io
import os
import subprocess
import tarfile
import zipfile
from typing import Dict, List


def write_wheel(
    folder: str,
    name: str,
    version: str,
    tag: str,
    files: Dict[str, bytes],
    requires: List[str] = (),
) -> str:
    """NAME-VERSION-TAG.whl in `folder` holding `files` and its dist-info; returns its path."""
    info = "%s-%s.dist-info" % (name, version)
    metadata = "Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (name, version)
    metadata += "".join("Requires-Dist: %s\n" % requirement for requirement in requires)
    members = dict(files)
    members[info + "/METADATA"] = metadata.encode()
    members[info + "/WHEEL"] = (
        "Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: %s\nTag: %s\n"
        % ("true" if tag.endswith("-any") else "false", tag)
    ).encode()
    record = ""
    for member, data in sorted(members.items()):
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record += "%s,sha256=%s,%d\n" % (member, digest, len(data))
    members[info + "/RECORD"] = (record + info + "/RECORD,,\n").encode()
    path = os.path.join(folder, "%s-%s-%s.whl" % (name, version, tag))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as whl:
        for member, data in sorted(members.items()):
            whl.writestr(member, data)
    return path


def write_sdist(folder: str, name: str, version: str) -> str:
    """NAME-VERSION.tar.gz, a source distribution only: nothing pip may use for Windows."""
    path = os.path.join(folder, "%s-%s.tar.gz" % (name, version))
    top = "%s-%s/" % (name, version)
    members = {
        top + "PKG-INFO": "Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (name, version),
        top
        + "setup.py": "from setuptools import setup\nsetup(name=%r, version=%r)\n"
        % (name, version),
    }
    with tarfile.open(path, "w:gz") as tar:
        for member, text in members.items():
            data = text.encode()
            entry = tarfile.TarInfo(member)
            entry.size = len(data)
            tar.addfile(entry, io.BytesIO(data))
    return path


def compile_extension(source: str, target: str) -> None:
    """A native module of CPython 3.8 for Windows, built as such extensions are: against its
    headers and import library, needing no DLL of MinGW's."""
    python = os.environ.get("ZOLVANE_WINDOWS_PYTHON38")
    if not python:
        raise RuntimeError("these tests need ZOLVANE_WINDOWS_PYTHON38, a CPython 3.8 for Windows")
    subprocess.run(
        [
            "x86_64-w64-mingw32-gcc",
            "-shared",
            "-O2",
            "-s",
            "-static",
            "-I",
            os.path.join(python, "include"),
            "-o",
            target,
            source,
            os.path.join(python, "libs", "python38.lib"),
        ],
        check=True,
        timeout=120,
    )
