"""Fatal errors of the real CPython 3.8 for Windows under Wine, started as the desktop starts
the application: the interpreter writes them to its C runtime's standard error (the null
device of a GUI program) and ends the process itself; the launcher shows them in a box."""
import functools
import glob
import os
import unittest
import zipfile

from testing.realruntime import RUNTIME, RealApp
from testing.wine import WineModule, run_together, win

wine = WineModule()
stdlib_zip = None


def setUpModule():
    global stdlib_zip
    wine.open()
    # The standard library as the embeddable package ships it: one zip named by the ._pth.
    stdlib_zip = os.path.join(wine.work, "python38.zip")
    lib = os.path.join(RUNTIME, "Lib")
    with zipfile.ZipFile(stdlib_zip, "w") as archive:
        for folder, folders, files in os.walk(lib):
            folders[:] = sorted(n for n in folders if n != "__pycache__")
            for name in sorted(files):
                path = os.path.join(folder, name)
                archive.write(path, os.path.relpath(path, lib))


tearDownModule = wine.close


class FatalErrorTest(unittest.TestCase):
    def test_fatal_errors_are_shown_in_a_box(self):
        with open(stdlib_zip, "rb") as f:
            whole = f.read()
        ran = os.path.join(wine.work, "ran.txt")
        healthy_script = (
            "import sys\nprint('healthy', file=sys.__stderr__)\nopen(%r, 'w').write('ran')\n"
            % win(ran)
        )
        # name, ._pth, python38.zip bytes (None: absent; a runtime with Lib/ when ._pth is None),
        # script, fatal (a box and a non-zero status) or a clean run with neither
        rows = [
            ("python38.zip missing", "python38.zip\n.\n", None, "pass\n", True),
            (
                "python38.zip truncated",
                "python38.zip\n.\n",
                whole[: len(whole) // 2],
                "pass\n",
                True,
            ),
            ("._pth naming nothing usable", "nowhere\nmissing.zip\n", None, "pass\n", True),
            (
                "a fatal error of a running application",
                None,
                None,
                "import ctypes\nctypes.pythonapi.Py_FatalError(b'the application gave up')\n",
                True,
            ),
            (
                "healthy application on the zipped standard library",
                "python38.zip\n.\n",
                whole,
                healthy_script,
                False,
            ),
        ]
        apps = []
        for i, (_, pth, stdlib, script, _) in enumerate(rows):
            app = RealApp(os.path.join(wine.work, "fatal-%d" % i), script)
            if pth is not None:
                app.own_runtime(pth, stdlib)
            apps.append(app)
        results = run_together(functools.partial(app.run, wine) for app in apps)
        for (name, _, _, _, fatal), (exit_code, boxes) in zip(rows, results):
            with self.subTest(name):
                if not fatal:
                    self.assertEqual((exit_code, boxes), (0, []))
                    with open(ran) as f:
                        self.assertEqual(f.read(), "ran")
                    continue
                self.assertNotEqual(exit_code, 0)
                self.assertEqual([box["title"] for box in boxes], ["ERROR"], boxes)
                self.assertIn("Fatal Python error", boxes[0]["text"])
                if name == "a fatal error of a running application":
                    self.assertIn("the application gave up", boxes[0]["text"])
                else:
                    # A failed start ends with the interpreter's own status.
                    self.assertEqual(exit_code, 1)
                    self.assertIn("encodings", boxes[0]["text"])
        # The capture of each start, a fatal one or a healthy one, is gone with its process.
        users = os.path.join(wine.env["WINEPREFIX"], "drive_c", "users")
        self.assertTrue(glob.glob(os.path.join(users, "*", "Temp")), "no temporary folder")
        self.assertEqual(glob.glob(os.path.join(users, "*", "Temp", "zlv*.tmp")), [])


if __name__ == "__main__":
    unittest.main()
