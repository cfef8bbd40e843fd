"""`zolvane-pack build` with runtimes of CPython 3.8 to 3.13: the version is told from the
runtime's file names, the library is the version's own bytecode (taken from the package
or byte-compiled by an interpreter of that version), the library zip and path file are
named after the version, and the update module is the one that loads in it. The folder,
zip and MSI are checked on Linux; 3.13 cannot start here (see the 3.13 package's README).

Environment: ZOLVANE_WINDOWS_PYTHON313 (default: the project's ../shared/windows-python313),
an unpacked CPython 3.13 embeddable package; ZOLVANE_PYTHON313_EXECUTABLE and
ZOLVANE_PYTHON312_EXECUTABLE (default: pyenv's newest 3.13.* and 3.12.*)."""
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import unittest
import zipfile
from typing import Optional

from packtest import (
    assert_refused,
    LAUNCHER,
    MODULE,
    PACK,
    RUNTIME,
    build_arguments,
    differences,
    files,
    make_sources,
    pack,
    read,
    temporary_root,
    write,
)

from testing import prerequisites
from zolvane_pack import runtime
from zolvane_pack.errors import PackError

WINDOWS313 = os.environ.get("ZOLVANE_WINDOWS_PYTHON313") or os.path.normpath(
    os.path.join(PACK, "..", "..", "shared", "windows-python313")
)
PACKAGE_DLLS = (
    "python3.dll",
    "vcruntime140.dll",
    "vcruntime140_1.dll",
    "libffi-8.dll",
    "sqlite3.dll",
)

root = None
setUpModule, tearDownModule = temporary_root(globals(), "zolvane-pack-runtimes-")


def python_of(minor: int) -> Optional[str]:
    """A CPython 3.minor on this machine, or None."""
    given = os.environ.get("ZOLVANE_PYTHON3%d_EXECUTABLE" % minor)
    if given:
        return given
    found = glob.glob(
        os.path.expanduser("~/.pyenv/versions/3.%d.*/bin/python3.%d" % (minor, minor))
    )

    def natural(path: str) -> list:
        return [int(p) if p.isdigit() else p for p in re.split(r"(\d+)", path)]

    return max(found, key=natural) if found else None


def ask(interpreter: str, code: str) -> str:
    return subprocess.run(
        [interpreter, "-I", "-S", "-c", code],
        check=True,
        stdout=subprocess.PIPE,
        universal_newlines=True,
    ).stdout


def magic_of(interpreter: str) -> bytes:
    return bytes.fromhex(
        ask(interpreter, "import importlib.util; print(importlib.util.MAGIC_NUMBER.hex())").strip()
    )


def digests(folder: str) -> dict:
    """files() with each file's bytes as a digest: a failed comparison then shows readably."""
    return {
        name: None if data is None else hashlib.sha256(data).hexdigest()[:16]
        for name, data in files(folder).items()
    }


def top_files(folder: str) -> dict:
    """digests() of the files at the top of `folder`."""
    return {name: digest for name, digest in digests(folder).items() if "/" not in name}


def digest_of(path: str) -> str:
    return hashlib.sha256(read(path)).hexdigest()[:16]


def build(out: str, runtime_path: str, *extra, env=None):
    source = os.path.join(root, "app")
    if not os.path.isdir(source):
        make_sources(root, "app")
        os.rename(os.path.join(root, "src-app"), source)
    return pack(
        "build",
        "--name",
        "Demo",
        "--entry",
        "app.main:main",
        "--source",
        source,
        "--out",
        out,
        "--runtime",
        runtime_path,
        *extra,
        env=env,
    )


