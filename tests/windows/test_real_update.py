"""The Windows update module on the real CPython 3.8 for Windows under Wine, imported by an
application that the launcher starts from the desktop in the application's folder."""
import functools
import os
import subprocess
import unittest

from testing.realruntime import RealApp
from testing.apps import lay_out
from testing.files import read_text as read
from testing.files import text_files as tree
from testing.files import write
from testing.sync import wait_until
from testing.wine import STANDINS, WineModule, run_together, win

wine = WineModule()
setUpModule, tearDownModule = wine.open, wine.close

# The application sends what the module prints (on standard error) to a file, since it has
# no console.
SCRIPT = """\
import sys
sys.stderr = open("printed.txt", "a", encoding="utf-8")
import delvarine
"""


def updatable_app(name, version_text):
    app = RealApp(os.path.join(wine.work, name), SCRIPT, module=True)
    lay_out(
        app.folder,
        {
            "site-packages": {
                "pkg/old.py": "old = 1\n",
                "pkg/__init__.py": "",
                "greeting.py": "text = 'v1'\n",
                "other.py": "kept = True\n",
            },
            "update/update": {
                "pkg/__init__.py": "",
                "pkg/new.py": "new = 2\n",
                "greeting.py": "text = 'v2'\n",
            },
        },
    )
    if version_text is not None:
        write(os.path.join(app.folder, "__version__"), version_text)
    return app


def start(app):
    return app.run(wine, start=app.folder)


class PendingUpdateTest(unittest.TestCase):
    def test_first_start_applies_the_update_and_the_second_copies_nothing(self):
        app = updatable_app("pending", '{"version": "2.0", "need_copy": true, "channel": "beta"}')
        self.assertEqual(start(app), (0, []))

        installed = os.path.join(app.folder, "site-packages")
        self.assertEqual(
            tree(installed),
            {
                os.path.join("pkg", "__init__.py"): "",
                os.path.join("pkg", "new.py"): "new = 2\n",
                "greeting.py": "text = 'v2'\n",
                "other.py": "kept = True\n",
            },
        )
        self.assertEqual(
            read(os.path.join(app.folder, "__version__")), '{"version": "2.0", "need_copy": false}'
        )
        self.assertFalse(os.path.exists(os.path.join(app.folder, "__version__.tmp")))
        printed = read(os.path.join(app.folder, "printed.txt")).splitlines()
        self.assertEqual(
            sorted(printed),
            sorted(
                [
                    "pkg",
                    "copy file ./update\\update\\pkg ./site-packages\\pkg",
                    "greeting.py",
                    "copy file ./update\\update\\greeting.py ./site-packages\\greeting.py",
                ]
            ),
        )
        self.assertEqual(
            sorted(os.listdir(os.path.join(app.folder, "update", "update"))), ["greeting.py", "pkg"]
        )

        before = tree(installed)
        version_file = os.stat(os.path.join(app.folder, "__version__"))
        os.remove(os.path.join(app.folder, "printed.txt"))
        self.assertEqual(start(app), (0, []))
        self.assertEqual(read(os.path.join(app.folder, "printed.txt")), "")
        self.assertEqual(tree(installed), before)
        # The record is in place already: the file is not written again.
        after = os.stat(os.path.join(app.folder, "__version__"))
        self.assertEqual(
            (after.st_ino, after.st_mtime_ns), (version_file.st_ino, version_file.st_mtime_ns)
        )
        self.assertEqual(
            read(os.path.join(app.folder, "__version__")), '{"version": "2.0", "need_copy": false}'
        )


class IdleStartTest(unittest.TestCase):
    def test_an_idle_start_takes_the_instances_lock_only_and_writes_nothing(self):
        # The idle check's own path: its test that the record was not replaced meanwhile
        # holds on Windows too, or the start would take __version__.lock.
        idle = '{"version": "1.0", "need_copy": false}'
        app = updatable_app("idle", idle)
        installed = os.path.join(app.folder, "site-packages")
        before = tree(installed)
        self.assertEqual(start(app), (0, []))
        self.assertTrue(os.path.exists(os.path.join(app.folder, "__instances__.lock")))
        self.assertFalse(os.path.exists(os.path.join(app.folder, "__version__.lock")))
        self.assertEqual(read(os.path.join(app.folder, "__version__")), idle)
        self.assertEqual(tree(installed), before)
        self.assertEqual(read(os.path.join(app.folder, "printed.txt")), "")


class BadVersionFileTest(unittest.TestCase):
    def test_each_bad_version_file_fails_the_import_and_changes_nothing(self):
        rows = [
            ("missing", None, 5, "FileNotFoundError"),
            ("malformed", '{"version": "2.0", "need_copy": tru', 5, "JSONDecodeError"),
            ("version-less", '{"need_copy": true}', 22, "KeyError: 'version'"),
        ]
        apps = [updatable_app("bad-%d" % i, text) for i, (_, text, _, _) in enumerate(rows)]
        installed = [tree(os.path.join(app.folder, "site-packages")) for app in apps]
        results = run_together(functools.partial(start, app) for app in apps)
        for (name, text, line, error), app, before, (exit_code, boxes) in zip(
            rows, apps, installed, results
        ):
            with self.subTest(name):
                self.assertEqual(exit_code, 1)
                self.assertEqual([box["title"] for box in boxes], ["Error"])
                self.assertIn(
                    'File "delvarine.py", line %d, in init delvarine' % line, boxes[0]["text"]
                )
                self.assertIn(error, boxes[0]["text"])
                version_file = os.path.join(app.folder, "__version__")
                self.assertEqual(read(version_file) if text is not None else None, text)
                self.assertFalse(os.path.exists(version_file + ".tmp"))
                if line == 5:
                    self.assertEqual(tree(os.path.join(app.folder, "site-packages")), before)


class HeldVersionFileTest(unittest.TestCase):
    """Wine enforces sharing modes between processes (it does not refuse to replace a
    read-only file): another program holds the version file open without delete sharing."""

    def test_version_file_kept_whole_when_it_cannot_be_replaced(self):
        text = '{"version": "3.1", "need_copy": true}'
        app = updatable_app("held", text)
        version_file = os.path.join(app.folder, "__version__")
        case = wine.case_folder()
        ready, stop = os.path.join(case, "ready"), os.path.join(case, "stop")
        holder = subprocess.Popen(
            [
                "wine",
                os.path.join(STANDINS, "hold_open.exe"),
                win(version_file),
                win(ready),
                win(stop),
            ],
            env=wine.env,
        )
        try:
            wait_until(
                lambda: os.path.exists(ready), "the holder's open of the file", process=holder
            )
            exit_code, boxes = start(app)
        finally:
            open(stop, "w").close()
            holder.wait(timeout=60)
        self.assertEqual(exit_code, 1)
        self.assertEqual([box["title"] for box in boxes], ["Error"])
        self.assertIn(
            'File "delvarine.py", line 22, in init delvarine\nPermissionError', boxes[0]["text"]
        )
        self.assertEqual(read(version_file), text)
        self.assertFalse(os.path.exists(version_file + ".tmp"))


if __name__ == "__main__":
    unittest.main()
