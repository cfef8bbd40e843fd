"""End-to-end tests of the POSIX launcher on a real CPython: 3.8, or the one that
ZOLVANE_PYTHON_PREFIX names (see testing/posix.py).

Every test lays out a fresh application folder: the launcher copied in, runtime/python3.dll
linked to the interpreter's stable-ABI library, and an application script named after the
launcher. Applications report what they see by writing JSON to the file named in
PROBE_REPORT, because without a terminal their output is discarded.
"""
import marshal
import os
import shutil
import tempfile
import textwrap
import unittest

from testing.posix import App, assert_traceback_as_under_python, plain, run_python
from zolvane_pack import site_bytecode

# Records what the bootstrap left for the application. The first line runs before any
# import so that it sees the application's globals as they were handed over.
PROBE = textwrap.dedent(
    """\
    initial_globals = sorted(globals())
    import json, os, sys
    origin = list(sys.path_origin)
    path = list(sys.path)
    sys.path.append('/added/later')
    report = {
        'ZOLVANE': sys.ZOLVANE,
        'ZOLVANE_HOME': sys.ZOLVANE_HOME,
        'ZOLVANE_SCRIPT': sys.ZOLVANE_SCRIPT,
        'path_origin': origin,
        'path_origin_after_append': sys.path_origin,
        'path': path,
        'argv': sys.argv,
        'file': __file__,
        'name': __name__,
        'package': __package__,
        'globals': initial_globals,
        'cwd': os.getcwd(),
        'env': {k: v for k, v in os.environ.items() if k.startswith('ZOLVANE')},
        'stdout_is_stderr': sys.stdout is sys.stderr,
        'stdout_name': getattr(sys.stdout, 'name', None),
    }
    if 'ZOLVANE_STDOUT' in os.environ:
        os.write(int(os.environ['ZOLVANE_STDOUT']), b'written to ZOLVANE_STDOUT\\n')
    if 'ZOLVANE_STDIN' in os.environ:
        report['stdin_tty'] = os.ttyname(int(os.environ['ZOLVANE_STDIN']))
    print('hello from the application')
    sys.stderr.write('and from its error stream\\n')
    with open(os.environ['PROBE_REPORT'], 'w') as f:
        json.dump(report, f)
"""
)

# Writes only its own path, so that a test can tell which candidate ran.
WHO = "import os, sys\nopen(os.environ['PROBE_REPORT'], 'w').write(__file__)\n"

# Where the interpreter keeps traces of a -c command, which the bootstrap is: the arguments
# it was started with, and the lines of code named '<string>'.
COMMAND_TRACES = textwrap.dedent(
    """\
    import json, linecache, os, sys
    report = {'orig_argv': getattr(sys, 'orig_argv', None), 'string_lines': linecache.getlines('<string>')}
    with open(os.environ['PROBE_REPORT'], 'w') as f:
        json.dump(report, f)
"""
)

RUNTIME_ERROR = "x = 1\nraise ValueError('boom')\n"
SYNTAX_ERROR = "def f(:\n    pass\n"


def candidates(stem):
    return "".join(stem + suffix + "\r\n" for suffix in (".int", ".py", ".pyw"))


def small_library_without_py_main():
    for name in ("libutil.so.1", "libanl.so.1", "libdl.so.2"):
        for folder in (
            "/lib/x86_64-linux-gnu",
            "/usr/lib/x86_64-linux-gnu",
            "/lib64",
            "/usr/lib64",
            "/lib",
        ):
            if os.path.isfile(os.path.join(folder, name)):
                return os.path.join(folder, name)
    return None


class LauncherTest(unittest.TestCase):
    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="zolvane-e2e-"))
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def app(self, *args, **kwargs):
        return App(self.root, *args, **kwargs)

    def assert_traceback_as_under_python(self, text, app):
        python = run_python("-I", os.path.join(app.home, "zolvane.py"), cwd=self.root)
        self.assertEqual(python.status, 1, python)
        assert_traceback_as_under_python(self, text, python.stderr)

    def error_lines(self, script, source):
        if source is RUNTIME_ERROR:
            return [
                "Traceback (most recent call last):\n",
                'File "%s", line 2' % script,
                "ValueError: boom\n",
            ]
        return ['File "%s", line 1' % script, "SyntaxError: invalid syntax\n"]


