"""The update path's safety on the real CPython 3.8 for Windows under Wine: starts of one
application at the same time, a start while another instance runs, a file of the
installed version that another program holds open, and a staged name outside the ANSI
code page. Whatever happens, a start ends well (exit 0, no box), runs one whole version,
and leaves either the installed version with the update pending or the whole update in
place with the flag cleared."""
import functools
import json
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest

from testing.apps import lay_out
from testing.files import read, write
from testing.realruntime import RUNTIME, RealApp, installed_tree, record
from testing.staging import place_staging
from testing.wine import STANDINS, WineModule, run_together, win

wine = WineModule()


def zolvane_stage_file() -> str:
    import zolvane_stage

    return zolvane_stage.__file__


setUpModule, tearDownModule = wine.open, wine.close


# The application imports the update module from its folder, then the modules IMPORT names
# (a JSON list) and writes what it found to REPORT: each module's VERSION, or where it was
# loaded from when it has none, or null when it is missing. With PEERS (the reports of
# instances started with it) it stays until they are all written, and writes to
# REPORT.together whether they were: if each saw them all, none had ended when the last was
# written, so all ran (past the update module's import) at once. (A file of its own: a peer's
# look at REPORT opens it under Wine, which would fail replacing it.) With STOP it then waits
# for that file, imports LATER and writes the report again. ENTRY stands for how it imports
# the update module: as is (a failure is the launcher's box and exit status 1), or as the
# generated entry does, where a failure leaves the installed version to run.
SCRIPT = """\
import importlib, json, os, sys, time
report = {"update_error": None}
os.chdir(os.path.dirname(os.path.abspath(__file__)))
ENTRY
importlib.invalidate_caches()


def versions(names):
    seen = {}
    for name in names:
        try:
            module = importlib.import_module(name)
        except ImportError:
            seen[name] = None
        else:
            # A folder that lost its __init__.py imports as a namespace package, with no file.
            place = module.__file__ and os.path.relpath(module.__file__, sys.ZOLVANE_HOME).replace(os.sep, "/")
            seen[name] = getattr(module, "VERSION", place)
    return seen


def save():
    with open(os.environ["REPORT"] + ".tmp", "w", encoding="utf-8") as f:
        json.dump(report, f)
    os.replace(os.environ["REPORT"] + ".tmp", os.environ["REPORT"])


report["seen"] = versions(json.loads(os.environ["IMPORT"]))
save()
if os.environ.get("PEERS"):
    peers = json.loads(os.environ["PEERS"])
    deadline = time.monotonic() + 120
    while not all(os.path.exists(peer) for peer in peers) and time.monotonic() < deadline:
        time.sleep(0.05)
    with open(os.environ["REPORT"] + ".together", "w") as f:
        json.dump(all(os.path.exists(peer) for peer in peers), f)
if os.environ.get("STOP"):
    for _ in range(2000):
        if os.path.exists(os.environ["STOP"]):
            break
        time.sleep(0.05)
    report["later"] = versions(json.loads(os.environ["LATER"]))
    save()
"""
DIRECT = "import delvarine"
AS_ENTRY = """\
try:
    import delvarine
except Exception as error:
    report["update_error"] = "%s: %s" % (type(error).__name__, error)
    print("The update could not be applied (%s); the installed version starts." % error, file=sys.stderr)"""

with open(os.path.join(RUNTIME, "select.pyd"), "rb") as _f:
    # A small extension module that needs only system libraries and python38.dll.
    SELECT = _f.read()


def source(version: str, note: str = "") -> bytes:
    # The versions differ in size too: a cached bytecode file is checked by the source's
    # size and time, and a copy may keep the time.
    return ('VERSION = "%s"%s\n' % (version, note)).encode()