def stand_in(name: str, text: str) -> str:
    path = os.path.join(root, "stand-ins", name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    write(path, text)
    return path


def msi_paths(msi: str) -> dict:
    """Install path (under INSTALLDIR, '/'-separated) -> size of every file of an MSI's File table."""

    def table(name):
        text = subprocess.run(
            ["msiinfo", "export", msi, name],
            check=True,
            stdout=subprocess.PIPE,
            universal_newlines=True,
        ).stdout
        return [line.split("\t") for line in text.splitlines()[3:]]

    # DefaultDir is "short|long" when a name needs a short form.
    directories = {row[0]: (row[1], row[2].split("|")[-1]) for row in table("Directory")}
    folder_of = {row[0]: row[2] for row in table("Component")}

    def path_of(directory):
        parent, name = directories[directory]
        return "" if directory == "INSTALLDIR" else path_of(parent) + name + "/"

    return {
        path_of(folder_of[row[1]]) + row[2].split("|")[-1]: int(row[3]) for row in table("File")
    }


# Neither the 3.13 package nor pyenv's CPython 3.13 is something CI is given: their tests skip.
needs_package = prerequisites.needs(
    "the CPython 3.13 embeddable package at " + WINDOWS313,
    os.path.isfile(os.path.join(WINDOWS313, "python313.zip")),
    ci=False,
)
PYTHON313 = "a CPython 3.13 here (ZOLVANE_PYTHON313_EXECUTABLE or pyenv's)"


@needs_package
class EmbeddablePackageTest(unittest.TestCase):
    """The official 3.13 package, unpacked and zipped (its installer's include/ and libs/ beside it)."""

    @classmethod
    def setUpClass(cls):
        cls.module = stand_in("delvarine.pyd", "stable update module stand-in")
        cls.zipped = os.path.join(root, "python-3.13.5-embed-amd64.zip")
        with zipfile.ZipFile(cls.zipped, "w", zipfile.ZIP_DEFLATED) as z:
            for name in sorted(files(WINDOWS313)):
                z.write(os.path.join(WINDOWS313, name), name)
        cls.folders = {}
        for case, given, extra in (("folder", WINDOWS313, ["--msi"]), ("zip", cls.zipped, [])):
            out = os.path.join(root, "package-" + case)
            done = build(out, given, "--launcher", LAUNCHER, "--module", cls.module, *extra)
            if done.returncode != 0:
                raise AssertionError("build from the package's %s failed: %s" % (case, done.stderr))
            cls.folders[case] = os.path.join(out, "Demo")

    def test_the_package_is_shipped_with_its_own_library_and_the_stable_module(self):
        folder = self.folders["folder"]
        shipped = digests(os.path.join(folder, "runtime"))
        # Every file of the package as it is, and nothing of the installer's include/ and libs/.
        self.assertEqual(shipped, top_files(WINDOWS313))
        for name in ("python313.zip", "python313._pth") + PACKAGE_DLLS:
            self.assertIn(name, shipped)
        self.assertIn(b"python313.zip", read(os.path.join(folder, "runtime", "python313._pth")))
        self.assertEqual(
            digests(os.path.join(folder, "lib")), {"delvarine.pyd": digest_of(self.module)}
        )
        self.assertEqual(differences(self.folders["zip"], folder), [])
        with zipfile.ZipFile(os.path.join(folder, "runtime", "python313.zip")) as library:
            magics = {library.open(n).read(4) for n in library.namelist() if n.endswith(".pyc")}
            self.assertIn("json/decoder.pyc", library.namelist())
        interpreter = python_of(13)
        prerequisites.need(PYTHON313 + ", to tell its magic number", interpreter, ci=False)
        self.assertEqual(magics, {magic_of(interpreter)})

    def test_the_msi_installs_the_runtime_and_the_module(self):
        folder = self.folders["folder"]
        msi = os.path.join(os.path.dirname(folder), "Demo-1.0.0.msi")
        extracted = os.path.join(root, "package-extracted")
        subprocess.run(["msiextract", "-C", extracted, msi], check=True, stdout=subprocess.DEVNULL)
        self.assertEqual(differences(os.path.join(extracted, "Demo"), folder), [])
        installed = msi_paths(msi)
        self.assertEqual(
            installed, {name: len(data) for name, data in files(folder).items() if data is not None}
        )
        for name in (
            "runtime/python313.zip",
            "runtime/python313._pth",
            "runtime/vcruntime140.dll",
            "runtime/vcruntime140_1.dll",
            "lib/delvarine.pyd",
        ):
            self.assertIn(name, installed)

    def test_the_update_module_must_load_in_the_runtime(self):
        # The 3.8 module imports python38.dll, which a 3.13 runtime lacks: under Windows its
        # import would fail at every start and no update would ever be applied.
        stable = os.path.join(os.path.dirname(MODULE), "delvarine.pyd")
        cases = [
            (
                "3.8 module",
                MODULE,
                "imports python38.dll, and runtime %s has no python38.dll: it is CPython "
                "3.13" % WINDOWS313,
            )
        ]
        if os.path.isfile(stable):
            cases.append(("stable module", stable, None))
        for case, module, problem in cases:
            with self.subTest(case):
                out = os.path.join(root, "module-" + case.replace(" ", "-"))
                done = build(out, WINDOWS313, "--launcher", LAUNCHER, "--module", module)
                if problem is None:
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(
                        digests(os.path.join(out, "Demo", "lib")),
                        {"delvarine.pyd": digest_of(module)},
                    )
                else:
                    assert_refused(self, done, problem)
                    self.assertFalse(os.path.exists(out))


@needs_package
@prerequisites.needs(PYTHON313 + ", to byte-compile with", python_of(13), ci=False)
class LaidOutTest(unittest.TestCase):
    """A 3.13 runtime folder with the standard library as sources in Lib/: the package's
    files (its dll-less python313.zip and ._pth tell the version) and a 3.13's library."""

    @classmethod
    def setUpClass(cls):
        cls.python = python_of(13)
        cls.runtime = os.path.join(root, "runtime-3.13")
        os.makedirs(cls.runtime)
        for name in top_files(WINDOWS313):
            os.symlink(os.path.join(WINDOWS313, name), os.path.join(cls.runtime, name))
        os.symlink(
            ask(cls.python, "import sysconfig; print(sysconfig.get_paths()['stdlib'])").strip(),
            os.path.join(cls.runtime, "Lib"),
        )
        cls.module = stand_in("delvarine.pyd", "stable update module stand-in")
        out = os.path.join(root, "laid-out")
        done = build(
            out, cls.runtime, "--launcher", LAUNCHER, "--module", cls.module, "--python", cls.python
        )
        if done.returncode != 0:
            raise AssertionError("build failed: " + done.stderr)
        cls.folder = os.path.join(out, "Demo")

    def test_the_library_is_compiled_by_313_into_python313_zip(self):
        shipped = digests(os.path.join(self.folder, "runtime"))
        kept = {
            n: d
            for n, d in top_files(WINDOWS313).items()
            if n not in ("python313.zip", "python313._pth")
        }
        self.assertEqual({n: d for n, d in shipped.items() if n in kept}, kept)
        self.assertEqual(sorted(set(shipped) - set(kept)), ["python313._pth", "python313.zip"])
        self.assertEqual(
            read(os.path.join(self.folder, "runtime", "python313._pth")), b"python313.zip\r\n.\r\n"
        )
        for name in PACKAGE_DLLS:
            self.assertIn(name, shipped)
        self.assertEqual(
            digests(os.path.join(self.folder, "lib")), {"delvarine.pyd": digest_of(self.module)}
        )
        library = os.path.join(self.folder, "runtime", "python313.zip")
        with zipfile.ZipFile(library) as z:
            self.assertEqual([n for n in z.namelist() if not n.endswith(".pyc")], [])
            headers = {z.open(n).read(8) for n in z.namelist()}
        # 3.13's bytecode, with unchecked hashes (flags 1).
        self.assertEqual(headers, {magic_of(self.python) + b"\1\0\0\0"})
        # 3.13 imports from it, and the modules name their place in the library.
        seen = ask(
            self.python,
            "import sys; sys.path.insert(0, %r); import json.decoder; "
            "print(json.decoder.__file__, json.decoder.JSONDecoder.decode.__code__.co_filename)"
            % library,
        ).split()
        self.assertEqual(seen, [os.path.join(library, "json", "decoder.pyc"), "json/decoder.py"])

    def test_the_compiler_is_found_by_its_version(self):
        # pyenv's installations, as a fake pyenv root shows them: a "3.13.100" that is a 3.12
        # (newest, so looked at first) and the 3.13. Then the tool run by the 3.13 itself.
        fake = os.path.join(root, "pyenv")
        bin_folder = os.path.join(fake, "bin")
        os.makedirs(bin_folder)
        write(os.path.join(bin_folder, "pyenv"), "#!/bin/sh\nexit 1\n")
        os.chmod(os.path.join(bin_folder, "pyenv"), 0o755)
        versions = [("3.13.9", self.python)] + [
            ("3.13.100", python) for python in [python_of(12)] if python
        ]
        for version, python in versions:
            os.makedirs(os.path.join(fake, "versions", version, "bin"))
            os.symlink(python, os.path.join(fake, "versions", version, "bin", "python3.13"))
        cases = [
            (
                "pyenv",
                "pyenv's 3.13, run by a 3.8",
                sys.executable,
                {"PATH": bin_folder + ":/usr/bin:/bin", "PYENV_ROOT": fake},
            ),
            ("itself", "the tool's own interpreter", self.python, {"PATH": "/usr/bin:/bin"}),
        ]
        reference = read(os.path.join(self.folder, "runtime", "python313.zip"))
        for key, case, tool, env in cases:
            with self.subTest(case):
                out = os.path.join(root, "found-" + key)
                done = subprocess.run(
                    [tool, "-m", "zolvane_pack"]
                    + build_arguments(
                        os.path.join(root, "app"),
                        out,
                        "--runtime",
                        self.runtime,
                        "--module",
                        self.module,
                    ),
                    cwd=PACK,
                    env=dict(os.environ, **env),
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                    universal_newlines=True,
                )
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertTrue(
                    read(os.path.join(out, "Demo", "runtime", "python313.zip")) == reference,
                    "another library than the one 3.13 compiles",
                )
        with self.subTest("no 3.13 at all"):
            out = os.path.join(root, "found-none")
            done = build(
                out,
                self.runtime,
                "--launcher",
                LAUNCHER,
                "--module",
                self.module,
                env={"PATH": "/usr/bin:/bin"},
            )
            self.assertEqual(
                (done.returncode, done.stderr),
                (
                    2,
                    "zolvane-pack: error: no CPython 3.13 to byte-compile the runtime's library: "
                    "pass --python PATH\n",
                ),
            )
            self.assertFalse(os.path.exists(out))


class VersionTest(unittest.TestCase):
    def test_the_version_is_told_by_the_dll_else_by_the_names_that_carry_it(self):
        cases = [
            ("a dll", ["python312.dll"], "3.12"),
            ("a dll in capitals", ["PYTHON313.DLL"], "3.13"),
            (
                "the dll over a stale path file",
                ["python310.dll", "python38._pth", "python38.zip"],
                "3.10",
            ),
            (
                "the package's names, with no dll",
                ["python311.zip", "python311._pth", "libs/python311.lib", "libs/python3.lib"],
                "3.11",
            ),
            ("an import library alone", ["libs/python39.lib"], "3.9"),
            ("two dlls", ["python38.dll", "python313.dll"], "holds python313.dll and python38.dll"),
            (
                "names that disagree",
                ["python312.zip", "python313._pth"],
                "python312.zip, python313._pth name different CPython versions",
            ),
            (
                "nothing that tells",
                ["python.exe", "libs/python3.lib"],
                "its CPython version cannot be told",
            ),
            (
                "a 3.7",
                ["python37.dll"],
                "is CPython 3.7: the tool makes runtimes of CPython 3.8 to 3.13",
            ),
            ("a 2.7", ["python27.dll"], "is CPython 2.7"),
            ("a 3.14", ["python314.dll"], "is CPython 3.14"),
        ]
        for case, names, expected in cases:
            folder = os.path.join(root, "version", case.replace(" ", "-"))
            for name in ["python3.dll"] + names:
                os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
                write(os.path.join(folder, name), "")
            packed = folder + ".zip"
            with zipfile.ZipFile(packed, "w") as z:
                for name in ["python3.dll"] + names:
                    z.writestr(name, b"")
            for kind, given in (("folder", folder), ("zip", packed)):
                with self.subTest(case, kind=kind):
                    if expected[0].isdigit():
                        self.assertEqual(str(runtime.inspect(given).version), expected)
                    else:
                        with self.assertRaises(PackError) as raised:
                            runtime.inspect(given)
                        self.assertIn(expected, str(raised.exception))


class DefaultModuleTest(unittest.TestCase):
    """Without --module the tool takes the module for the runtime's version from the places
    it takes the launcher from: its data/ folder, else the project's dist/windows/."""

    def test_each_version_finds_its_module_where_the_38_one_is_found(self):
        placed = {
            "delvarine.cp38-win_amd64.pyd": b"3.8 module stand-in",
            "delvarine.pyd": b"stable module stand-in",
        }
        runtimes = [("3.8", RUNTIME, "delvarine.cp38-win_amd64.pyd")]
        if os.path.isdir(WINDOWS313):
            runtimes.append(("3.13", WINDOWS313, "delvarine.pyd"))
        for place in ("data", "dist"):
            tree = os.path.join(root, "default-" + place)
            shutil.copytree(
                os.path.join(PACK, "zolvane_pack"),
                os.path.join(tree, "pack", "zolvane_pack"),
                ignore=shutil.ignore_patterns("__pycache__", "data"),
            )
            shutil.copytree(  # the client the tool ships
                os.path.join(PACK, "zolvane_update"),
                os.path.join(tree, "pack", "zolvane_update"),
                ignore=shutil.ignore_patterns("__pycache__"),
            )
            folder = (
                os.path.join(tree, "pack", "zolvane_pack", "data")
                if place == "data"
                else os.path.join(tree, "dist", "windows")
            )
            os.makedirs(folder)
            shutil.copyfile(LAUNCHER, os.path.join(folder, "zolvane.exe"))
            for name, data in placed.items():
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)
            for version, given, expected in runtimes:
                with self.subTest(version, place=place):
                    out = os.path.join(tree, "out-" + version)
                    done = subprocess.run(
                        [
                            sys.executable,
                            "-m",
                            "zolvane_pack",
                            "build",
                            "--name",
                            "Demo",
                            "--script",
                            os.path.join(PACK, "tests", "packtest.py"),
                            "--runtime",
                            given,
                            "--out",
                            out,
                        ],
                        cwd=os.path.join(tree, "pack"),
                        stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE,
                        universal_newlines=True,
                    )
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(
                        files(os.path.join(out, "Demo", "lib")), {expected: placed[expected]}
                    )
            if len(runtimes) > 1:
                with self.subTest("3.13 without its module", place=place):
                    os.remove(os.path.join(folder, "delvarine.pyd"))
                    done = subprocess.run(
                        [
                            sys.executable,
                            "-m",
                            "zolvane_pack",
                            "build",
                            "--name",
                            "Demo",
                            "--script",
                            os.path.join(PACK, "tests", "packtest.py"),
                            "--runtime",
                            WINDOWS313,
                            "--out",
                            os.path.join(tree, "out-none"),
                        ],
                        cwd=os.path.join(tree, "pack"),
                        stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE,
                        universal_newlines=True,
                    )
                    self.assertEqual(
                        (done.returncode, done.stderr),
                        (
                            2,
                            "zolvane-pack: error: no delvarine.pyd installed with the tool or in the "
                            "project's dist/windows: pass --module\n",
                        ),
                    )


if __name__ == "__main__":
    unittest.main()