class TerminalTest(LauncherTest):
    def test_output_reaches_the_controlling_terminal(self):
        app = self.app(script=PROBE)
        run = app.run("arg", terminal=True)
        self.assertEqual(run.status, 0, run)
        self.assertIn("hello from the application\n", run.terminal)
        self.assertIn("and from its error stream\n", run.terminal)
        # Both streams were reopened on the terminal: nothing reaches the inherited pipes.
        self.assertEqual((run.stdout, run.stderr), (b"", b""))
        report = app.report()
        env = report["env"]
        self.assertRegex(env.get("ZOLVANE_STDOUT", ""), r"^[0-9]+$")
        self.assertEqual(env.get("ZOLVANE_STDIN"), "0")
        self.assertIn("written to ZOLVANE_STDOUT\n", run.terminal)
        self.assertEqual(report["stdin_tty"], run.tty_name)
        self.assertTrue(report["stdout_is_stderr"])

    def test_without_a_terminal_output_is_discarded(self):
        app = self.app(script=PROBE)
        run = app.run("arg")
        self.assertEqual(run.status, 0, run)
        self.assertEqual((run.stdout, run.stderr), (b"", b""))
        report = app.report()
        self.assertNotIn("ZOLVANE_STDOUT", report["env"])
        self.assertNotIn("ZOLVANE_STDIN", report["env"])
        self.assertEqual(report["stdout_name"], os.devnull)
        self.assertTrue(report["stdout_is_stderr"])


