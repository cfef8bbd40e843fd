"""The console launcher (zolvane-console.exe) on the real CPython 3.8 for Windows under Wine:
started by Wine's cmd, its output follows the redirections and pipes of the command line
whole, its exit status is the application's, and whatever the GUI launcher would show in a
box reaches standard error instead; no box is ever opened."""
import functools
import os
import re
import unittest

from testing.realruntime import CONSOLE_LAUNCHER, RealApp
from testing.wine import BAD_FORMAT, WineModule, run_together, win

wine = WineModule()
setUpModule, tearDownModule = wine.open, wine.close

# More than a pipe holds at once, so that a launcher that loses or cuts output shows it.
LINES = 20000
WRITER = (
    """\
import sys
for i in range(%d):
    print("line %%06d" %% i)
    if i %% 10 == 0:
        sys.stderr.write("error %%06d\\n" %% i)
sys.exit(9)
"""
    % LINES
)
OUT = b"".join(b"line %06d\r\n" % i for i in range(LINES))
ERR = b"".join(b"error %06d\r\n" % i for i in range(0, LINES, 10))
# Copies its standard input to the file named by its argument, in the current directory.
COPIER = "import sys\nopen(sys.argv[1], 'wb').write(sys.stdin.buffer.read())\n"


def console_app(folder: str, script: str, name: str = "app") -> RealApp:
    return RealApp(folder, script, name=name, launcher=CONSOLE_LAUNCHER)


def read(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


class RedirectionTest(unittest.TestCase):
    def test_output_arrives_whole_in_files_and_pipes(self):
        app = console_app(os.path.join(wine.work, "writer"), WRITER)
        # The far end of the pipe is a console application too: its standard input is the pipe.
        console_app(app.folder + "-copier", COPIER, name="copier")
        copier = win(os.path.join(app.folder + "-copier", "copier.exe"))
        with wine.watching_boxes() as boxes:
            to_files = wine.cmd(app.folder, "app.exe > out.txt 2> err.txt")
            to_one_file = wine.cmd(app.folder, "app.exe > both.txt 2>&1")
            # Wine's cmd sends the error stream of `2>&1 |` past the pipe: only the output.
            through_cmd_pipe = wine.cmd(
                app.folder, "app.exe 2> pipe-err.txt | %s piped.txt" % copier
            )
            to_test_pipes = wine.cmd(app.folder, "app.exe")
        self.assertEqual(boxes, [])

        self.assertEqual(to_files.returncode, 9)
        self.assertEqual(read(os.path.join(app.folder, "out.txt")), OUT)
        self.assertEqual(read(os.path.join(app.folder, "err.txt")), ERR)

        self.assertEqual(to_one_file.returncode, 9)
        both = read(os.path.join(app.folder, "both.txt"))
        # The output is written in blocks and each error line in one write, which falls
        # between two blocks: each arrives once, in order, and without them the output is whole.
        errors = ERR.splitlines(keepends=True)
        at = [both.find(line) for line in errors]
        self.assertEqual(at, sorted(at))
        self.assertNotIn(-1, at)
        for line in errors:
            both = both.replace(line, b"", 1)
        self.assertEqual(both, OUT)

        self.assertEqual(through_cmd_pipe.returncode, 0, through_cmd_pipe.stderr)
        self.assertEqual(read(os.path.join(app.folder, "piped.txt")), OUT)
        self.assertEqual(read(os.path.join(app.folder, "pipe-err.txt")), ERR)

        self.assertEqual(
            (to_test_pipes.returncode, to_test_pipes.stdout, to_test_pipes.stderr), (9, OUT, ERR)
        )


class OutcomeTest(unittest.TestCase):
    def test_statuses_and_errors_reach_standard_error_without_a_box(self):
        def candidates(folder):
            stem = win(os.path.join(folder, "app"))
            return "".join(stem + suffix + "\r\n" for suffix in (".int", ".py", ".pyw"))

        def no_runtime(app):
            os.remove(os.path.join(app.folder, "runtime"))

        def runtime_without_library(app):
            os.remove(os.path.join(app.folder, "runtime"))
            os.makedirs(os.path.join(app.folder, "runtime"))

        def library_that_does_not_load(app):
            runtime_without_library(app)
            with open(os.path.join(app.folder, "runtime", "python3.dll"), "w") as f:
                f.write("not a library\n")

        def no_script(app):
            os.remove(app.script)

        def no_standard_library(app):
            app.own_runtime("nowhere\n")

        runtime = lambda app: win(os.path.join(app.folder, "runtime"))  # noqa: E731
        # name, script, change to the folder, status, standard error: the whole text, or
        # (for the interpreter's own reports) pieces of it
        rows = [
            ("status of the application", "import sys\nsys.exit(7)\n", None, 7, ""),
            (
                "a traceback",
                "def f():\n    raise ValueError('bad value')\nf()\n",
                None,
                1,
                ["Traceback (most recent call last):", "app.py", "ValueError: bad value"],
            ),
            ("a syntax error", "def f(:\n", None, 1, ["app.py", "SyntaxError"]),
            (
                "no runtime folder",
                "",
                no_runtime,
                1,
                lambda app: "Missing embedded Python3 in:\n%s\r\n" % runtime(app),
            ),
            (
                "runtime folder without python3.dll",
                "",
                runtime_without_library,
                1,
                lambda app: "Missing python3.dll in:\r\n%s\r\n" % runtime(app),
            ),
            (
                "python3.dll that does not load",
                "",
                library_that_does_not_load,
                2,
                lambda app: "Cannot load python3.dll from:\r\n%s\r\n%s\r\n"
                % (runtime(app), BAD_FORMAT),
            ),
            (
                "no script",
                "",
                no_script,
                3,
                lambda app: "Can't find either of:\r\n" + candidates(app.folder),
            ),
            ("a fatal error of the start", "", no_standard_library, 1, ["Fatal Python error"]),
        ]
        apps = []
        for i, (_, script, change, _, _) in enumerate(rows):
            app = console_app(os.path.join(wine.work, "outcome-%d" % i), script)
            if change is not None:
                change(app)
            apps.append(app)
        with wine.watching_boxes() as boxes:
            results = run_together(
                functools.partial(wine.cmd, app.folder, "app.exe") for app in apps
            )
            # Started as the desktop starts a program, with no console and no standard
            # handles, where the GUI launcher shows its boxes: still none.
            desktop = run_together(functools.partial(app.run, wine) for app in apps)
        self.assertEqual(boxes, [])
        for (name, _, _, status, error), app, result, (desktop_status, desktop_boxes) in zip(
            rows, apps, results, desktop
        ):
            with self.subTest(name):
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stdout, b"")
                text = result.stderr.decode("utf-8")
                if callable(error):
                    self.assertEqual(text, error(app))
                elif isinstance(error, list):
                    for piece in error:
                        self.assertIn(piece, text)
                else:
                    self.assertEqual(text, error)
                self.assertEqual((desktop_status, desktop_boxes), (status, []))


