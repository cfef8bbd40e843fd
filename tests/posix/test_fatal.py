"""A fatal error of the interpreter's start on the POSIX launcher and a real CPython: 3.8, or
the one that ZOLVANE_PYTHON_PREFIX names (see testing/posix.py). The interpreter writes it to
standard error, the stand-in for the Windows box, or to the terminal, and ends the process
with its own status."""
import os
import shutil
import tempfile
import unittest

from testing.posix import VERSION, App


class FatalErrorTest(unittest.TestCase):
    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="zolvane-fatal-"))
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def test_a_start_without_a_standard_library_says_why(self):
        for terminal in (False, True):
            with self.subTest(terminal=terminal):
                app = App(tempfile.mkdtemp(dir=self.root), script="pass\n")
                # The interpreter takes lib/pythonX.Y beside its program as the standard
                # library when it holds os.py; this one has nothing else, no encodings.
                stdlib = os.path.join("lib", "python%d.%d" % VERSION)
                os.makedirs(os.path.join(app.home, stdlib))
                app.write(os.path.join(stdlib, "os.py"), "")
                run = app.run(terminal=terminal)
                self.assertEqual(run.status, 1, run)
                self.assertEqual(run.stdout, b"")
                text = run.terminal if terminal else run.stderr.decode("utf-8", "replace")
                self.assertIn("Fatal Python error", text, run)
                self.assertIn("No module named 'encodings'", text, run)
                if terminal:
                    self.assertEqual(run.stderr, b"")


if __name__ == "__main__":
    unittest.main()