class ApplicationViewTest(LauncherTest):
    def test_what_the_application_sees(self):
        app = self.app(script=PROBE)
        elsewhere = os.path.join(self.root, "elsewhere")
        os.mkdir(elsewhere)
        # Started by a relative name from another folder: the launcher's paths are still full.
        run = app.run(cwd=elsewhere, program=os.path.relpath(app.launcher, elsewhere))
        self.assertEqual(run.status, 0, run)
        report = app.report()
        script = os.path.join(app.home, "zolvane.py")
        self.assertEqual(report["ZOLVANE"], app.launcher)
        self.assertEqual(report["ZOLVANE_HOME"], app.home)
        self.assertEqual(report["ZOLVANE_SCRIPT"], script)
        self.assertEqual(
            report["env"],
            {
                "ZOLVANE": app.launcher,
                "ZOLVANE_HOME": app.home,
                "ZOLVANE_RUNTIME": os.path.join(app.home, "runtime"),
                "ZOLVANE_SCRIPT": script,
            },
        )
        self.assertEqual(report["file"], script)
        self.assertEqual(report["name"], "__main__")
        self.assertIsNone(report["package"])
        # A module's own attributes and nothing of the bootstrap.
        self.assertEqual(
            report["globals"],
            [
                "__builtins__",
                "__doc__",
                "__file__",
                "__loader__",
                "__name__",
                "__package__",
                "__spec__",
            ],
        )
        self.assertEqual(report["cwd"], elsewhere)
        self.assertEqual(report["argv"], [script])

    def test_arguments(self):
        table = [
            ("none", [], []),
            ("plain", ["a", "b"], ["a", "b"]),
            ("space and hyphens", ["a b", "-x", "-c", "--", "-I"], ["a b", "-x", "-c", "--", "-I"]),
            ("empty and non-ASCII", ["", "ü €"], ["", "ü €"]),
        ]
        app = self.app(script=PROBE)
        for label, args, expected in table:
            with self.subTest(label):
                run = app.run(*args)
                self.assertEqual(run.status, 0, run)
                self.assertEqual(
                    app.report()["argv"], [os.path.join(app.home, "zolvane.py")] + expected
                )

    def test_path_origin_is_a_copy_taken_before_the_site_folders(self):
        app = self.app(script=PROBE)
        os.mkdir(os.path.join(app.home, "lib"))
        self.assertEqual(app.run().status, 0)
        report = app.report()
        origin = report["path_origin"]
        self.assertTrue(origin, "the runtime has its own entries")
        self.assertNotIn(app.home, origin)
        self.assertEqual(report["path"][: len(origin)], origin)
        self.assertEqual(report["path_origin_after_append"], origin)

    def test_site_folders(self):
        def layout_pth_in_site_packages(app):
            app.mkdir("lib")
            app.mkdir("site-packages")
            app.mkdir("site-packages/extra")
            app.write("site-packages/more.pth", "extra\n")
            return [".", "lib", "site-packages", "site-packages/extra"]

        def layout_pth_in_home_names_lib(app):
            # The home folder's .pth adds lib first; lib must not be listed twice.
            app.mkdir("lib")
            app.mkdir("site-packages")
            app.write("first.pth", "lib\n")
            return [".", "lib", "site-packages"]

        def layout_pth_in_lib(app):
            app.mkdir("lib")
            app.mkdir("lib/inner")
            app.write("lib/inner.pth", "inner\n")
            app.mkdir("site-packages")
            return [".", "lib", "lib/inner", "site-packages"]

        def layout_only_site_packages(app):
            app.mkdir("site-packages")
            return [".", "site-packages"]

        def layout_none(app):
            return ["."]

        for layout in (
            layout_pth_in_site_packages,
            layout_pth_in_home_names_lib,
            layout_pth_in_lib,
            layout_only_site_packages,
            layout_none,
        ):
            with self.subTest(layout.__name__):
                app = App(tempfile.mkdtemp(dir=self.root), script=PROBE)
                expected = [os.path.normpath(os.path.join(app.home, n)) for n in layout(app)]
                run = app.run()
                self.assertEqual(run.status, 0, run)
                report = app.report()
                self.assertEqual(report["path"][len(report["path_origin"]) :], expected)

    def test_message_box(self):
        table = [
            ("message alone", "os.MessageBox('text')", b"[Message] text\n"),
            ("two numbers", "os.MessageBox(12, 34)", b"[34] 12\n"),
            (
                "multi-line UTF-8",
                "os.MessageBox('Grüße\\nzwei', 'Титул')",
                "[Титул] Grüße\nzwei\n".encode("utf-8"),
            ),
        ]
        for label, call, expected in table:
            with self.subTest(label):
                app = App(
                    tempfile.mkdtemp(dir=self.root),
                    script=(
                        "import os\nresult = %s\n"
                        "open(os.environ['PROBE_REPORT'], 'w').write(repr(result))\n" % call
                    ),
                )
                run = app.run()
                self.assertEqual(run.status, 0, run)
                self.assertEqual(run.stderr, expected)
                self.assertEqual(run.stdout, b"")
                self.assertEqual(app.report_text(), "0")

    def test_no_trace_of_the_bootstrap_command(self):
        # Under python -I app.py there is no -c command to leave any.
        app = self.app(script=COMMAND_TRACES)
        args = ["a", "-c", "b"]
        run = app.run(*args)
        self.assertEqual(run.status, 0, run)
        seen = app.report()
        python = run_python(
            "-I",
            os.path.join(app.home, "zolvane.py"),
            *args,
            cwd=self.root,
            report_path=app.report_path,
        )
        self.assertEqual(python.status, 0, python)
        expected = app.report()
        self.assertEqual(seen["string_lines"], expected["string_lines"])
        # The command line that started the process, where the version keeps it.
        self.assertEqual(
            seen["orig_argv"], None if expected["orig_argv"] is None else [app.launcher] + args
        )

    def test_non_ascii_application_folder(self):
        app = self.app(folder="Приложения ü", script=PROBE)
        run = app.run("€")
        self.assertEqual(run.status, 0, run)
        report = app.report()
        script = os.path.join(self.root, "Приложения ü", "zolvane.py")
        self.assertEqual(report["ZOLVANE_HOME"], os.path.join(self.root, "Приложения ü"))
        self.assertEqual(report["ZOLVANE_SCRIPT"], script)
        self.assertEqual(report["argv"], [script, "€"])

    def test_application_in_a_folder_deeper_than_260_characters(self):
        folder = "/".join(["a-rather-long-folder-name-%02d" % i for i in range(16)])
        app = self.app(folder=folder, script=PROBE)
        self.assertGreater(len(app.launcher), 400)
        run = app.run()
        self.assertEqual(run.status, 0, run)
        report = app.report()
        self.assertEqual(report["ZOLVANE"], app.launcher)
        self.assertEqual(report["ZOLVANE_HOME"], app.home)
        self.assertEqual(report["ZOLVANE_SCRIPT"], os.path.join(app.home, "zolvane.py"))


