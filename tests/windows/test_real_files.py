"""Windows files as a machine with scanners and indexers has them, on the real CPython 3.8 for
Windows under Wine, for the update module and its Python twin: a file of the installed
version that another program holds open without delete sharing while the swap renames it,
an application folder whose paths pass MAX_PATH, and the widening of such paths."""
import concurrent.futures
import contextlib
import json
import ntpath
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

from testing.apps import lay_out
from testing.files import read, write
from testing.realruntime import RealApp, failure_record, installed_tree, record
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
    # Wine now and then fails a start before the program runs (see Wine.run_desktop): a
    # holder that ended without a word (its own failures are 100 to 102) is started again.
    for attempt in range(3):
        holder = subprocess.Popen(
            ["wine", os.path.join(STANDINS, "hold_open.exe"), win(path), win(ready), win(stop)],
            env=wine.env,
        )
        if wait_until(lambda: os.path.exists(ready), lambda: holder.poll() is None):
            break
        if holder.wait(timeout=60) in (100, 101, 102) or attempt == 2:
            raise AssertionError("the holder did not open %s: %s" % (path, holder.returncode))
        sys.stderr.write("wine did not start the holder: status %d\n" % holder.returncode)
    try:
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
                        self.assertEqual(result, (0, [], {"update_error": None, "seen": new_view}))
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


WIDEN_FROM = 248  # CreateDirectoryW's limit, the lowest of the calls the update makes
PREFIX = "\\\\?\\"


def widened_by_both(paths: list, folder: str) -> dict:
    """Each twin's widening of `paths`, with `folder` the current one: the one that the update
    module and the launcher share (the widen stand-in) and the staging module's, on the real
    CPython."""
    out = os.path.join(folder, "module.txt")
    done = subprocess.run(
        ["wine", os.path.join(STANDINS, "widen.exe"), win(out)] + paths,
        cwd=folder,
        env=wine.env,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        timeout=120,
    )
    if done.returncode != 0:
        raise AssertionError("widen.exe failed with %d" % done.returncode)
    module = read(out).decode("utf-16-le").split("\n")[:-1]
    write(os.path.join(folder, "paths.json"), json.dumps(paths).encode())
    program = RealApp(
        os.path.join(folder, "twin"),
        "import json, os, sys\n"
        "sys.path.insert(0, os.environ['STAGE'])\n"
        "from zolvane_stage.files import _windows\n"
        "os.chdir(os.environ['HERE'])\n"
        "paths = json.load(open('paths.json', encoding='utf-8'))\n"
        "json.dump([_windows.widen(p) for p in paths], open('twin.json', 'w', encoding='utf-8'))\n",
    )
    env = dict(STAGE=win(place_staging(os.path.join(folder, "stage"))), HERE=win(folder))
    if program.run(wine, env=env) != (0, []):
        raise AssertionError("the staging module's widening failed")
    return {
        "update module": module,
        "staging module": json.loads(read(os.path.join(folder, "twin.json"))),
    }


class WideningTest(unittest.TestCase):
    """A path whose full form, or the path as given, reaches CreateDirectoryW's limit goes to
    the system absolute, normalised and prefixed; any other as it is."""

    maxDiff = None

    def test_each_twin_widens_as_the_table_says(self):
        folder = wine.case_folder()
        here = win(folder)

        def long(length: int, head: str = "C:\\") -> str:
            return head + "a" * (length - len(head))

        rows = [
            ("short", "C:\\Users\\me\\app\\site-packages", None),
            ("one short of the limit", long(WIDEN_FROM - 1), None),
            ("at the limit", long(WIDEN_FROM), PREFIX + long(WIDEN_FROM)),
            ("MAX_PATH", long(260), PREFIX + long(260)),
            (
                "dots and slashes",
                long(WIDEN_FROM) + "\\.\\b\\..\\c/d",
                PREFIX + long(WIDEN_FROM) + "\\c\\d",
            ),
            ("long until normalised", "C:\\" + "a\\..\\" * 70 + "b", PREFIX + "C:\\b"),
            ("a share, short", "\\\\server\\share\\app", None),
            (
                "a share",
                long(300, "\\\\server\\share\\"),
                PREFIX + "UNC\\" + long(300, "\\\\server\\share\\")[2:],
            ),
            ("already prefixed", PREFIX + long(300) + "/x/../y", None),
            ("a device path", "\\\\.\\" + long(300), None),
            ("relative, short", "site-packages\\pkg", None),
            (
                "relative, at the limit in full",
                "r" * (WIDEN_FROM - len(here) - 1),
                PREFIX + here + "\\" + "r" * (WIDEN_FROM - len(here) - 1),
            ),
            ("relative, one short in full", "r" * (WIDEN_FROM - len(here) - 2), None),
        ]
        found = widened_by_both([path for _, path, _ in rows], folder)
        for twin, widened in found.items():
            self.assertEqual(len(widened), len(rows), twin)
            for (case, path, expected), got in zip(rows, widened):
                with self.subTest(case, twin=twin):
                    self.assertEqual(got, path if expected is None else expected)