def app_with_update(
    name: str, installed: dict, staged: dict, script: str = DIRECT, version_record: bytes = None
) -> RealApp:
    """An application folder with version 1.0 installed (`installed`: site-packages path ->
    bytes) and 2.0 staged (`staged`: update/update path -> bytes) with the flag set."""
    app = RealApp(
        os.path.join(wine.case_folder(), name), SCRIPT.replace("ENTRY", script), module=True
    )
    lay_out(os.path.join(app.folder, "site-packages"), installed)
    lay_out(os.path.join(app.folder, "update", "update"), staged)
    write(os.path.join(app.folder, "__version__"), version_record or PENDING)
    return app


PENDING = b'{"version": "2.0", "need_copy": true, "installed": "1.0"}'
APPLIED = {"version": "2.0", "need_copy": False}


def leftovers(app: RealApp) -> list:
    """What a start must not leave behind: its temporary record, its work folder."""
    found = [
        name
        for name in os.listdir(app.folder)
        if name.startswith("__version__.") and name.endswith(".tmp")
    ]
    return found + (
        ["update/work"] if os.path.lexists(os.path.join(app.folder, "update", "work")) else []
    )


def start(app: RealApp, modules, report: str = None, **env):
    """Starts the application from the desktop; returns (exit code, boxes, report or None)."""
    report = report or os.path.join(wine.case_folder(), "report.json")
    exit_code, boxes = app.run(
        wine, start=app.folder, env=dict(env, REPORT=win(report), IMPORT=json.dumps(list(modules)))
    )
    if not os.path.exists(report):
        return exit_code, boxes, None
    with open(report, encoding="utf-8") as f:
        return exit_code, boxes, json.load(f)


def wait_for(path: str, alive) -> bool:
    for _ in range(1200):
        if os.path.exists(path) or not alive():
            break
        time.sleep(0.05)
    return os.path.exists(path)


# A package replaced (a module in it removed, one added), a module replaced, one added and
# one the update leaves alone.
OLD = {
    "pkg/__init__.py": source("1.0"),
    "pkg/old.py": source("1.0"),
    "greeting.py": source("1.0"),
    "other.py": source("1.0", "  # kept"),
}
STAGED = {
    "pkg/__init__.py": source("2.0", "  # new"),
    "pkg/new.py": source("2.0", "  # new"),
    "greeting.py": source("2.0", "  # new"),
    "added.py": source("2.0", "  # new"),
}
NEW = dict(STAGED, **{"other.py": OLD["other.py"]})
MODULES = ("greeting", "pkg", "pkg.old", "pkg.new", "added", "other")
OLD_VIEW = {
    "greeting": "1.0",
    "pkg": "1.0",
    "pkg.old": "1.0",
    "pkg.new": None,
    "added": None,
    "other": "1.0",
}
NEW_VIEW = {
    "greeting": "2.0",
    "pkg": "2.0",
    "pkg.old": None,
    "pkg.new": "2.0",
    "added": "2.0",
    "other": "1.0",
}