class ExitStatusTest(LauncherTest):
    def test_status_of_the_application(self):
        table = [
            ("falls off the end", "x = 1\n", 0),
            ("sys.exit(5)", "import sys\nsys.exit(5)\n", 5),
            ("sys.exit(0) from a function", "import sys\ndef f():\n    sys.exit(0)\nf()\n", 0),
        ]
        for label, source, status in table:
            with self.subTest(label):
                app = App(tempfile.mkdtemp(dir=self.root), script=source)
                for terminal in (False, True):
                    run = app.run(terminal=terminal)
                    self.assertEqual(run.status, status, run)
                    self.assertEqual(run.stderr, b"")

    def test_error_without_a_terminal_is_shown_in_a_box(self):
        for label, source in (("exception", RUNTIME_ERROR), ("syntax error", SYNTAX_ERROR)):
            with self.subTest(label):
                app = App(tempfile.mkdtemp(dir=self.root), script=source)
                run = app.run()
                self.assertEqual(run.status, 1, run)
                self.assertEqual(run.stdout, b"")
                box = run.stderr.decode("utf-8")
                self.assertTrue(box.startswith("[Error] Traceback (most recent call last):\n"), box)
                # The traceback ends in a line feed and the box adds its own.
                self.assertTrue(box.endswith("\n\n"), box)
                self.assertEqual(box.count("[Error]"), 1, box)
                for line in self.error_lines(os.path.join(app.home, "zolvane.py"), source):
                    self.assertIn(line, box)
                self.assert_traceback_as_under_python(box[len("[Error] ") : -1], app)

    def test_error_with_a_terminal_goes_to_the_terminal(self):
        for label, source in (("exception", RUNTIME_ERROR), ("syntax error", SYNTAX_ERROR)):
            with self.subTest(label):
                app = App(tempfile.mkdtemp(dir=self.root), script=source)
                run = app.run(terminal=True)
                self.assertEqual(run.status, 1, run)
                self.assertEqual((run.stdout, run.stderr), (b"", b""))
                self.assertNotIn("[Error]", run.terminal)
                terminal = plain(run.terminal)
                for line in self.error_lines(os.path.join(app.home, "zolvane.py"), source):
                    self.assertIn(line, terminal)
                self.assert_traceback_as_under_python(terminal, app)


class ScriptReadTest(LauncherTest):
    def test_a_script_that_cannot_be_read_is_named(self):
        # A folder by the script's name is taken as the script, and its read fails.
        app = App(self.root, script=None)
        app.mkdir("zolvane.py")
        run = app.run(terminal=True)
        self.assertEqual(run.status, 1, run)
        self.assertIn(
            "IsADirectoryError: [Errno 21] Is a directory: '%s'"
            % os.path.join(app.home, "zolvane.py"),
            plain(run.terminal),
        )


# Writes the bytecode of the code in argv[2] as the build writes a script's (a checked
# hash), with the hash of the file argv[1], so that what runs shows which was taken; prints
# the bytecode's path.
BYTECODE_WRITER = textwrap.dedent(
    """\
    import importlib.util, marshal, os, sys
    script, code = sys.argv[1], compile(sys.argv[2], 'recorded.py', 'exec')
    with open(script, 'rb') as f:
        digest = importlib.util.source_hash(f.read())
    data = importlib.util.MAGIC_NUMBER + (3).to_bytes(4, 'little') + digest + marshal.dumps(code)
    path = importlib.util.cache_from_source(script)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)
    print(path)
"""
)


