"""Dependencies installed by pip for the runtime: --requirement and .whl files in --packages,
from a local wheelhouse the test writes (no package index is reachable): a pure wheel, a
cp38-win_amd64 wheel holding a native module compiled here with MinGW, a Linux wheel of
the same project as a decoy, and a project published as a source distribution only. The
built application imports the native module under Wine, on the real CPython 3.8."""
import os
import shutil
import tempfile
import unittest

from packtest import assert_refused, differences, files, pack, read_json, windows_inputs, write
from testing.wine import WineModule, win
from wheelhouse import compile_extension, write_sdist, write_wheel

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "real_packages")
APP = """import json
import os
from importlib import metadata

import fastcalc
import purewords


def main():
    report = {
        "triple": fastcalc.triple(14),
        "native": os.path.basename(fastcalc.__file__),
        "words": purewords.words(),
        "versions": [metadata.version("fastcalc"), metadata.version("purewords")],
    }
    with open(os.environ["REPORT"], "w", encoding="utf-8") as f:
        json.dump(report, f)
"""
# What pip installs of the two Windows wheels: the modules and their dist-info, nothing more.
INSTALLED = {
    "fastcalc.cp38-win_amd64.pyd",
    "purewords/__init__.py",
    "purewords/__pycache__/__init__.cpython-38.pyc",
}
for _project in ("fastcalc-1.0.dist-info", "purewords-2.1.dist-info"):
    INSTALLED |= {_project + "/" + name for name in ("INSTALLER", "METADATA", "RECORD", "WHEEL")}

INSTALLED.add("fastcalc-1.0.dist-info/REQUESTED")  # what was asked for, not its dependency

wine = WineModule()
work = wheels = source = ""


def setUpModule():
    global work, wheels, source
    work = tempfile.mkdtemp(prefix="zolvane-requirements-")
    wheels = os.path.join(work, "wheelhouse")
    os.makedirs(wheels)
    native = os.path.join(work, "fastcalc.cp38-win_amd64.pyd")
    compile_extension(os.path.join(FIXTURES, "native", "fastcalc.c"), native)
    with open(native, "rb") as f:
        pyd = f.read()
    words = b'def words():\n    return "pure words"\n'
    write_wheel(wheels, "purewords", "2.1", "py3-none-any", {"purewords/__init__.py": words})
    windows = {"fastcalc.cp38-win_amd64.pyd": pyd}
    write_wheel(wheels, "fastcalc", "1.0", "cp38-cp38-win_amd64", windows, ["purewords"])
    linux = {"fastcalc.cpython-38-x86_64-linux-gnu.so": b"\x7fELF decoy"}
    write_wheel(wheels, "fastcalc", "1.0", "cp38-cp38-manylinux1_x86_64", linux, ["purewords"])
    write_sdist(wheels, "sourceonly", "1.0")
    source = os.path.join(work, "src")
    write(os.path.join(source, "reqapp.py"), APP)


def tearDownModule():
    wine.close()
    shutil.rmtree(work, ignore_errors=True)


def requirements(*lines: str) -> str:
    path = tempfile.mktemp(suffix=".txt", dir=work)
    write(path, "".join(line + "\n" for line in lines))
    return path


def build(out: str, *inputs: str, wheelhouse: str = ""):
    return pack(
        "build",
        "--name",
        "ReqApp",
        "--entry",
        "reqapp:main",
        "--source",
        source,
        "--out",
        out,
        "--no-index",
        "--find-links",
        wheelhouse or wheels,
        *windows_inputs(),
        *inputs,
    )


class RequirementsTest(unittest.TestCase):
    maxDiff = None

    def test_windows_wheels_are_installed_and_the_decoy_never(self):
        wheel = os.path.join(wheels, "fastcalc-1.0-cp38-cp38-win_amd64.whl")
        rows = [
            ("a requirements file", ("--requirement", requirements("fastcalc==1.0"))),
            ("the native wheel alone, its dependency from --find-links", ("--packages", wheel)),
        ]
        apps = []
        for name, inputs in rows:
            with self.subTest(name):
                out = tempfile.mkdtemp(dir=work)
                done = build(out, *inputs)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("resolved fastcalc 1.0\nresolved purewords 2.1\n", done.stdout)
                site = os.path.join(out, "ReqApp", "site-packages")
                shipped = {name for name, data in files(site).items() if data is not None}
                shipped = {
                    name
                    for name in shipped - {"reqapp.py", "zolvane_entry.py"}
                    if not name.startswith(("__pycache__/", "zolvane_stage/", "zolvane_update/"))
                }
                self.assertEqual(shipped, INSTALLED)
                apps.append(os.path.join(out, "ReqApp"))
        # A wheel given as a file leaves no trace of where it was: the same folder each way.
        self.assertEqual(differences(apps[0], apps[1]), [])
        case = wine.case_folder()
        report = os.path.join(case, "report.json")
        exit_code, boxes = wine.run_desktop(
            os.path.join(apps[0], "ReqApp.exe"), start=case, env={"REPORT": win(report)}
        )
        self.assertEqual((exit_code, boxes), (0, []))
        self.assertEqual(
            read_json(report),
            {
                "triple": 42,
                "native": "fastcalc.cp38-win_amd64.pyd",
                "words": "pure words",
                "versions": ["1.0", "2.1"],
            },
        )

    def test_a_changed_wheel_of_the_wheelhouse_is_installed_again(self):
        # What pip installed offline is kept in the cache, under the wheelhouse's contents.
        wheelhouse = shutil.copytree(wheels, os.path.join(work, "changing"))
        out = tempfile.mkdtemp(dir=work)
        listed = requirements("fastcalc==1.0")
        words = os.path.join(out, "ReqApp", "site-packages", "purewords", "__init__.py")
        for text in (b"first", b"second"):
            files = {"purewords/__init__.py": b"def words():\n    return %r\n" % text}
            write_wheel(wheelhouse, "purewords", "2.1", "py3-none-any", files)
            done = build(out, "--requirement", listed, wheelhouse=wheelhouse)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(words, "rb") as f:
                self.assertIn(text, f.read())

    def test_what_pip_cannot_install_is_one_line_and_nothing_is_written(self):
        rows = [
            (
                "a project with a source distribution only",
                requirements("sourceonly"),
                "requirement sourceonly has no wheel for CPython 3.8 on 64-bit Windows (win_amd64, "
                "cp38), only the source distribution sourceonly-1.0.tar.gz",
            ),
            (
                "a project the wheelhouse lacks",
                requirements("fastcalc", "absent==3"),
                "requirement absent==3: pip found no release of it; pip looked in links ",
            ),
        ]
        for name, path, problem in rows:
            with self.subTest(name):
                out = os.path.join(tempfile.mkdtemp(dir=work), "out")
                done = build(out, "--requirement", path)
                line = assert_refused(self, done, problem)
                self.assertIn(wheels, line)
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
