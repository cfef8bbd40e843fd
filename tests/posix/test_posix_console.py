"""The POSIX twin of the console launcher (zolvane-console) on a real CPython: it leaves the
standard streams it inherits as they are, where the launcher binds them to the terminal,
so that output follows redirections and pipes; its own failures are plain lines on standard
error, without the box's title."""
import os
import shutil
import tempfile
import unittest

from testing.posix import CONSOLE_LAUNCHER, App, assert_traceback_as_under_python, run_python

WRITER = (
    "import sys\n"
    "print('to standard output', sys.stdout is sys.__stdout__)\n"
    "sys.stderr.write('to standard error\\n')\n"
    "sys.exit(6)\n"
)


class ConsoleLauncherTest(unittest.TestCase):
    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="zolvane-console-"))
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def app(self, **kwargs):
        return App(tempfile.mkdtemp(dir=self.root), launcher=CONSOLE_LAUNCHER, **kwargs)

    def test_streams_stay_the_inherited_ones_with_or_without_a_terminal(self):
        app = self.app(script=WRITER)
        for terminal in (False, True):
            with self.subTest(terminal=terminal):
                run = app.run(terminal=terminal)
                self.assertEqual(run.status, 6, run)
                self.assertEqual(run.stdout, b"to standard output True\n")
                self.assertEqual(run.stderr, b"to standard error\n")
                if terminal:
                    self.assertEqual(run.terminal, "")

    def test_a_traceback_goes_to_standard_error_with_status_1(self):
        app = self.app(script="x = 1\nraise ValueError('boom')\n")
        for terminal in (False, True):
            with self.subTest(terminal=terminal):
                run = app.run(terminal=terminal)
                self.assertEqual((run.status, run.stdout), (1, b""), run)
                python = run_python("-I", os.path.join(app.home, "zolvane.py"), cwd=self.root)
                assert_traceback_as_under_python(self, run.stderr.decode("utf-8"), python.stderr)

    def test_failures_are_lines_on_standard_error(self):
        rows = [
            # name, layout, message for the application, status
            (
                "no runtime folder",
                dict(runtime=False),
                lambda app: "Missing embedded Python3 in:\n%s\n" % app.runtime,
                1,
            ),
            (
                "no script",
                dict(script=None),
                lambda app: "Can't find either of:\r\n"
                + "".join(
                    os.path.join(app.home, "zolvane") + suffix + "\r\n"
                    for suffix in (".int", ".py", ".pyw")
                ),
                3,
            ),
        ]
        for name, layout, message, status in rows:
            with self.subTest(name):
                app = self.app(**layout)
                run = app.run()
                self.assertEqual((run.status, run.stdout), (status, b""), run)
                self.assertEqual(run.stderr.decode("utf-8"), message(app))


if __name__ == "__main__":
    unittest.main()