def rewrite(path, change):
    """Writes the file at `path` again as `change` makes its bytes."""
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(change(data))


class ScriptBytecodeTest(LauncherTest):
    def bytecode(self, app, code):
        """Writes the bytecode of `code` as that of the app's script; returns its path."""
        script = os.path.join(app.home, app.script_name())
        done = run_python("-I", "-c", BYTECODE_WRITER, script, code, cwd=self.root)
        self.assertEqual(done.status, 0, done)
        return done.stdout.decode().strip()

    def test_bytecode_runs_only_while_made_from_the_script(self):
        source = "import os\nopen(os.environ['PROBE_REPORT'], 'w').write('source')\n"
        compiled = (
            "import os\nopen(os.environ['PROBE_REPORT'], 'w').write('bytecode ' + __file__)\n"
        )
        table = [
            ("as written", lambda data: data, "bytecode"),
            ("the hash of other bytes", lambda data: data[:8] + bytes(8) + data[16:], "source"),
            ("another version's", lambda data: b"\0\0" + data[2:], "source"),
            ("an unchecked hash", lambda data: data[:4] + b"\1\0\0\0" + data[8:], "source"),
            ("cut short", lambda data: data[:-7], "source"),
            ("not code", lambda data: data[:16] + marshal.dumps("print(1)"), "source"),
        ]
        for label, change, ran in table:
            with self.subTest(label):
                app = App(tempfile.mkdtemp(dir=self.root), script=source)
                rewrite(self.bytecode(app, compiled), change)
                run = app.run()
                self.assertEqual((run.status, run.stderr), (0, b""), run)
                script = os.path.join(app.home, "zolvane.py")
                expected = "bytecode " + script if ran == "bytecode" else "source"
                self.assertEqual(app.report_text(), expected)

    def test_error_in_bytecode_names_the_script(self):
        app = App(tempfile.mkdtemp(dir=self.root), script=RUNTIME_ERROR)
        self.bytecode(app, RUNTIME_ERROR)
        run = app.run()
        self.assertEqual(run.status, 1, run)
        box = run.stderr.decode("utf-8")
        for line in self.error_lines(os.path.join(app.home, "zolvane.py"), RUNTIME_ERROR):
            self.assertIn(line, box)
        self.assertIn("raise ValueError('boom')", box)  # the script's line, as python shows it
        self.assert_traceback_as_under_python(box[len("[Error] ") : -1], app)


# Writes, as the bytecode of the bootstrap `text` (the file named first), the code of that
# text with a mark in sys, at the path named second.
BOOTSTRAP_WRITER = textwrap.dedent(
    """\
    import importlib.util, marshal, sys
    with open(sys.argv[1]) as f:
        text = f.read().replace('import sys, os\\n', 'import sys, os\\nsys.MARK = 1\\n', 1)
    code = compile(text, '<string>', 'exec')
    with open(sys.argv[2], 'wb') as f:
        f.write(importlib.util.MAGIC_NUMBER + bytes(12) + marshal.dumps(code))
"""
)