# A path the trace shows: its text in Wine's escaping, and "..." where Wine cut it short.
_DOS_PATH = re.compile(
    r'^(\w+):trace:file:RtlDosPathNameToNtPathName_U_WithStatus \(L"((?:[^"\\]|\\.)*)"(\.\.\.)?'
)


def long_paths_of_the_update(trace: str, folder: str):
    """The paths of the update's files (the application folder's site-packages, update and
    record) that the update's calls name (between the script's two markers, on its thread)
    whose full form reaches the limit, split into (widened, passed as they were). The
    interpreter's own imports meanwhile are not the update's."""
    ours = tuple(ntpath.join(folder, name) for name in ("site-packages", "update", "__version__"))
    widened, bare, thread = [], [], None
    for line in trace.splitlines():
        if thread is None:
            if "zolvane-update-begins" in line:
                thread = line.split(":", 1)[0]
            continue
        if "zolvane-update-ends" in line:
            break
        match = _DOS_PATH.match(line)
        if not match or match.group(1) != thread:
            continue
        path = match.group(2).replace("\\\\", "\\")
        prefixed = path.startswith(PREFIX)
        full = path[len(PREFIX) :] if prefixed else ntpath.normpath(ntpath.join(folder, path))
        if full.startswith(ours) and (match.group(3) or len(full) >= WIDEN_FROM):
            (widened if prefixed else bare).append(path)
    return widened, bare


@contextlib.contextmanager
def standard_error_into(path: str):
    """Wine writes its trace to the standard error its programs inherit from this process."""
    saved = os.dup(2)
    try:
        with open(path, "wb") as f:
            os.dup2(f.fileno(), 2)
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)


def long_path_switch():
    """The registry's LongPathsEnabled in the prefix, None where it is not set."""
    done = subprocess.run(
        ["wine", "reg", "query", "HKLM\\System\\CurrentControlSet\\Control\\FileSystem"],
        env=wine.env,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=120,
    )
    found = re.search(r"LongPathsEnabled\s+REG_DWORD\s+0x([0-9a-fA-F]+)", done.stdout)
    return int(found.group(1), 16) if found else None


class LongPathTest(unittest.TestCase):
    r"""An application folder whose site-packages paths pass MAX_PATH (a long user profile, a
    deep package). On Windows only a path with the \\?\ prefix passes it when the registry's
    long-path switch is off, as it is by default; Wine 8 takes any length whatever the switch
    says, so the start must apply the update and Wine's trace of the update's file calls
    must show every path that reaches the limit prefixed."""

    maxDiff = None

    def test_an_update_applies_where_site_packages_paths_pass_max_path(self):
        self.assertIn(long_path_switch(), (None, 0), "the prefix lets long paths through")
        deep = "pkg/" + "/".join("level%d_%s" % (i, "x" * 40) for i in range(2))
        module = deep.replace("/", ".") + ".deep"
        installed = {"pkg/__init__.py": source("1.0"), deep + "/deep.py": source("1.0")}
        staged = {
            "pkg/__init__.py": source("2.0"),
            deep + "/deep.py": source("2.0"),
            deep + "/added.py": source("2.0"),
        }
        modules = ("pkg", module, module[: -len("deep")] + "added")
        for number, twin in enumerate(TWINS):
            with self.subTest(twin):
                case = wine.case_folder()
                # The folder itself stays short of MAX_PATH: Wine starts no program in a
                # longer current folder.
                folder = os.path.join(case, "app-%d-" % number + "f" * (200 - len(win(case))))
                app = app_with_update(folder, twin, installed, staged)
                longest = max(len(win(os.path.join(folder, "site-packages", p))) for p in staged)
                self.assertGreater(longest, 260)
                trace = os.path.join(case, "trace.txt")
                with standard_error_into(trace):
                    result = start(app, modules, {"WINEDEBUG": "-all,trace+file"})
                self.assertEqual(
                    result,
                    (0, [], {"update_error": None, "seen": {m: "2.0" for m in modules}}),
                )
                self.assertEqual((installed_tree(app), record(app)), (staged, APPLIED))
                self.assertIsNone(failure_record(app))
                with open(trace, encoding="utf-8", errors="replace") as f:
                    widened, bare = long_paths_of_the_update(f.read(), win(folder))
                self.assertEqual(bare, [])
                self.assertTrue(widened, "the trace shows no long path of the update")


