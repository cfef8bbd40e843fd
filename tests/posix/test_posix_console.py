"""The POSIX twin of the console launcher (zolvane-console) on a real CPython: it leaves the
standard streams it inherits as they are, where the launcher binds them to the terminal,
so that output follows redirections and pipes; its own failures are plain lines on standard
error, without the box's title."""
import os
import shutil
import subprocess
import tempfile
import unittest

from testing.apps import installed, lay_out
from testing.posix import (
    CONSOLE_LAUNCHER,
    TIMEOUT,
    VERSION,
    App,
    assert_traceback_as_under_python,
    run_python,
)

WRITER = (
    "import sys\n"
    "print('to standard output', sys.stdout is sys.__stdout__)\n"
    "sys.stderr.write('to standard error\\n')\n"
    "sys.exit(6)\n"
)
# A filter that takes in a pending update first, as a shipped application's script does.
FILTER = "import sys\nimport delvarine\nimport markup\nsys.stdout.write(markup.convert(sys.stdin.read()))\n"
MARKUP = {
    "1.0": "def convert(text):\n    return text\n",
    "2.0": "def convert(text):\n    return '<p>%s</p>\\n' % text.strip()\n",
}
MODULE = "delvarine.cpython-38-x86_64-linux-gnu.so" if VERSION == (3, 8) else "delvarine.abi3.so"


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

    def test_an_update_leaves_standard_output_to_the_application(self):
        # The same pipeline in a folder with 2.0 pending over 1.0 and in one with 2.0 installed.
        pending = self.app(script=FILTER)
        installed(pending.home, "2.0", {"markup.py": MARKUP["1.0"]}, need_copy=True)
        lay_out(pending.home, {"update/update/markup.py": MARKUP["2.0"]})
        plain = self.app(script=FILTER)
        installed(plain.home, "2.0", {"markup.py": MARKUP["2.0"]})
        env = {k: v for k, v in os.environ.items() if not k.startswith("ZOLVANE")}
        seen = {}
        for name, app in (("pending", pending), ("plain", plain)):
            os.makedirs(os.path.join(app.home, "lib"))
            shutil.copy(
                os.path.join(os.environ["ZOLVANE_POSIX_DIST"], MODULE),
                os.path.join(app.home, "lib"),
            )
            done = subprocess.run(
                ["sh", "-c", 'printf "# title\\n" | "$0" 2> err.txt | cat > out.txt', app.launcher],
                cwd=app.home,
                env=env,
                stdin=subprocess.DEVNULL,
                timeout=TIMEOUT,
            )
            self.assertEqual(done.returncode, 0)
            with open(os.path.join(app.home, "out.txt"), "rb") as out:
                with open(os.path.join(app.home, "err.txt"), "rb") as err:
                    seen[name] = out.read(), err.read()
        self.assertEqual(seen["pending"][0], seen["plain"][0])
        self.assertEqual(seen["plain"], (b"<p># title</p>\n", b""))
        self.assertEqual(
            seen["pending"][1],
            b"markup.py\ncopy file ./update/update/markup.py ./site-packages/markup.py\n",
        )


if __name__ == "__main__":
    unittest.main()