class BootstrapBytecodeTest(LauncherTest):
    """The bootstrap from the bytecode that the build makes of the launcher's text."""

    def bytecode(self, app, name=None):
        """Writes the marked bytecode where the launcher looks for it, or under the name of
        the text `name`; returns its path."""
        with open(app.launcher, "rb") as f:
            text = site_bytecode.launcher_bootstrap(f.read())
        self.assertIsNotNone(text)
        source = os.path.join(self.root, "bootstrap.py")
        with open(source, "wb") as f:
            f.write(text)
        tag = run_python(
            "-I", "-c", "import sys; print(sys.implementation.cache_tag)", cwd=self.root
        )
        tag = tag.stdout.decode().strip()
        path = os.path.join(
            app.home, "__pycache__", site_bytecode.bootstrap_name(name or text, tag)
        )
        os.makedirs(os.path.dirname(path), exist_ok=True)
        done = run_python("-I", "-c", BOOTSTRAP_WRITER, source, path, cwd=self.root)
        self.assertEqual(done.status, 0, done)
        return path

    def test_bytecode_runs_only_when_named_for_the_text_and_loadable(self):
        script = "import os, sys\nopen(os.environ['PROBE_REPORT'], 'w').write(str(getattr(sys, 'MARK', 0)))\n"
        table = [
            # label, the text it is named for (None: its own), the file's change, whether it ran
            ("as built", None, lambda data: data, "1"),
            ("named for another text", b"another text", lambda data: data, "0"),
            ("another version's", None, lambda data: b"\0\0" + data[2:], "0"),
            ("cut short", None, lambda data: data[:-7], "0"),
            ("empty", None, lambda data: b"", "0"),
            (
                "not code",
                None,
                lambda data: data[:16] + marshal.dumps("import sys; sys.MARK = 2"),
                "0",
            ),
        ]
        for label, name, change, ran in table:
            with self.subTest(label):
                app = App(tempfile.mkdtemp(dir=self.root), script=script)
                rewrite(self.bytecode(app, name), change)
                run = app.run("a b")
                self.assertEqual((run.status, run.stderr), (0, b""), run)
                self.assertEqual(app.report_text(), ran)

    def test_a_traceback_shows_one_frame_of_the_bytecode(self):
        for terminal in (False, True):
            with self.subTest(terminal=terminal):
                app = App(tempfile.mkdtemp(dir=self.root), script=RUNTIME_ERROR)
                self.bytecode(app)
                run = app.run(terminal=terminal)
                self.assertEqual(run.status, 1, run)
                if terminal:
                    text = plain(run.terminal)
                else:
                    text = run.stderr.decode("utf-8")[len("[Error] ") : -1]
                self.assert_traceback_as_under_python(text, app)


# What the import system's finders of the site folders hold at the start, against finders
# made afresh, and whether a module written into site-packages after the start imports.
FINDERS = textwrap.dedent(
    """\
    import importlib.machinery, json, os, sys
    home = os.path.dirname(__file__)
    found = {}
    for n in ('.', 'lib', 'site-packages'):
        folder = os.path.join(home, n) if n != '.' else home
        kept = sys.path_importer_cache.get(folder)
        fresh = importlib.machinery.FileFinder(folder, *importlib._bootstrap_external._get_supported_file_loaders())
        fresh._fill_cache()
        found[n] = [type(kept).__name__, kept._path_mtime != -1 and sorted(kept._path_cache) == sorted(fresh._path_cache)]
    import in_lib, in_site
    with open(os.path.join(home, 'site-packages', 'late.py'), 'w') as f:
        f.write('')
    import late
    open(os.environ['PROBE_REPORT'], 'w').write(json.dumps(found))
"""
)


class SiteFinderTest(LauncherTest):
    def test_site_folders_have_the_finders_the_import_system_would_make(self):
        app = self.app(script=FINDERS)
        app.mkdir("lib")
        app.mkdir("site-packages")
        app.write("lib/in_lib.py", "")
        app.write("site-packages/in_site.py", "")
        run = app.run()
        self.assertEqual((run.status, run.stderr), (0, b""), run)
        # The home folder's own time is not known before its listing: it is listed anew.
        self.assertEqual(
            app.report(),
            {
                ".": ["FileFinder", False],
                "lib": ["FileFinder", True],
                "site-packages": ["FileFinder", True],
            },
        )


