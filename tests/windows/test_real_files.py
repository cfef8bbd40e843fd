"""Windows files as a machine with scanners and indexers has them, on the real CPython 3.8 for
Windows under Wine, for the update module and its Python twin: a file of the installed
version that another program holds open without delete sharing while the swap renames it,
and an application folder whose paths pass MAX_PATH."""
import concurrent.futures
import contextlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from testing.apps import lay_out
from testing.files import read, write
from testing.realruntime import RealApp
from testing.staging import place_staging
from testing.wine import STANDINS, WineModule, win

wine = WineModule()
setUpModule, tearDownModule = wine.open, wine.close

# The application applies the pending update as the generated entry does (a failure leaves
# the installed version to run), then writes to REPORT the VERSION of each module IMPORT names
# (null when it is missing). The two lookups of marker names bracket the import of the update
# module in a trace of Wine's file calls.
SCRIPT = """\
import ctypes, importlib, json, os, sys
mark = ctypes.WinDLL("kernel32").GetFileAttributesW
os.chdir(os.path.dirname(os.path.abspath(__file__)))
report = {"update_error": None}
mark("zolvane-update-begins")
try:
    import delvarine
except Exception as error:
    report["update_error"] = "%s: %s" % (type(error).__name__, error)
mark("zolvane-update-ends")
importlib.invalidate_caches()
report["seen"] = {}
for name in json.loads(os.environ["IMPORT"]):
    try:
        report["seen"][name] = importlib.import_module(name).VERSION
    except ImportError:
        report["seen"][name] = None
with open(os.environ["REPORT"], "w", encoding="utf-8") as f:
    json.dump(report, f)
"""
TWINS = ("compiled", "python")
PENDING = b'{"version": "2.0", "need_copy": true, "installed": "1.0"}'
APPLIED = {"version": "2.0", "need_copy": False}


def source(version: str) -> bytes:
    # The versions differ in size: a cached bytecode file is checked by size and time.
    return ('VERSION = "%s"%s\n' % (version, "  # new" if version != "1.0" else "")).encode()


def app_with_update(folder: str, twin: str, installed: dict, staged: dict) -> RealApp:
    """Version 1.0 installed (site-packages path -> bytes), 2.0 staged, the flag set; the
    update applied by the update module or, for the "python" twin, by the staging module."""
    app = RealApp(folder, SCRIPT, module=True)
    if twin == "python":
        lib = os.path.join(app.folder, "lib")
        for name in os.listdir(lib):
            os.remove(os.path.join(lib, name))
        shutil.copy(os.environ["DELVARINE_REFERENCE"], lib)
        place_staging(lib)
    lay_out(os.path.join(app.folder, "site-packages"), installed)
    lay_out(os.path.join(app.folder, "update", "update"), staged)
    write(os.path.join(app.folder, "__version__"), PENDING)
    return app


def start(app: RealApp, modules, env: dict = None):
    """Starts the application from the desktop; returns (exit code, boxes, report or None)."""
    report = os.path.join(wine.case_folder(), "report.json")
    env = dict(env or {}, REPORT=win(report), IMPORT=json.dumps(list(modules)))
    exit_code, boxes = app.run(wine, start=app.folder, env=env)
    if not os.path.exists(report):
        return exit_code, boxes, None
    with open(report, encoding="utf-8") as f:
        return exit_code, boxes, json.load(f)


def installed_tree(app: RealApp) -> dict:
    """site-packages path ('/' separators) -> bytes, without the interpreter's caches."""
    root = os.path.join(app.folder, "site-packages")
    found = {}
    for folder, folders, names in os.walk(root):
        folders[:] = [name for name in folders if name != "__pycache__"]
        for name in names:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, root).replace(os.sep, "/")] = read(path)
    return found


def record(app: RealApp) -> dict:
    return json.loads(read(os.path.join(app.folder, "__version__")).decode("utf-8"))