class ConcurrentStartsTest(unittest.TestCase):
    """Instances started together: at most one applies, and only while it runs alone."""

    maxDiff = None
    ROUNDS = ((2, 14), (3, 8))  # (instances, rounds)

    def test_starts_together_leave_one_whole_version(self):
        outcomes = []
        for instances, rounds in self.ROUNDS:
            for number in range(rounds):
                with self.subTest(instances=instances, round=number):
                    outcomes.append(
                        (instances, self.round(instances, "together-%d-%d" % (instances, number)))
                    )
        # What the rounds did, for the log: how often the update went in while they ran.
        for instances, _ in self.ROUNDS:
            done = [applied for n, applied in outcomes if n == instances]
            sys.stderr.write(
                "\n%d rounds of %d instances: applied in %d, left pending in %d "
                % (len(done), instances, done.count(True), done.count(False))
            )

    def round(self, instances: int, name: str) -> bool:
        app = app_with_update(name, OLD, STAGED)
        folder = wine.case_folder()
        reports = [os.path.join(folder, "%d.json" % n) for n in range(instances)]
        peers = json.dumps([win(report) for report in reports])
        results = run_together(
            functools.partial(start, app, MODULES, report, PEERS=peers) for report in reports
        )
        for exit_code, boxes, _ in results:
            self.assertEqual((exit_code, boxes), (0, []))
        # Wine ran them at once, not one after the other.
        together = [json.loads(read(report + ".together")) for report in reports]
        self.assertEqual(together, [True] * instances)
        tree, applied = (
            installed_tree(app),
            read(os.path.join(app.folder, "__version__")) != PENDING,
        )
        # The instances ran at the same time: an update applied while any of them ran is
        # one applied under a running instance, which then saw the old version.
        if applied:
            self.assertEqual((tree, record(app)), (NEW, APPLIED))
        else:
            self.assertEqual(tree, OLD)
        self.assertEqual(
            [report["seen"] for _, _, report in results],
            [NEW_VIEW if applied else OLD_VIEW] * instances,
        )
        self.assertEqual(leftovers(app), [])

        self.assertEqual(start(app, MODULES), (0, [], {"update_error": None, "seen": NEW_VIEW}))
        self.assertEqual((installed_tree(app), record(app)), (NEW, APPLIED))
        self.assertEqual(leftovers(app), [])
        return applied


class StartWhileRunningTest(unittest.TestCase):
    """A start while an instance runs the installed version, which has loaded an extension
    module from the package that the update replaces, runs that version too and leaves it
    alone; the first start after the instance ends applies the update."""

    maxDiff = None

    def test_running_instance_keeps_its_version(self):
        installed = {
            "pkg/__init__.py": source("1.0"),
            "pkg/lazy.py": source("1.0"),
            "pkg/select.pyd": SELECT,
            "other.py": source("1.0"),
        }
        staged = {
            "pkg/__init__.py": source("2.0", "  # new"),
            "pkg/lazy.py": source("2.0", "  # new"),
            "pkg/select.pyd": SELECT,
            "pkg/new.py": source("2.0", "  # new"),
        }
        app = app_with_update(
            "running", installed, {}, version_record=b'{"version": "1.0", "need_copy": false}'
        )

        stop = os.path.join(wine.case_folder(), "stop")
        first = {}
        report = os.path.join(wine.case_folder(), "first.json")
        env = dict(
            REPORT=win(report),
            IMPORT=json.dumps(["pkg", "pkg.select"]),
            STOP=win(stop),
            LATER=json.dumps(["pkg.lazy"]),
        )
        runner = threading.Thread(
            target=lambda: first.update(result=app.run(wine, start=app.folder, env=env))
        )
        runner.start()
        try:
            self.assertTrue(wait_for(report, runner.is_alive), "the first instance did not start")
            with open(report, encoding="utf-8") as f:
                self.assertEqual(
                    json.load(f)["seen"],
                    {"pkg": "1.0", "pkg.select": "site-packages/pkg/select.pyd"},
                )

            # Now an update of pkg is staged, and a second instance starts.
            for path, data in staged.items():
                write(os.path.join(app.folder, "update", "update", path), data)
            write(os.path.join(app.folder, "__version__"), PENDING)
            self.assertEqual(
                start(app, ["pkg", "pkg.lazy"]),
                (0, [], {"update_error": None, "seen": {"pkg": "1.0", "pkg.lazy": "1.0"}}),
            )
            self.assertEqual(installed_tree(app), installed)
            self.assertEqual(read(os.path.join(app.folder, "__version__")), PENDING)
        finally:
            write(stop, b"")
            runner.join()
        self.assertEqual(first["result"], (0, []))
        with open(report, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["later"], {"pkg.lazy": "1.0"})

        self.assertEqual(
            start(app, ["pkg", "pkg.lazy", "pkg.new", "pkg.select"]),
            (
                0,
                [],
                {
                    "update_error": None,
                    "seen": {
                        "pkg": "2.0",
                        "pkg.lazy": "2.0",
                        "pkg.new": "2.0",
                        "pkg.select": "site-packages/pkg/select.pyd",
                    },
                },
            ),
        )
        self.assertEqual(
            (installed_tree(app), record(app)),
            (dict(staged, **{"other.py": installed["other.py"]}), APPLIED),
        )
        self.assertEqual(leftovers(app), [])


