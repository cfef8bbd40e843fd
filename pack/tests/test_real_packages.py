"""Applications made of the kinds of packages real projects ship, built with zolvane-pack and
started under Wine on the real CPython 3.8 for Windows as the desktop starts a program: one
row per fault that such packages showed, each asserting what the application observes.

The packages are small ones of the tests' own (fixtures/real_packages/): a native module
compiled here against the Windows CPython's headers, a package with its dist-info and entry
points, a .pth file that puts a vendored folder on sys.path, a -nspkg.pth import line, and a
namespace package split over two --packages inputs. The application (fixtures/real_packages/
app) does what a row's action names and reports what it saw.

What the build and the stage refuse is tested without Wine: foreign native files and an
entry function the module lacks in test_bad_input.py, another application's build and an
older version in test_stage_checks.py."""
import os
import shutil
import tempfile
import unittest
from dataclasses import dataclass
from typing import Dict, Optional, Tuple

from packtest import pack, read_json, windows_inputs
from testing.wine import WineModule, win
from wheelhouse import compile_extension

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "real_packages")
NAME = "RealApp"
# The --packages folders of each version of the application. From 1.0 to 2.0 the package
# tinymeta goes from 1.0 to 1.1 (its dist-info renamed, the module sixlike.py and an entry
# point dropped) and tinyvendor.pth names the vendored folder of version 2 instead of 1.
PACKAGES = {
    "1.0": ("meta-1.0", "vendor-1", "ns-a", "ns-b", "nspkg"),
    "2.0": ("meta-1.1", "vendor-2", "ns-a", "ns-b", "nspkg"),
}


@dataclass(frozen=True)
class Row:
    name: str
    action: str  # what the application does: a name of ACTIONS in realapp/main.py
    expected: Optional[dict]  # its report, less the version file; None when it writes none
    staged: Optional[str] = None  # a version staged over the installed 1.0 before the start
    build: Tuple[str, ...] = ()  # further build options, for the installed and the staged build
    folder: str = "Apps"  # the name of the folder the application is installed in
    exit: int = 0
    boxes: Tuple[Tuple[str, str], ...] = ()  # (title, a piece of the text) of each box shown
    damage: Optional[str] = None  # a file of the installed folder removed before the start


def worker(n: int, tinymeta: str = "1.0", vendored: int = 1) -> list:
    return [3 * n, tinymeta, "alpha", "beta", "nspkgdemo.sub", vendored, "realapp.main", True]


ROWS = [
    Row(
        "text outside the code page, from a folder named outside it",
        "text",
        {"done": True, "encoding": "cp1252"},
        folder="Модуль ☃",
    ),
    Row(
        "a native module",
        "native",
        {"triple": 42, "file": "site-packages/fastcalc.cp38-win_amd64.pyd"},
    ),
    Row(
        "metadata and entry points of a dist-info",
        "metadata",
        {
            "version": "1.0",
            "plugins": ["alpha", "legacy"],
            "alpha": "alpha 1.0",
            "dist_info": ["site-packages/tinymeta-1.0.dist-info"],
            "sixlike": True,
        },
    ),
    Row(
        "an update that renames the dist-info and drops a module and an entry point",
        "metadata",
        {
            "version": "1.1",
            "plugins": ["alpha"],
            "alpha": "alpha 1.1",
            "dist_info": ["site-packages/tinymeta-1.1.dist-info"],
            "sixlike": False,
        },
        staged="2.0",
    ),
    Row(
        "a .pth naming a vendored folder, and a -nspkg.pth import line",
        "pth",
        {
            "vendmod": 1,
            "vendmod_file": "site-packages/_tinyvendor_1/vendmod.py",
            "site_paths": ["site-packages", "site-packages/_tinyvendor_1"],
            "nspkg_made_at_start": True,
            "nspkg": "nspkgdemo.sub",
        },
    ),
    Row(
        "the first start after an update that changes a .pth",
        "pth",
        {
            "vendmod": 2,
            "vendmod_file": "site-packages/_tinyvendor_2/vendmod.py",
            "site_paths": ["site-packages", "site-packages/_tinyvendor_2"],
            "nspkg_made_at_start": True,
            "nspkg": "nspkgdemo.sub",
        },
        staged="2.0",
    ),
    Row(
        "a namespace package split over two inputs",
        "namespace",
        {"names": ["alpha", "beta"], "path": ["site-packages/nsroot"]},
    ),
    Row(
        "multiprocessing workers that import the packages",
        "workers",
        {"results": [worker(n) for n in range(3)]},
    ),
    Row(
        "multiprocessing workers after an update",
        "workers",
        {"results": [worker(n, "1.1", 2) for n in range(3)]},
        staged="2.0",
    ),
    Row(
        "a child that the application runs with sys.executable -c",
        "child",
        {"status": 42, "output": "tinymeta 1.0 ['-c', 'one']"},
    ),
    Row(
        "site-packages byte-compiled by the build",
        "compiled",
        {"tinymeta": "checked hash", "realapp.main": "checked hash"},
    ),
    Row(
        "a loader that needs exec_module, on the zipped standard library",
        "lazy",
        {"hls": [0.0, 0.5, 1.0]},
    ),
    Row(
        "a loader that needs exec_module, on the standard library as a folder",
        "lazy",
        {"hls": [0.0, 0.5, 1.0]},
        build=("--stdlib", "folder"),
    ),
    Row(
        "a runtime whose standard library is gone",
        "idle",
        None,
        damage="runtime/python38.zip",
        exit=1,
        boxes=(("ERROR", "Fatal Python error"),),
    ),
]

