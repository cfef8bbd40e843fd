"""sys.executable in the application's children, on the POSIX launcher and a real CPython:
3.8, or the one that ZOLVANE_PYTHON_PREFIX names (see testing/posix.py). Started by the
application or one of its children with -c or -m first, the launcher runs as python would;
started from anywhere else, it runs the application with those arguments."""
import json
import os
import shutil
import tempfile
import textwrap
import unittest

from testing.posix import App

# Logs each start of the application; started with 'parent', it starts the row's child and
# logs its status and output. ARGS is the child's command line, EDIT changes its environment.
SCRIPT = textwrap.dedent(
    """\
    import json, os, subprocess, sys
    def log(**entry):
        with open(os.environ['PROBE_REPORT'], 'a') as f:
            f.write(json.dumps(entry, sort_keys=True) + '\\n')
    log(argv=sys.argv[1:])
    if sys.argv[1:] == ['parent']:
        env = dict(os.environ)
        EDIT
        child = subprocess.run(ARGS, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        log(status=child.returncode, out=child.stdout.decode(), err=child.stderr.decode())
"""
)

# Run by the -c child: what python -c gives its code.
AS_PYTHON = (
    "import json, sys; print(json.dumps([sys.argv, __name__, "
    "sys.modules['__main__'].__dict__ is globals(), sys.ZOLVANE_HOME + '/site-packages' in sys.path]))"
)

HELPER = "import json, sys\nprint(json.dumps([sys.argv, __name__]))\n"

GRANDCHILD = (
    "import subprocess, sys; "
    "sys.exit(subprocess.call([sys.executable, '-c', 'import sys; sys.exit(42)']))"
)


class ChildrenTest(unittest.TestCase):
    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="zolvane-children-"))
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def app(self, args, edit="pass"):
        app = App(
            tempfile.mkdtemp(dir=self.root),
            script=SCRIPT.replace("ARGS", args).replace("EDIT", edit),
        )
        app.mkdir("site-packages")
        app.write("site-packages/helper.py", HELPER)
        return app

    def log(self, app):
        return [json.loads(line) for line in app.report_text().splitlines()]

    def test_children_of_the_application(self):
        other = self.app("[]")
        # name, the child's command line, the change to its environment, what it logs as
        # an application start (None: it ran as python), its status, its output (a check)
        rows = [
            (
                "-c exit status",
                "[sys.executable, '-c', 'import sys; sys.exit(42)']",
                "pass",
                None,
                42,
                "",
            ),
            (
                "-c as python",
                "[sys.executable, %r, %r, %r, %r]" % ("-c", AS_PYTHON, "a", "-c"),
                "pass",
                None,
                0,
                lambda app, out: self.assertEqual(
                    json.loads(out), [["-c", "a", "-c"], "__main__", True, True]
                ),
            ),
            (
                "-m of a module in site-packages",
                "[sys.executable, '-m', 'helper', 'x', '-c']",
                "pass",
                None,
                0,
                lambda app, out: self.assertEqual(
                    json.loads(out),
                    [[os.path.join(app.home, "site-packages", "helper.py"), "x", "-c"], "__main__"],
                ),
            ),
            (
                "-c error",
                "[sys.executable, '-c', '1/0']",
                "pass",
                None,
                1,
                lambda app, err: self.assertTrue(
                    err.endswith("ZeroDivisionError: division by zero\n"), err
                ),
            ),
            (
                "-c without its code",
                "[sys.executable, '-c']",
                "pass",
                None,
                2,
                lambda app, err: self.assertIn("Argument expected for the -c option", err),
            ),
            (
                "-c of a child of a child",
                "[sys.executable, %r, %r]" % ("-c", GRANDCHILD),
                "pass",
                None,
                42,
                "",
            ),
            ("no arguments runs the application", "[sys.executable]", "pass", [], 0, ""),
            (
                "-c without ZOLVANE (a restart) runs the application",
                "[sys.executable, '-c', 'config.ini']",
                "env.pop('ZOLVANE')",
                ["-c", "config.ini"],
                0,
                "",
            ),
            (
                "-c to another application's launcher runs it",
                "[%r, %r, %r]" % (other.launcher, "-c", "config.ini"),
                "pass",
                ["-c", "config.ini"],
                0,
                "",
            ),
        ]
        for name, args, edit, started, status, check in rows:
            with self.subTest(name):
                app = self.app(args, edit)
                run = app.run("parent")
                self.assertEqual((run.status, run.stderr), (0, b""), run)
                log = self.log(app)
                self.assertEqual(log[0], {"argv": ["parent"]})
                self.assertEqual(log[1:-1], [] if started is None else [{"argv": started}])
                result = log[-1]
                self.assertEqual(result["status"], status, result)
                if callable(check):
                    check(app, result["err"] if status else result["out"])
                else:
                    self.assertEqual((result["out"], result["err"]), ("", ""))

    def test_a_start_from_elsewhere_gives_the_application_its_arguments(self):
        for terminal in (False, True):
            with self.subTest(terminal=terminal):
                app = self.app("[]")
                run = app.run("-c", "config.ini", terminal=terminal)
                self.assertEqual(run.status, 0, run)
                self.assertEqual(self.log(app), [{"argv": ["-c", "config.ini"]}])


if __name__ == "__main__":
    unittest.main()
