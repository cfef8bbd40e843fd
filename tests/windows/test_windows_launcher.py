"""The Windows launcher under Wine, with a stand-in python3.dll that records what its
Py_Main was given, and a harness that starts the launcher as the desktop would and
reads and closes every message box it shows."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from testing.bootstrap import embedded
from testing.wine import (
    BAD_FORMAT,
    HARNESS,
    NO_PROCEDURE,
    STANDINS,
    WineModule,
    run_together,
    win,
)
from zolvane_pack import site_bytecode

LAUNCHER = os.environ["ZOLVANE_WINDOWS_LAUNCHER"]
RECORDING_RUNTIME = os.path.join(STANDINS, "recording", "python3.dll")
RUNTIME_WITHOUT_ENTRY = os.path.join(STANDINS, "without_entry", "python3.dll")

wine = WineModule()
work = None


def setUpModule():
    global work
    work = wine.open().work


tearDownModule = wine.close


class App:
    """An application folder: the launcher, an optional runtime and scripts."""

    def __init__(
        self, folder, launcher_name="zolvane.exe", runtime="recording", scripts=("zolvane.py",)
    ):
        self.folder = folder
        os.makedirs(folder)
        self.exe = os.path.join(folder, launcher_name)
        shutil.copy(LAUNCHER, self.exe)
        runtime_dir = os.path.join(folder, "runtime")
        if runtime == "recording":
            os.makedirs(runtime_dir)
            shutil.copy(RECORDING_RUNTIME, runtime_dir)
        elif runtime == "without entry":
            os.makedirs(runtime_dir)
            shutil.copy(RUNTIME_WITHOUT_ENTRY, runtime_dir)
        elif runtime == "another architecture":
            # The recording runtime, its COFF header saying ARM64 (0xAA64), not x64.
            os.makedirs(runtime_dir)
            with open(RECORDING_RUNTIME, "rb") as f:
                library = bytearray(f.read())
            pe = int.from_bytes(library[0x3C:0x40], "little")
            library[pe + 4 : pe + 6] = (0xAA64).to_bytes(2, "little")
            with open(os.path.join(runtime_dir, "python3.dll"), "wb") as f:
                f.write(library)
        elif runtime == "not a library":
            os.makedirs(runtime_dir)
            with open(os.path.join(runtime_dir, "python3.dll"), "w") as f:
                f.write("not a library\n")
        elif runtime == "empty folder":
            os.makedirs(runtime_dir)
        elif runtime == "file":
            with open(runtime_dir, "w") as f:
                f.write("")
        for script in scripts:
            path = os.path.join(folder, script)
            if script.endswith("/"):
                os.makedirs(path)
            else:
                with open(path, "w") as f:
                    f.write("")

    def run(self, arguments="", start=None, status=None, command_line=None):
        """Starts the launcher without a console; returns (exit code, boxes, record)."""
        case = wine.case_folder()
        record = os.path.join(case, "record.json")
        if command_line is None:
            command_line = '"%s"%s' % (win(self.exe), arguments)
        env = dict(ZOLVANE_STANDIN_RECORD=win(record))
        if status is not None:
            env["ZOLVANE_STANDIN_STATUS"] = str(status)
        exit_code, boxes = wine.run_desktop(self.exe, command_line, start or case, env)
        recorded = None
        if os.path.exists(record):
            with open(record, encoding="utf-8") as f:
                recorded = json.load(f)
        return exit_code, boxes, recorded


def error_box(text):
    return [{"title": "ERROR", "text": text}]


class FailureTest(unittest.TestCase):
    def test_each_failure_shows_its_box_and_exit_code(self):
        def candidates(folder):
            stem = win(os.path.join(folder, "zolvane"))
            return "".join(stem + suffix + "\r\n" for suffix in (".int", ".py", ".pyw"))

        rows = [
            (
                "no runtime folder",
                dict(runtime=None),
                lambda d: "Missing embedded Python3 in:\n" + win(d + "/runtime"),
                1,
            ),
            (
                "runtime folder without python3.dll",
                dict(runtime="empty folder"),
                lambda d: "Missing python3.dll in:\r\n" + win(d + "/runtime"),
                1,
            ),
            (
                "a file named runtime",
                dict(runtime="file"),
                lambda d: "Missing python3.dll in:\r\n" + win(d + "/runtime"),
                1,
            ),
            (
                "python3.dll that is not a library",
                dict(runtime="not a library"),
                lambda d: "Cannot load python3.dll from:\r\n"
                + win(d + "/runtime")
                + "\r\n"
                + BAD_FORMAT,
                2,
            ),
            (
                "python3.dll of another architecture",
                dict(runtime="another architecture"),
                lambda d: "Cannot load python3.dll from:\r\n"
                + win(d + "/runtime")
                + "\r\n"
                + BAD_FORMAT,
                2,
            ),
            (
                "python3.dll without Py_Main",
                dict(runtime="without entry"),
                lambda d: "Cannot find Py_Main() in:\r\n"
                + win(d + "/runtime")
                + "\\python3.dll\r\n"
                + NO_PROCEDURE,
                2,
            ),
            (
                "no script",
                dict(scripts=()),
                lambda d: "Can't find either of:\r\n" + candidates(d),
                3,
            ),
        ]
        apps = [
            (name, App(os.path.join(work, "fail-%d" % i), **layout), text, code)
            for i, (name, layout, text, code) in enumerate(rows)
        ]
        results = run_together(app.run for _, app, *_ in apps)
        for (name, app, text, code), (exit_code, boxes, record) in zip(apps, results):
            with self.subTest(name):
                self.assertEqual(boxes, error_box(text(app.folder)))
                self.assertEqual(exit_code, code)
                self.assertIsNone(record, "the interpreter must not start")


class ScriptChoiceTest(unittest.TestCase):
    def test_script_choice(self):
        rows = [
            (
                "static name wins",
                "zolvane.exe",
                ["_zolvane_static.int", "zolvane.int", "zolvane.py"],
                "_zolvane_static.int",
            ),
            (
                ".int before .py",
                "zolvane.exe",
                ["zolvane.int", "zolvane.py", "zolvane.pyw"],
                "zolvane.int",
            ),
            (".py before .pyw", "zolvane.exe", ["zolvane.py", "zolvane.pyw"], "zolvane.py"),
            (".pyw alone", "zolvane.exe", ["zolvane.pyw"], "zolvane.pyw"),
            ("a folder named like a candidate", "zolvane.exe", ["zolvane.py/"], "zolvane.py"),
            (
                "a renamed launcher uses its own name",
                "Other.exe",
                ["zolvane.py", "Other.pyw"],
                "Other.pyw",
            ),
            (
                "several dots in the launcher name",
                "tool.v2.exe",
                ["tool.py", "tool.v2.py"],
                "tool.v2.py",
            ),
        ]
        apps = [
            (
                name,
                App(os.path.join(work, "choice-%d" % i), launcher_name=exe, scripts=scripts),
                chosen,
            )
            for i, (name, exe, scripts, chosen) in enumerate(rows)
        ]
        results = run_together(app.run for _, app, *_ in apps)
        for (name, app, chosen), (exit_code, boxes, record) in zip(apps, results):
            with self.subTest(name):
                self.assertEqual((exit_code, boxes), (0, []))
                self.assertEqual(
                    record["env"]["ZOLVANE_SCRIPT"], win(os.path.join(app.folder, chosen))
                )

    def test_dot_in_folder_name_stays_in_the_launchers_folder(self):
        # A launcher without an extension in C:\...\My.App must not look for C:\...\My.py.
        parent = os.path.join(work, "dotted")
        app = App(os.path.join(parent, "My.App"), launcher_name="Tool", scripts=())
        with open(os.path.join(parent, "My.py"), "w") as f:
            f.write("")
        exit_code, boxes, record = app.run()
        stem = win(os.path.join(app.folder, "Tool"))
        self.assertEqual(
            boxes,
            error_box(
                "Can't find either of:\r\n%s.int\r\n%s.py\r\n%s.pyw\r\n" % (stem, stem, stem)
            ),
        )
        self.assertEqual((exit_code, record), (3, None))


class InterpreterStartTest(unittest.TestCase):
    def test_vector_environment_directory_and_status(self):
        app = App(os.path.join(work, "start"))
        start = os.path.join(work, "elsewhere")
        os.makedirs(start)
        exit_code, boxes, record = app.run(' "a b" -x', start=start, status=5)
        self.assertEqual((exit_code, boxes), (5, []))
        argv = record["argv"]
        self.assertEqual(argv[:5], [win(app.exe), "-I", "-s", "-S", "-c"])
        self.assertEqual(argv[6:], ["a b", "-x"])
        bootstrap = argv[5]
        self.assertTrue(bootstrap.isascii())
        # The bootstrap's text whole, in the command that runs it.
        self.assertEqual(site_bytecode.launcher_bootstrap(bootstrap.encode("ascii")), embedded())
        compile(bootstrap, "<bootstrap>", "exec")
        self.assertEqual(
            record["env"],
            {
                "ZOLVANE": win(app.exe),
                "ZOLVANE_HOME": win(app.folder),
                "ZOLVANE_RUNTIME": win(app.folder + "/runtime"),
                "ZOLVANE_SCRIPT": win(app.folder + "/zolvane.py"),
                "ZOLVANE_STDOUT": None,
                "ZOLVANE_STDIN": None,
            },
        )
        self.assertEqual(record["cwd"], win(start))

    def test_no_arguments_and_a_bare_program_name(self):
        app = App(os.path.join(work, "bare"))
        exit_code, boxes, record = app.run(command_line="zolvane.exe", start=app.folder, status=0)
        self.assertEqual((exit_code, boxes), (0, []))
        self.assertEqual(len(record["argv"]), 6)
        self.assertEqual(record["argv"][0], "zolvane.exe")
        self.assertEqual(record["env"]["ZOLVANE"], win(app.exe))

    def test_non_ascii_folder(self):
        app = App(os.path.join(work, "Приложения ü"))
        exit_code, boxes, record = app.run(" ü", status=7)
        self.assertEqual((exit_code, boxes), (7, []))
        self.assertEqual(record["env"]["ZOLVANE_HOME"], win(app.folder))
        self.assertEqual(record["argv"][6:], ["ü"])
        os.remove(os.path.join(app.folder, "zolvane.py"))
        exit_code, boxes, _ = app.run()
        self.assertEqual(exit_code, 3)
        self.assertIn(win(app.folder + "/zolvane.pyw") + "\r\n", boxes[0]["text"])


class LongPathTest(unittest.TestCase):
    """Wine's CreateProcessW refuses programs past 260 characters, but `wine` itself starts
    them; the harness then only watches for boxes."""

    def run_directly(self, app):
        case = tempfile.mkdtemp(dir=work)
        report, stop = os.path.join(case, "report.json"), os.path.join(case, "stop")
        record = os.path.join(case, "record.json")
        watcher = subprocess.Popen(
            ["wine", HARNESS, "--watch", win(report), win(stop)], env=wine.env
        )
        env = dict(wine.env, ZOLVANE_STANDIN_RECORD=win(record), ZOLVANE_STANDIN_STATUS="4")
        launched = subprocess.run(
            ["wine", app.exe, "x"],
            env=env,
            cwd=case,
            timeout=120,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
        )
        open(stop, "w").close()
        self.assertEqual(watcher.wait(timeout=120), 0)
        with open(report, encoding="utf-8") as f:
            boxes = json.load(f)["boxes"]
        recorded = None
        if os.path.exists(record):
            with open(record, encoding="utf-8") as f:
                recorded = json.load(f)
        return launched.returncode, boxes, recorded

    def test_launcher_path_longer_than_260_characters(self):
        folder = os.path.join(work, "long", "d" * 100, "e" * 100, "f" * 60)
        app = App(folder)
        self.assertGreater(len(win(app.exe)), 260)
        exit_code, boxes, record = self.run_directly(app)
        self.assertEqual((exit_code, boxes), (4, []))
        self.assertEqual(record["env"]["ZOLVANE"], win(app.exe))
        self.assertEqual(record["env"]["ZOLVANE_HOME"], win(folder))
        self.assertEqual(record["env"]["ZOLVANE_SCRIPT"], win(folder + "/zolvane.py"))

        os.remove(os.path.join(folder, "zolvane.py"))
        exit_code, boxes, record = self.run_directly(app)
        self.assertEqual(exit_code, 3)
        self.assertEqual(len(boxes), 1)
        self.assertTrue(boxes[0]["text"].endswith(win(folder + "/zolvane.pyw") + "\r\n"))


if __name__ == "__main__":
    unittest.main()