class HeldFileTest(unittest.TestCase):
    """Another program holds a file that the update replaces open without delete sharing,
    while no instance runs. Where the held file cannot be moved, the start runs the installed
    version and changes nothing, and once the file is closed the next start applies the whole
    update. A folder holding it may be movable (Wine moves it; Windows is said to refuse):
    then the whole update goes in at once and the old folder waits in update/work for a later
    start. Either way every start runs one whole version."""

    maxDiff = None

    def test_held_file_keeps_the_installed_version(self):
        installed = {
            "pkg/__init__.py": source("1.0"),
            "pkg/a.py": source("1.0"),
            "pkg/b.py": source("1.0"),
            "settings.py": source("1.0"),
        }
        staged = {
            "pkg/__init__.py": source("2.0", "  # new"),
            "pkg/a.py": source("2.0", "  # new"),
            "settings.py": source("2.0", "  # new"),
            "added.py": source("2.0", "  # new"),
        }
        modules = ("pkg", "pkg.a", "pkg.b", "settings", "added")
        old_view = {"pkg": "1.0", "pkg.a": "1.0", "pkg.b": "1.0", "settings": "1.0", "added": None}
        new_view = {"pkg": "2.0", "pkg.a": "2.0", "pkg.b": None, "settings": "2.0", "added": "2.0"}
        rows = [
            ("a file of the replaced package", "pkg/a.py", True),
            # What the start moved or put in place before it meets this one must go back.
            ("a replaced module", "settings.py", False),
        ]
        for number, (case, held, in_a_folder) in enumerate(rows):
            with self.subTest(case):
                app = app_with_update("held-%d" % number, installed, staged, AS_ENTRY)
                folder = wine.case_folder()
                ready, stop = os.path.join(folder, "ready"), os.path.join(folder, "stop")
                holder = subprocess.Popen(
                    [
                        "wine",
                        os.path.join(STANDINS, "hold_open.exe"),
                        win(os.path.join(app.folder, "site-packages", held)),
                        win(ready),
                        win(stop),
                    ],
                    env=wine.env,
                )
                try:
                    self.assertTrue(
                        wait_for(ready, lambda: holder.poll() is None),
                        "the holder did not open the file",
                    )
                    exit_code, boxes, report = start(app, modules)
                finally:
                    write(stop, b"")
                    holder.wait(timeout=60)
                self.assertEqual((exit_code, boxes), (0, []))
                if in_a_folder and report["seen"] == new_view:
                    self.assertEqual((installed_tree(app), record(app)), (staged, APPLIED))
                    self.assertEqual(leftovers(app), ["update/work"])
                    self.assertEqual(
                        start(app, modules), (0, [], {"update_error": None, "seen": new_view})
                    )
                    self.assertEqual(leftovers(app), [])
                    continue
                self.assertEqual(report["seen"], old_view)
                self.assertEqual(installed_tree(app), installed)
                # The start may have dropped "installed" from the record before it failed.
                self.assertEqual((record(app)["version"], record(app)["need_copy"]), ("2.0", True))
                self.assertEqual([name for name in leftovers(app) if name != "update/work"], [])

                self.assertEqual(
                    start(app, modules), (0, [], {"update_error": None, "seen": new_view})
                )
                self.assertEqual((installed_tree(app), record(app)), (staged, APPLIED))
                self.assertEqual(leftovers(app), [])