wine = WineModule()
builds: Dict[Tuple[str, Tuple[str, ...]], str] = {}
native = None  # the --packages folder holding the compiled native module


def setUpModule():
    global native
    native = compile_native(wine.open().case_folder())


tearDownModule = wine.close


def compile_native(folder: str) -> str:
    """The --packages folder of fastcalc.cp38-win_amd64.pyd."""
    source = os.path.join(FIXTURES, "native", "fastcalc.c")
    compile_extension(source, os.path.join(folder, "fastcalc.cp38-win_amd64.pyd"))
    return folder


def built(version: str, options: Tuple[str, ...]) -> str:
    """The application in `version` built with `options`, made once: OUT/RealApp."""
    key = (version, options)
    if key not in builds:
        out = tempfile.mkdtemp(dir=wine.work)
        packages = []
        for folder in PACKAGES[version]:
            packages += ["--packages", os.path.join(FIXTURES, folder)]
        done = pack(
            "build",
            "--name",
            NAME,
            "--entry",
            "realapp.main:main",
            "--version",
            version,
            "--source",
            os.path.join(FIXTURES, "app"),
            "--packages",
            native,
            *packages,
            "--out",
            out,
            *windows_inputs(),
            *options,
        )
        if done.returncode != 0:
            raise AssertionError("build %s %s failed: %s" % (version, options, done.stderr))
        builds[key] = os.path.join(out, NAME)
    return builds[key]


class RealPackagesTest(unittest.TestCase):
    maxDiff = None

    def start(self, app: str, action: str) -> Tuple[int, list, Optional[dict], list]:
        """Starts the installed application from the desktop; returns its exit code, its
        boxes, its report (None when it wrote none) and the starts of main() it logged."""
        case = wine.case_folder()
        report, starts = os.path.join(case, "report.json"), os.path.join(case, "starts")
        exit_code, boxes = wine.run_desktop(
            os.path.join(app, NAME + ".exe"),
            start=case,
            env=dict(REPORT=win(report), STARTS=win(starts), ACTION=action),
        )
        logged = []
        if os.path.exists(starts):
            with open(starts, encoding="utf-8") as f:
                logged = f.read().splitlines()
        return exit_code, boxes, read_json(report) if os.path.exists(report) else None, logged

    def test_applications_of_real_packages(self):
        for row in ROWS:
            with self.subTest(row.name):
                app = shutil.copytree(
                    built("1.0", row.build), os.path.join(wine.case_folder(), row.folder, NAME)
                )
                version = "1.0"
                if row.damage:
                    os.remove(os.path.join(app, row.damage))
                if row.staged:
                    # The installed version has run before its update is staged, as it has for a user.
                    self.assertEqual(self.start(app, "idle")[:2], (0, []))
                    done = pack("stage", "--app", app, "--from", built(row.staged, row.build))
                    self.assertEqual(done.returncode, 0, done.stderr)
                    version = row.staged
                exit_code, boxes, report, starts = self.start(app, row.action)
                self.assertEqual(exit_code, row.exit, boxes)
                self.assertEqual(len(boxes), len(row.boxes), boxes)
                for box, (title, piece) in zip(boxes, row.boxes):
                    self.assertEqual(box["title"], title)
                    self.assertIn(piece, box["text"])
                if row.expected is None:
                    self.assertIsNone(report)
                    continue
                self.assertIsNotNone(report, "the application wrote no report")
                # main() ran once: neither a helper process nor the fresh start after a
                # changed .pth ran it again.
                self.assertEqual(starts, ["realapp.main"])
                self.assertEqual(
                    report.pop("version_file"), {"version": version, "need_copy": False}
                )
                self.assertEqual(report, row.expected)


if __name__ == "__main__":
    unittest.main()
