"""The script that `build --entry` generates, run by CPython 3.8 with a stand-in update
module that logs where it was imported: the update is applied from the application's
folder before the application's code is imported, the current directory is set back even
when that fails, an update that fails keeps no one from starting the installed version, and
children of multiprocessing do not apply it again."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from packtest import build_arguments, pack, write

STAND_IN = """import atexit, json, os, sys
def log(event):
    loaded = [name for name in ("app", "app.main", "greeting") if name in sys.modules]
    with open(os.environ["LOG"], "a") as f:
        f.write(json.dumps({"event": event, "cwd": os.getcwd(), "loaded": loaded}) + "\\n")
log("update")
if os.environ.get("FAIL"):
    atexit.register(log, "exit")
    raise OSError("the update failed")
if os.environ.get("UNREGISTERED"):
    raise TimeoutError(110, "another start held it", "./__instances__.lock")
applied = False
if os.environ.get("APPLIED") and not os.path.exists(os.environ["APPLIED"]):
    # An update applied by this start, the first: the staged entries stay in the staging
    # folder, the retired ones are gone from site-packages.
    open(os.environ["APPLIED"], "w").close()
    os.makedirs(os.path.join("update", "update"))
    for name in os.environ["NAMES"].split():
        open(os.path.join("update", "update", name), "w").close()
    for name in os.environ.get("REMOVED", "").split():
        os.remove(os.path.join("site-packages", name))
    # The record it read, as the update module keeps it.
    now_version_data = {"version": "2.0", "need_copy": True, "remove": os.environ.get("REMOVED", "").split()}
    applied = True
"""
MAIN = """import json, multiprocessing, os, sys
import greeting

def square(n):
    return n * n

def main():
    with open(os.environ["LOG"], "a") as f:
        f.write(json.dumps({"event": "main", "cwd": os.getcwd(), "module": __name__}) + "\\n")
    if os.environ.get("POOL"):
        multiprocessing.set_start_method(os.environ["POOL"])
        with multiprocessing.Pool(2) as pool:
            print(pool.map(square, [1, 2, 3]))
    return 7
