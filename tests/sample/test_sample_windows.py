"""The Windows sample: shipped by zolvane-pack with a staged update, it takes the update in
at its first start under Wine and copies nothing at the second."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


class WindowsSampleTest(unittest.TestCase):
    def test_first_start_applies_the_staged_update_and_the_second_copies_nothing(self):
        with tempfile.TemporaryDirectory() as place:
            app = os.path.join(place, "sample-windows")
            inputs = [
                os.environ["ZOLVANE_WINDOWS_" + n]
                for n in ("LAUNCHER", "MODULE", "RUNTIME", "STANDINS")
            ]
            run = os.path.join(ROOT, "sample", "run-windows")
            done = subprocess.run(
                [sys.executable, run, app] + inputs,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                universal_newlines=True,
                timeout=600,
            )
            self.assertEqual(done.returncode, 0, done.stdout)
            staging, first, second = done.stdout.split("== ")[-3:]
            self.assertIn("stage --app %s" % app, staging)
            self.assertIn("update/update: greeting.py\n", staging)
            self.assertIn(
                'version file {"version": "2.0", "need_copy": true, "installed": "1.0"}', first
            )
            self.assertIn('version file {"version": "2.0", "need_copy": false}', second)
            for start in (first, second):
                self.assertIn("sample: Python 3.8.", start)
                self.assertIn("started from Z:%s\\Sample.exe\n" % app.replace("/", "\\"), start)
                self.assertIn("sample: hello from greeting 2.0\n", start)
                self.assertIn(
                    'sample: version file now {"version": "2.0", "need_copy": false}\n', start
                )
                self.assertIn("sample: pickled and back Order('tea', 3)\n", start)
                self.assertIn(
                    "sample: squares from two worker processes [0, 1, 4, 9, 16, 25]\n", start
                )
            self.assertEqual(
                sorted(os.listdir(os.path.join(app, "update", "update"))), ["greeting.py"]
            )

    def test_says_in_one_line_what_is_missing(self):
        done = subprocess.run(
            [os.path.join(ROOT, "scripts", "sample"), "--windows"],
            env=dict(os.environ, ZOLVANE_WINDOWS_PYTHON38="/nonexistent"),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            universal_newlines=True,
            timeout=60,
        )
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, "")
        self.assertEqual(
            done.stderr,
            "scripts/sample --windows: no CPython 3.8 for Windows in /nonexistent: "
            "set ZOLVANE_WINDOWS_PYTHON38\n",
        )


if __name__ == "__main__":
    unittest.main()