def failure_record(app: RealApp):
    path = os.path.join(app.folder, "update", "last-failure.txt")
    return read(path).decode("utf-8") if os.path.exists(path) else None


def wait_until(condition, alive) -> bool:
    """Polls `condition` while `alive()` holds, for at most a minute."""
    deadline = time.monotonic() + 60
    while not condition() and alive() and time.monotonic() < deadline:
        time.sleep(0.01)
    return condition()


@contextlib.contextmanager
def held_open(path: str):
    """Holds `path` open without delete sharing, as a scanner does, from when the block starts
    until the stop file the block is given exists (or the block ends)."""
    folder = wine.case_folder()
    ready, stop = os.path.join(folder, "ready"), os.path.join(folder, "stop")
    holder = subprocess.Popen(
        ["wine", os.path.join(STANDINS, "hold_open.exe"), win(path), win(ready), win(stop)],
        env=wine.env,
    )
    try:
        if not wait_until(lambda: os.path.exists(ready), lambda: holder.poll() is None):
            raise AssertionError("the holder did not open %s" % path)
        yield stop
    finally:
        write(stop, b"")
        holder.wait(timeout=60)


class ScannerHoldTest(unittest.TestCase):
    """A scanner opens a file of the installed version without delete sharing just as the
    swap moves it aside. Held for a second, within the bound of the renames' retries, the
    start waits and applies the whole update; held past it, the start fails the update whole:
    the installed version runs and stays, the failure is recorded, the update stays pending
    and the next start applies it."""

    maxDiff = None

    def test_a_held_file_is_waited_for_within_the_bound(self):
        installed = {"pkg/__init__.py": source("1.0"), "settings.py": source("1.0")}
        staged = {"pkg/__init__.py": source("2.0"), "settings.py": source("2.0")}
        modules = ("pkg", "settings")
        old_view, new_view = {"pkg": "1.0", "settings": "1.0"}, {"pkg": "2.0", "settings": "2.0"}
        for twin in TWINS:
            for released in (True, False):
                with self.subTest(twin, released_a_second_into_the_swap=released):
                    folder = os.path.join(wine.case_folder(), "app")
                    app = app_with_update(folder, twin, installed, staged)
                    held = os.path.join(app.folder, "site-packages", "settings.py")
                    with held_open(held) as stop, concurrent.futures.ThreadPoolExecutor(1) as pool:
                        starting = pool.submit(start, app, modules)
                        if released:
                            # The record loses "installed" just before the first move.
                            self.assertTrue(
                                wait_until(
                                    lambda: "installed" not in record(app),
                                    lambda: not starting.done(),
                                ),
                                "the start never reached the swap",
                            )
                            time.sleep(1.0)  # the scanner's hold, within the bound
                            write(stop, b"")
                        result = starting.result(timeout=300)
                    if released:
                        self.assertEqual(
                            result, (0, [], {"update_error": None, "seen": new_view})
                        )
                        self.assertEqual((installed_tree(app), record(app)), (staged, APPLIED))
                        self.assertIsNone(failure_record(app))
                        continue
                    exit_code, boxes, report = result
                    self.assertEqual((exit_code, boxes, report["seen"]), (0, [], old_view))
                    self.assertIn("WinError 32", report["update_error"])
                    self.assertEqual(installed_tree(app), installed)
                    # The start may have dropped "installed" from the record before it failed.
                    self.assertEqual(
                        (record(app)["version"], record(app)["need_copy"]), ("2.0", True)
                    )
                    self.assertIn("version: 2.0\nerror: ", failure_record(app))
                    self.assertIn("WinError 32", failure_record(app))
                    self.assertEqual(
                        start(app, modules), (0, [], {"update_error": None, "seen": new_view})
                    )
                    self.assertEqual((installed_tree(app), record(app)), (staged, APPLIED))
                    self.assertIsNone(failure_record(app))


if __name__ == "__main__":
    unittest.main()
