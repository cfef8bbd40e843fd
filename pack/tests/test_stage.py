"""`zolvane-pack stage` and the staging module: what it stages, what a crash at any step
leaves, and, under Wine on the real runtime, that the next start runs the staged version."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from packtest import PACK, build_app, files, pack, read_json, temporary_root, write
from testing.apps import installed
from testing.wine import WineModule, win

# Opened by the first test that starts a program: StageTest runs without Wine.
wine = WineModule()
root = None

# Runs one stage and ends the process without any clean-up at the step named by argv[3]:
# a crash, as a power cut would leave it.
CRASH = """import os, sys
from zolvane_stage import stage
def checkpoint(step):
    if step == sys.argv[3]:
        os._exit(9)
stage(sys.argv[1], sys.argv[2], checkpoint)
"""
STEPS = """import json, sys
from zolvane_stage import stage
steps = []
stage(sys.argv[1], sys.argv[2], steps.append)
print(json.dumps(steps))
"""


setUpModule, _remove_root = temporary_root(globals(), "zolvane-pack-stage-")


def tearDownModule():
    wine.close()
    _remove_root()


def python(code: str, *arguments) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-c", code] + list(arguments),
        cwd=PACK,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=60,
    )


def lay_out(folder: str, version: str, entries: dict, need_copy: bool = False) -> str:
    """A minimal application folder: __version__ and site-packages holding `entries`
    (name -> text, or name -> dict for a folder)."""
    return installed(folder, version, entries, need_copy)


def staged_files(app: str) -> dict:
    return files(os.path.join(app, "update", "update"))


INSTALLED = {
    "same.py": "x = 1\n",
    "same_size.py": "x = 1\n",
    "same_pkg": {"__init__.py": "", "__pycache__": {"__init__.cpython-38.pyc": "cache"}},
    "deep_pkg": {"__init__.py": "", "sub": {"mod.py": "x = 1\n"}},
    "more_pkg": {"__init__.py": ""},
    "fewer_pkg": {"__init__.py": "", "gone.py": ""},
}
NEW = {
    "same.py": "x = 1\n",
    "same_size.py": "x = 2\n",
    "added.py": "",
    "same_pkg": {"__init__.py": ""},
    # A build's bytecode travels with its package, so that a read-only install runs it compiled.
    "deep_pkg": {
        "__init__.py": "",
        "sub": {"mod.py": "x = 2\n", "__pycache__": {"mod.cpython-38.pyc": "built"}},
    },
    "more_pkg": {"__init__.py": "", "new.py": ""},
    "fewer_pkg": {"__init__.py": ""},
    "__pycache__": {"same.cpython-38.pyc": "cache"},
}


TWO = dict(INSTALLED, **{"same.py": "x = 3\n"})


class StageTest(unittest.TestCase):
    def folders(self, pending: bool):
        """An installed 1.0 and a new 3.0; with `pending`, 2.0 already staged over 1.0."""
        self.place = tempfile.mkdtemp(dir=root)
        app = lay_out(os.path.join(self.place, "app"), "1.0", INSTALLED)
        if pending:
            two = lay_out(os.path.join(self.place, "two"), "2.0", TWO)
            self.assertEqual(pack("stage", "--app", app, "--from", two).returncode, 0)
        return app, lay_out(os.path.join(self.place, "new"), "3.0", NEW)

    def test_the_staging_module_of_the_last_release_and_the_package_replace_each_other(self):
        # An install of the last release holds the staging module as one file; this one's
        # builds hold the package. A stage either way swaps one for the other once applied.
        single = {"zolvane_stage.py": "# the last release's\n"}
        package = {"zolvane_stage": {"__init__.py": "", "names.py": ""}}
        rows = [("file to package", single, package), ("package to file", package, single)]
        for name, old, new in rows:
            with self.subTest(name):
                place = tempfile.mkdtemp(dir=root)
                app = lay_out(os.path.join(place, "app"), "1.0", dict(INSTALLED, **old))
                build = lay_out(os.path.join(place, "new"), "1.0", dict(INSTALLED, **new))
                done = pack("stage", "--app", app, "--from", build)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(read_json(os.path.join(app, "__version__"))["remove"], list(old))
                done = python(
                    "import sys, zolvane_stage; zolvane_stage.apply(sys.argv[1], "
                    "zolvane_stage.read_version(sys.argv[1]))",
                    app,
                )
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(
                    files(os.path.join(app, "site-packages")),
                    files(os.path.join(build, "site-packages")),
                )

    def test_every_changed_entry_and_nothing_else_is_staged(self):
        for pending in (False, True):
            # A pending update is completed first, with no instance running: 3.0 is staged over 2.0.
            installed, tree = ("2.0", TWO) if pending else ("1.0", INSTALLED)
            changed = {"same_size.py", "added.py", "deep_pkg", "more_pkg", "fewer_pkg"} | (
                {"same.py"} if pending else set()
            )
            with self.subTest(pending=pending):
                app, new = self.folders(pending)
                if not pending:  # (a file added to a pending update would be applied with it)
                    os.makedirs(os.path.join(app, "update", "update"), exist_ok=True)
                    write(os.path.join(app, "update", "update", "left_over.py"), "")
                done = pack("stage", "--app", app, "--from", new)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(" ".join(sorted(changed)), done.stdout)
                expected = {
                    name: data
                    for name, data in files(os.path.join(new, "site-packages")).items()
                    if name.split("/")[0] in changed
                }
                self.assertEqual(staged_files(app), expected)
                self.assertEqual(
                    read_json(os.path.join(app, "__version__")),
                    {"version": "3.0", "need_copy": True, "installed": installed},
                )
                self.assertEqual(
                    files(os.path.join(app, "site-packages")),
                    files(
                        os.path.join(
                            lay_out(os.path.join(self.place, "reference"), installed, tree),
                            "site-packages",
                        )
                    ),
                )

    def test_a_crash_at_any_step_leaves_the_old_state_or_a_complete_staged_update(self):
        for pending in (False, True):
            app, new = self.folders(pending)
            steps = json.loads(python(STEPS, shutil.copytree(app, app + "-steps"), new).stdout)
            complete = {"3.0": staged_files(app + "-steps")}
            if pending:
                complete["2.0"] = staged_files(app)
                self.assertEqual(steps[0], "complete")
            self.assertEqual(steps[-1], "commit")
            for step in steps:
                with self.subTest(pending=pending, step=step):
                    crashed = shutil.copytree(
                        app, os.path.join(self.place, "crash-%s-%s" % (pending, step))
                    )
                    self.assertEqual(python(CRASH, crashed, new, step).returncode, 9)
                    record = read_json(os.path.join(crashed, "__version__"))
                    if record["need_copy"]:
                        self.assertEqual(staged_files(crashed), complete[record["version"]])
                    else:  # the installed version, or, once the pending update was completed, its version
                        self.assertEqual(
                            record, {"version": "2.0" if pending else "1.0", "need_copy": False}
                        )
                    # Staging again after the crash completes the update.
                    self.assertEqual(pack("stage", "--app", crashed, "--from", new).returncode, 0)
                    self.assertEqual(staged_files(crashed), complete["3.0"])


class StartTest(unittest.TestCase):
    """Built applications under Wine on the real runtime."""

    @classmethod
    def setUpClass(cls):
        cls.v1 = build_app(os.path.join(root, "builds"), "1.0")
        cls.v2 = build_app(os.path.join(root, "builds"), "2.0")

    def install(self) -> str:
        return shutil.copytree(self.v1, os.path.join(tempfile.mkdtemp(dir=root), "Demo"))

    def start(self, app: str, **env) -> dict:
        report = os.path.join(wine.case_folder(), "report.json")
        exit_code, boxes = wine.run_desktop(
            os.path.join(app, "Demo.exe"), env=dict(REPORT=win(report), **env)
        )
        self.assertEqual((exit_code, boxes), (0, []))
        return read_json(report)

    def test_the_next_start_runs_the_staged_version_and_clears_the_flag(self):
        app = self.install()
        self.assertEqual(self.start(app)["greeting"], "greeting 1.0")
        done = pack("stage", "--app", app, "--from", self.v2)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("greeting.py", done.stdout)
        # The bytecode 1.0 shipped for greeting.py stays where the interpreter looks (an update
        # replaces entries, and __pycache__ is none): its checked hash keeps it from running.
        cached = os.path.join("site-packages", "__pycache__", "greeting.cpython-38.pyc")
        self.assertEqual(files(app)[cached], files(self.v1)[cached])
        report = self.start(app)
        self.assertEqual(report["greeting"], "greeting 2.0")
        self.assertEqual(report["version_file"], {"version": "2.0", "need_copy": False})
        self.assertEqual(self.start(app)["greeting"], "greeting 2.0")

    def test_an_interrupted_stage_leaves_the_installed_version_starting(self):
        steps = json.loads(python(STEPS, self.install(), self.v2).stdout)
        for step in steps:
            with self.subTest(step=step):
                app = self.install()
                self.start(app)
                self.assertEqual(python(CRASH, app, self.v2, step).returncode, 9)
                report = self.start(app)
                self.assertEqual(report["greeting"], "greeting 1.0")
                self.assertEqual(report["version_file"], {"version": "1.0", "need_copy": False})

    def test_the_application_stages_a_downloaded_update_itself(self):
        app = self.install()
        downloaded = shutil.copytree(self.v2, os.path.join(wine.case_folder(), "download", "Demo"))
        report = self.start(app, STAGE_FROM=win(downloaded))
        self.assertEqual((report["greeting"], report["staged"]), ("greeting 1.0", ["greeting.py"]))
        self.assertEqual(
            read_json(os.path.join(app, "__version__")),
            {"version": "2.0", "need_copy": True, "installed": "1.0"},
        )
        self.assertEqual(self.start(app)["greeting"], "greeting 2.0")


if __name__ == "__main__":
    unittest.main()