"""


class EntryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zolvane-pack-entry-")
        source = os.path.join(cls.root, "src")
        os.makedirs(os.path.join(source, "app"))
        write(os.path.join(source, "app", "__init__.py"), "")
        write(os.path.join(source, "app", "main.py"), MAIN)
        write(os.path.join(source, "greeting.py"), "")
        done = pack(*build_arguments(source, os.path.join(cls.root, "out")))
        assert done.returncode == 0, done.stderr
        cls.folder = os.path.join(cls.root, "out", "Demo")
        cls.stand_in = os.path.join(cls.root, "stand-in")
        os.makedirs(cls.stand_in)
        write(os.path.join(cls.stand_in, "delvarine.py"), STAND_IN)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def start(self, folder=None, **env):
        folder = folder or self.folder
        start = tempfile.mkdtemp(dir=self.root)
        log = os.path.join(start, "log")
        path = os.pathsep.join([self.stand_in, os.path.join(folder, "site-packages")])
        done = subprocess.run(
            [sys.executable, os.path.join(folder, "Demo.py")],
            cwd=start,
            env=dict(os.environ, PYTHONPATH=path, LOG=log, **env),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            universal_newlines=True,
            timeout=120,
        )
        with open(log) as f:
            events = [json.loads(line) for line in f]
        return done, start, events

    def test_update_is_applied_in_the_application_folder_before_the_application_starts(self):
        done, start, events = self.start()
        self.assertEqual(done.returncode, 7, done.stderr)
        self.assertEqual(
            [(e["event"], e["cwd"]) for e in events], [("update", self.folder), ("main", start)]
        )
        self.assertEqual(
            events[0]["loaded"], [], "the application's code was imported before the update"
        )
        self.assertEqual(events[1]["module"], "app.main")

    def test_the_script_runs_on_a_site_packages_that_an_earlier_tool_updated(self):
        # Such an update has no zolvane_entry module: its staging package holds run_entry.
        folder = os.path.join(self.root, "earlier")
        shutil.copytree(self.folder, folder)
        site = os.path.join(folder, "site-packages")
        os.replace(
            os.path.join(site, "zolvane_entry.py"), os.path.join(site, "zolvane_stage", "entry.py")
        )
        for cache in (
            os.path.join(site, "__pycache__"),
            os.path.join(site, "zolvane_stage", "__pycache__"),
        ):
            for name in os.listdir(cache):
                if name.startswith(("zolvane_entry.", "entry.")):
                    os.remove(os.path.join(cache, name))
        # A start with nothing to apply needs no entry module; one that applied goes to it.
        for name, env in (("idle", {}), ("applied", {"NAMES": "greeting.py"})):
            with self.subTest(name):
                if env:
                    env["APPLIED"] = os.path.join(tempfile.mkdtemp(dir=self.root), "applied")
                done, start, events = self.start(folder, **env)
                shutil.rmtree(os.path.join(folder, "update"), ignore_errors=True)
                self.assertEqual(done.returncode, 7, done.stderr)
                self.assertEqual(
                    [(e["event"], e["cwd"]) for e in events], [("update", folder), ("main", start)]
                )

    def test_a_failed_update_sets_the_directory_back_says_so_and_starts_the_installed_version(self):
        done, start, events = self.start(FAIL="1")
        self.assertEqual(done.returncode, 7, done.stderr)
        self.assertEqual(
            done.stderr,
            "Demo: the update could not be applied, the installed version starts: "
            "OSError: the update failed\n",
        )
        self.assertEqual(
            [(e["event"], e["cwd"]) for e in events],
            [("update", self.folder), ("main", start), ("exit", start)],
        )

    def test_a_start_that_could_not_register_runs_nothing_and_says_so(self):
        done, start, events = self.start(UNREGISTERED="1")
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        self.assertEqual(done.stderr, "Demo could not start: another start held it\n")
        self.assertEqual([e["event"] for e in events], ["update"])
        self.assertEqual(events[0]["loaded"], [])

    def test_an_update_that_changed_a_pth_file_runs_in_a_fresh_start(self):
        # name, staged entries, removed entries, whether the application starts again
        rows = [
            ("a .pth staged", "greeting.py pkg-nspkg.pth", "", True),
            ("a .pth removed", "greeting.py", "old.pth", True),
            ("no .pth changed", "greeting.py pkg", "six.py", False),
        ]
        for name, staged, removed, again in rows:
            with self.subTest(name):
                site = os.path.join(self.folder, "site-packages")
                for retired in removed.split():
                    write(os.path.join(site, retired), "")
                applied = os.path.join(tempfile.mkdtemp(dir=self.root), "applied")
                done, start, events = self.start(APPLIED=applied, NAMES=staged, REMOVED=removed)
                shutil.rmtree(os.path.join(self.folder, "update"), ignore_errors=True)
                self.assertEqual(done.returncode, 7, done.stderr)
                runs = (
                    [("update", self.folder)]
                    + [("update", self.folder)] * again
                    + [("main", start)]
                )
                self.assertEqual([(e["event"], e["cwd"]) for e in events], runs)

    def test_children_of_multiprocessing_find_the_functions_and_apply_no_update(self):
        for method in ("spawn", "forkserver"):
            with self.subTest(method):
                done, start, events = self.start(POOL=method)
                self.assertEqual(done.returncode, 7, done.stderr)
                self.assertEqual(done.stdout, "[1, 4, 9]\n")
                self.assertEqual([e["event"] for e in events], ["update", "main"])

    def test_the_entry_names_the_check_time_as_the_client_writes_it(self):
        # Spelled out in the entry, which must not import the packages' names at each start.
        import zolvane_entry
        from zolvane_stage.names import UPDATE
        from zolvane_update import trust

        self.assertEqual(zolvane_entry.CHECKED, os.path.join(trust.FOLDER, trust.CHECKED))
        self.assertEqual(trust.FOLDER.split(os.sep)[0], UPDATE)


if __name__ == "__main__":
    unittest.main()