class ReadOnlyTest(unittest.TestCase):
    """The read-only attribute, the one permission bit Windows has, as both twins handle it: a
    staged read-only file is installed read-only, and the installed one it replaces goes with
    the work folder, which Windows refuses until the attribute is cleared."""

    def test_each_twin_keeps_the_attribute_and_removes_a_file_that_has_it(self):
        installed = {"fixed.py": source("1.0"), "mod.py": source("1.0")}
        staged = {"fixed.py": source("2.0"), "mod.py": source("2.0")}
        for twin in TWINS:
            with self.subTest(twin):
                app = app_with_update(
                    os.path.join(wine.case_folder(), "app"), twin, installed, staged
                )
                # Wine keeps the attribute as a file without write permission.
                for folder in ("site-packages", os.path.join("update", "update")):
                    os.chmod(os.path.join(app.folder, folder, "fixed.py"), 0o444)
                result = start(app, ("fixed", "mod"))
                self.assertEqual(
                    result, (0, [], {"update_error": None, "seen": {"fixed": "2.0", "mod": "2.0"}})
                )
                self.assertEqual((installed_tree(app), record(app)), (staged, APPLIED))
                fixed = os.stat(os.path.join(app.folder, "site-packages", "fixed.py")).st_mode
                self.assertEqual(fixed & 0o222, 0, oct(fixed))
                self.assertFalse(os.path.lexists(os.path.join(app.folder, "update", "work")))


# Names the file system takes for one or two (the pairs of pack/tests/test_windows_names.py).
PAIRS = [
    ("Key.py", "key.py"),
    ("\u00e9.py", "\u00c9.py"),
    ("\u1f80", "\u1f88"),
    ("stra\u00dfe.py", "STRASSE.py"),
    ("\u0131.py", "I.py"),
    ("\u017f.py", "S.py"),
    ("\u01c5.py", "\u01c4.py"),
    ("\u03c2.py", "\u03a3.py"),
]
# For each pair: whether a file of the second name could be made beside one of the first
# (the file system's verdict), and the staging module's same_name (CompareStringOrdinal).
NAMES = """\
import json, os, sys
sys.path.insert(0, os.environ["STAGE"])
from zolvane_stage import files
os.chdir(os.environ["HERE"])
seen = []
for a, b in json.loads(os.environ["PAIRS"]):
    open(a, "w").close()
    try:
        os.close(os.open(b, os.O_WRONLY | os.O_CREAT | os.O_EXCL))
        one = False
        os.remove(b)
    except FileExistsError:
        one = True
    os.remove(a)
    seen.append([one, files.same_name(a, b)])
json.dump(seen, open("seen.json", "w"))
"""


class SameNameTest(unittest.TestCase):
    def test_the_python_twin_and_the_rule_take_names_for_one_as_the_file_system_does(self):
        from zolvane_stage import windows_names

        folder = wine.case_folder()
        here = os.path.join(folder, "here")
        os.makedirs(here)
        program = RealApp(os.path.join(folder, "twin"), NAMES)
        env = dict(
            STAGE=win(place_staging(os.path.join(folder, "stage"))),
            HERE=win(here),
            PAIRS=json.dumps(PAIRS),
        )
        self.assertEqual(program.run(wine, env=env), (0, []))
        seen = json.loads(read(os.path.join(here, "seen.json")))
        rule = [windows_names.key(a) == windows_names.key(b) for a, b in PAIRS]
        self.assertEqual(
            [(pair, fs, twin) for pair, (fs, twin) in zip(PAIRS, seen)],
            [(pair, one, one) for pair, one in zip(PAIRS, rule)],
        )


if __name__ == "__main__":
    unittest.main()