# Holds RECORD open, as SHARE says (a plain open(), which shares reading and writing, or
# also deletion, as the update module's own reads share it), from READY until a writer's
# temporary record appears beside it and a moment longer, or until STOP: a reader that
# overlaps the writer's rename.
RECORD_HOLDER = """\
import ctypes, os, time
from ctypes import wintypes
record = os.environ["RECORD"]
kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
kernel32.CreateFileW.restype = wintypes.HANDLE
if os.environ["SHARE"] == "delete":
    # GENERIC_READ; FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE; OPEN_EXISTING
    held = kernel32.CreateFileW(record, 0x80000000, 7, None, 3, 0x80, None)
    assert held != wintypes.HANDLE(-1).value, ctypes.get_last_error()
    close = lambda: kernel32.CloseHandle(wintypes.HANDLE(held))
else:
    close = open(record, "rb").close
open(os.environ["READY"], "w").close()
folder = os.path.dirname(record)
deadline = time.monotonic() + 60
while time.monotonic() < deadline and not os.path.exists(os.environ["STOP"]):
    if any(n.startswith("__version__.") and n.endswith(".tmp") for n in os.listdir(folder)):
        time.sleep(0.3)
        break
    time.sleep(0.002)
close()
"""


class RecordReadMeanwhileTest(unittest.TestCase):
    """Another process reads `__version__` (an idle start's check, a stage's read) just as a
    start renames the new record over it. Windows refuses to replace a file that is open,
    whatever its opener shares, but a reader holds it only for the read: the start waits for
    it and applies the whole update, in the compiled update module and in its Python twin."""

    maxDiff = None

    def test_start_applies_while_the_record_is_read(self):
        rows = [
            ("compiled, open()", "compiled", "open"),
            ("compiled, sharing deletion", "compiled", "delete"),
            ("python twin, open()", "python", "open"),
            ("python twin, sharing deletion", "python", "delete"),
        ]
        for number, (case, module, share) in enumerate(rows):
            with self.subTest(case):
                app = app_with_update("read-%d" % number, OLD, STAGED, AS_ENTRY)
                if module == "python":
                    lib = os.path.join(app.folder, "lib")
                    for name in os.listdir(lib):
                        os.remove(os.path.join(lib, name))
                    shutil.copy(os.environ["DELVARINE_REFERENCE"], lib)
                    place_staging(lib)
                folder = wine.case_folder()
                ready, stop = os.path.join(folder, "ready"), os.path.join(folder, "stop")
                holder = RealApp(os.path.join(folder, "holder"), RECORD_HOLDER)
                env = dict(
                    RECORD=win(os.path.join(app.folder, "__version__")),
                    SHARE=share,
                    READY=win(ready),
                    STOP=win(stop),
                )
                held = {}
                runner = threading.Thread(
                    target=lambda: held.update(result=holder.run(wine, start=folder, env=env))
                )
                runner.start()
                try:
                    self.assertTrue(
                        wait_for(ready, runner.is_alive), "the holder did not open the record"
                    )
                    result = start(app, MODULES)
                finally:
                    write(stop, b"")
                    runner.join()
                self.assertEqual(held["result"], (0, []))
                self.assertEqual(result, (0, [], {"update_error": None, "seen": NEW_VIEW}))
                self.assertEqual((installed_tree(app), record(app)), (NEW, APPLIED))
                self.assertEqual(leftovers(app), [])


class NameOutsideTheCodePageTest(unittest.TestCase):
    """The streams of a start from the desktop encode to the ANSI code page (cp1252 here):
    a staged name outside it must not fail the start."""

    maxDiff = None

    def test_staged_module_with_a_cyrillic_name(self):
        app = app_with_update(
            "cyrillic",
            {"greeting.py": source("1.0")},
            {"модуль.py": source("2.0", "  # new"), "greeting.py": source("2.0", "  # new")},
        )
        self.assertEqual(
            start(app, ["модуль", "greeting"]),
            (0, [], {"update_error": None, "seen": {"модуль": "2.0", "greeting": "2.0"}}),
        )
        self.assertEqual(
            (installed_tree(app), record(app)),
            (
                {"модуль.py": source("2.0", "  # new"), "greeting.py": source("2.0", "  # new")},
                APPLIED,
            ),
        )
        self.assertEqual(leftovers(app), [])