class LauncherFailureTest(LauncherTest):
    def test_failures_before_the_interpreter(self):
        not_a_library = small_library_without_py_main()

        def no_runtime_folder(app):
            return "[ERROR] Missing embedded Python3 in:\n%s\n" % app.runtime, 1

        def runtime_without_library(app):
            os.mkdir(app.runtime)
            return "[ERROR] Missing python3.dll in:\r\n%s\n" % app.runtime, 1

        def runtime_is_a_file(app):
            app.write("runtime", "not a folder\n")
            return "[ERROR] Missing python3.dll in:\r\n%s\n" % app.runtime, 1

        def library_is_text(app):
            os.mkdir(app.runtime)
            app.write("runtime/python3.dll", "this is not a library\n")
            return "[ERROR] Cannot load python3.dll from:\r\n%s\n" % app.runtime, 2

        def library_without_py_main(app):
            os.mkdir(app.runtime)
            shutil.copy(not_a_library, os.path.join(app.runtime, "python3.dll"))
            return "[ERROR] Cannot find Py_Main() in:\r\n%s/python3.dll\n" % app.runtime, 2

        def no_script(app):
            app.link_runtime()
            return "[ERROR] Can't find either of:\r\n%s\n" % candidates(app.launcher), 3

        def no_script_in_a_non_ascii_folder(app):
            return no_script(app)

        def no_script_for_a_launcher_in_a_dotted_folder(app):
            # The '.' of the folder is no extension: the candidates stay inside it.
            return no_script(app)

        table = [
            (no_runtime_folder, {}),
            (runtime_without_library, {}),
            (runtime_is_a_file, {}),
            (library_is_text, {}),
            (library_without_py_main, {}),
            (no_script, {}),
            (no_script_in_a_non_ascii_folder, {"folder": "Приложения ü"}),
            (no_script_for_a_launcher_in_a_dotted_folder, {"folder": "my.app", "name": "tool"}),
        ]
        for make, options in table:
            with self.subTest(make.__name__):
                if make is library_without_py_main and not_a_library is None:
                    self.fail("no small system library found to stand in for python3.dll")
                app = App(tempfile.mkdtemp(dir=self.root), runtime=False, script=None, **options)
                message, status = make(app)
                for terminal in (False, True):
                    # The launcher fails before it looks for a terminal: stderr is untouched.
                    run = app.run(terminal=terminal)
                    self.assertEqual(run.status, status, run)
                    self.assertEqual(run.stderr.decode("utf-8"), message)
                    self.assertEqual(run.stdout, b"")
                    if terminal:
                        self.assertEqual(run.terminal, "")


class ScriptChoiceTest(LauncherTest):
    def test_script_choice(self):
        # (label, launcher name, folder, files to create, folders to create, chosen script)
        table = [
            (
                "static name first",
                "zolvane",
                "app",
                ["_zolvane_static.int", "zolvane.int", "zolvane.py"],
                [],
                "_zolvane_static.int",
            ),
            (
                ".int before .py and .pyw",
                "zolvane",
                "app",
                ["zolvane.int", "zolvane.py", "zolvane.pyw"],
                [],
                "zolvane.int",
            ),
            (".py before .pyw", "zolvane", "app", ["zolvane.py", "zolvane.pyw"], [], "zolvane.py"),
            (".pyw last", "zolvane", "app", ["zolvane.pyw"], [], "zolvane.pyw"),
            ("renamed launcher", "tool", "app", ["zolvane.py", "tool.pyw"], [], "tool.pyw"),
            (
                "extension of the launcher dropped",
                "tool.bin",
                "app",
                ["tool.bin.py", "tool.py"],
                [],
                "tool.py",
            ),
            ("dot in the folder name", "tool", "my.app", ["tool.py", "../my.py"], [], "tool.py"),
            (
                "folder named like a candidate",
                "zolvane",
                "app",
                ["zolvane.py"],
                ["zolvane.int"],
                None,
            ),
        ]
        for label, name, folder, files, folders, chosen in table:
            with self.subTest(label):
                app = App(tempfile.mkdtemp(dir=self.root), name=name, folder=folder, script=None)
                for path in files:
                    app.write(path, WHO)
                for path in folders:
                    app.mkdir(path)
                run = app.run()
                self.assertEqual(run.stdout, b"")
                if chosen is None:
                    # Found, then unreadable: the interpreter fails; no box, no other script.
                    self.assertEqual(run.status, 1, run)
                    self.assertEqual(run.stderr, b"")
                    self.assertFalse(os.path.exists(app.report_path), "another candidate ran")
                else:
                    self.assertEqual(run.status, 0, run)
                    self.assertEqual(run.stderr, b"")
                    self.assertEqual(app.report_text(), os.path.join(app.home, chosen))


if __name__ == "__main__":
    unittest.main()