class ConsoleTest(unittest.TestCase):
    def test_ctrl_c_raises_keyboard_interrupt(self):
        script = (
            "import sys, time\nprint('ready', flush=True)\ntry:\n    time.sleep(60)\n"
            "except KeyboardInterrupt:\n    print('interrupted', flush=True)\n    sys.exit(5)\n"
        )
        app = console_app(os.path.join(wine.work, "interrupt"), script)
        status, output = wine.run_on_terminal(app.exe, interrupt_after=b"ready")
        self.assertEqual(status, 5, output)
        self.assertIn(b"interrupted", output)

    def test_multiprocessing_children_share_the_console(self):
        # Each process reports its id and the processes attached to its console.
        script = (
            "import ctypes, multiprocessing, os\n"
            "def console():\n"
            "    ids = (ctypes.c_uint32 * 64)()\n"
            "    n = ctypes.windll.kernel32.GetConsoleProcessList(ids, 64)\n"
            "    return os.getpid(), sorted(ids[:n])\n"
            "if __name__ == '__main__':\n"
            "    print('parent', console(), flush=True)\n"
            "    with multiprocessing.Pool(2) as pool:\n"
            "        for child in pool.starmap(console, [()] * 4):\n"
            "            print('child', child, flush=True)\n"
        )
        app = console_app(os.path.join(wine.work, "children"), script)
        status, output = wine.run_on_terminal(app.exe)
        self.assertEqual(status, 0, output)
        text = output.decode("utf-8", "replace")
        reports = {"parent": [], "child": []}
        for kind, pid, attached in re.findall(r"(parent|child) \(([0-9]+), \[([0-9, ]*)\]\)", text):
            reports[kind].append((int(pid), [int(n) for n in attached.split(",") if n.strip()]))
        (parent,), children = reports["parent"], reports["child"]
        self.assertIn(parent[0], parent[1], "the application has a console")
        self.assertTrue(children, text)
        for pid, attached in children:
            self.assertNotEqual(pid, parent[0])
            # On the parent's console, not on one of the child's own.
            self.assertIn(parent[0], attached)
            self.assertIn(pid, attached)


if __name__ == "__main__":
    unittest.main()