# A stage of the build NEW over the pending update of APP, which it completes first; its swap
# holds the instances lock exclusively until RELEASE exists or HOLD seconds have passed.
STAGER = """\
import os, sys, time
sys.path.insert(0, os.environ["PACK"])
import zolvane_stage
def step(name):
    if name == "swap":
        open(os.environ["AT_SWAP"], "w").close()
        deadline = time.monotonic() + float(os.environ["HOLD"])
        while time.monotonic() < deadline and not os.path.exists(os.environ["RELEASE"]):
            time.sleep(0.01)
zolvane_stage.stage(os.environ["APP"], os.environ["NEW"], checkpoint=step)
"""
PACK = os.path.dirname(os.path.dirname(os.path.abspath(zolvane_stage_file())))


class OneVersionPerProcessTest(unittest.TestCase):
    """A start behind a stage that holds the instances lock exclusively (completing a pending
    update) runs one version, or, when it cannot register, nothing."""

    maxDiff = None

    def test_a_start_behind_a_long_exclusive_hold_never_runs_two_versions(self):
        tree = {
            v: {"mod.py": source(v), "mod_late.py": source(v, "  # late")}
            for v in ("1.0", "2.0", "3.0")
        }
        for number, hold in enumerate((1.0, None)):
            with self.subTest(hold=hold):
                app = app_with_update("hold-%d" % number, tree["1.0"], tree["2.0"], DIRECT)
                folder = wine.case_folder()
                new = os.path.join(folder, "build-3.0")
                lay_out(os.path.join(new, "site-packages"), tree["3.0"])
                write(os.path.join(new, "__version__"), b'{"version": "3.0", "need_copy": false}')
                stager = RealApp(os.path.join(folder, "stager"), STAGER, name="stager")
                at_swap, release, stop = (
                    os.path.join(folder, n) for n in ("at-swap", "release", "stop")
                )
                env = {
                    "PACK": win(PACK),
                    "APP": win(app.folder),
                    "NEW": win(new),
                    "AT_SWAP": win(at_swap),
                    "RELEASE": win(release),
                    "HOLD": str(hold or 300),
                }
                staged = {}
                holder = threading.Thread(
                    target=lambda: staged.update(result=stager.run(wine, start=folder, env=env))
                )
                holder.start()
                try:
                    self.assertTrue(wait_for(at_swap, holder.is_alive), "the stage never swapped")
                    report = os.path.join(folder, "report.json")
                    started = {}
                    instance = threading.Thread(
                        target=lambda: started.update(
                            result=start(app, ["mod"], report, STOP=win(stop), LATER='["mod_late"]')
                        )
                    )
                    instance.start()
                    if wait_for(report, instance.is_alive) and hold:
                        holder.join(timeout=300)  # the later import once the stage is over
                    write(stop, b"")
                    instance.join(timeout=300)
                finally:
                    write(release, b"")
                    holder.join(timeout=300)
                self.assertEqual(staged["result"], (0, []))
                exit_code, boxes, seen = started["result"]
                if hold is None:
                    # It could not register: nothing of the application ran, and the box says why.
                    self.assertEqual((exit_code, seen), (1, None))
                    self.assertEqual(len(boxes), 1, boxes)
                    self.assertIn("TimeoutError", boxes[0]["text"])
                    self.assertIn("nothing of the application ran", boxes[0]["text"])
                    os.remove(stop)
                    write(stop, b"")
                    exit_code, boxes, seen = start(
                        app, ["mod"], STOP=win(stop), LATER='["mod_late"]'
                    )
                self.assertEqual((exit_code, boxes, seen["update_error"]), (0, [], None))
                # One version: 2.0, when the stage still held __version__.lock after the
                # start's wait, or 3.0, which the start applied once the stage was done.
                version = seen["seen"]["mod"]
                self.assertIn(version, ("2.0", "3.0") if hold else ("3.0",))
                self.assertEqual(seen["later"], {"mod_late": version})


IDLE = b'{"version": "1.0", "need_copy": false}'


class NamesAsWindowsComparesThemTest(unittest.TestCase):
    """Names that differ in case only are one entry on Windows: a rename in case only is a
    replacement, applied whole; names of `remove` that Windows would rewrite are refused."""

    maxDiff = None

    def test_a_rename_in_case_only_is_applied_whole(self):
        meta = b"Metadata-Version: 2.1\nName: foo\nVersion: 1.0\n"
        # case, installed, the new build's site-packages, the modules imported
        rows = [
            ("a file", {"Foo.py": source("1.0")}, {"foo.py": source("1.0")}, ["foo"]),
            (
                "a package",
                {"MyPkg/__init__.py": source("1.0"), "MyPkg/Part.py": source("1.0")},
                {"mypkg/__init__.py": source("1.0"), "mypkg/part.py": source("1.0")},
                ["mypkg", "mypkg.part"],
            ),
            (
                "a dist-info",
                {"foo.py": source("1.0"), "Foo-1.0.dist-info/METADATA": meta},
                {"foo.py": source("1.0"), "foo-1.0.dist-info/METADATA": meta},
                ["foo"],
            ),
        ]
        import zolvane_stage

        for number, (case, old, new, modules) in enumerate(rows):
            for changed in (False, True):
                with self.subTest(case, new_bytes=changed):
                    if changed:
                        new = {p: b.replace(b"1.0", b"2.0") for p, b in new.items()}
                    app = app_with_update("case-%d-%d" % (number, changed), old, {}, AS_ENTRY, IDLE)
                    build = os.path.join(wine.case_folder(), "build")
                    lay_out(os.path.join(build, "site-packages"), new)
                    write(
                        os.path.join(build, "__version__"),
                        b'{"version": "2.0", "need_copy": false}',
                    )
                    zolvane_stage.stage(app.folder, build)
                    view = {m: "2.0" if changed else "1.0" for m in modules}
                    for _ in range(2):  # the start that applies it, and the next
                        self.assertEqual(
                            start(app, modules), (0, [], {"update_error": None, "seen": view})
                        )
                        self.assertEqual((installed_tree(app), record(app)), (new, APPLIED))
                        self.assertEqual(leftovers(app), [])

    def test_remove_names_that_windows_rewrites_refuse_the_record_and_move_nothing(self):
        old = {"mod.py": source("1.0"), "pkg/__init__.py": source("1.0")}
        for number, name in enumerate(["mod.py.", "pkg ", "pkg.", "...", ". .", "  "]):
            with self.subTest(name=name):
                pending = {
                    "version": "2.0",
                    "need_copy": True,
                    "installed": "1.0",
                    "remove": [name],
                }
                app = app_with_update(
                    "remove-%d" % number,
                    old,
                    {"added.py": source("2.0")},
                    AS_ENTRY,
                    json.dumps(pending).encode(),
                )
                self.assertEqual(
                    start(app, ["mod", "pkg", "added"]),
                    (
                        0,
                        [],
                        {
                            "update_error": "ValueError: an update removes only names of "
                            "site-packages entries: %r" % name,
                            "seen": {"mod": "1.0", "pkg": "1.0", "added": None},
                        },
                    ),
                )
                self.assertEqual((installed_tree(app), record(app)), (old, pending))
                self.assertEqual(leftovers(app), [])


if __name__ == "__main__":
    unittest.main()
