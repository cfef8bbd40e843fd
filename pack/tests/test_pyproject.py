"""The build's options from [tool.zolvane-pack] of the project's pyproject.toml: the table
alone builds what the same options on the command line build, the command line wins over
the file, and what the tool cannot take is one line. An option given twice on the command
line with different values is refused, with or without the file."""
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from testing import prerequisites
from packtest import (
    assert_refused,
    LAUNCHER,
    MODULE,
    RUNTIME,
    differences,
    make_sources,
    pack_in,
    read,
    read_json,
    write,
)

# tomllib is 3.11's; the tests run on 3.8, which reads the table only with tomli installed.
READER = os.environ.get("ZOLVANE_PYTHON313_EXECUTABLE") or shutil.which("python3.13") or ""
TABLE = """[project]
name = "demo"

[tool.zolvane-pack]
name = "Demo"
entry = "app.main:main"
source = ["src-1.0"]
out = "dist"
version = "1.2"
company = "Tests & Co"
runtime = {runtime!r}
launcher = {launcher!r}
module = {module!r}
"""


def tool(folder: str, *arguments: str, python: str = READER) -> subprocess.CompletedProcess:
    """The tool run by `python` in the project folder `folder`."""
    return pack_in(folder, *arguments, python=python)


class PyprojectTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        if not READER:
            self.fail("these tests need a CPython 3.11 or later: set ZOLVANE_PYTHON313_EXECUTABLE")
        self.root = tempfile.mkdtemp(prefix="zolvane-pyproject-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def project(self, table: str = TABLE) -> str:
        folder = os.path.join(tempfile.mkdtemp(dir=self.root), "project")
        make_sources(folder, "1.0")
        write(
            os.path.join(folder, "pyproject.toml"),
            table.format(runtime=RUNTIME, launcher=LAUNCHER, module=MODULE),
        )
        return folder

    def test_the_table_alone_builds_what_the_command_line_builds(self):
        from_file = self.project()
        done = tool(from_file, "build")
        self.assertEqual(done.returncode, 0, done.stderr)
        elsewhere = tempfile.mkdtemp(dir=self.root)  # no pyproject.toml there
        source = os.path.join(from_file, "src-1.0")
        out = os.path.join(elsewhere, "dist")
        done = tool(
            elsewhere,
            "build", "--name", "Demo", "--entry", "app.main:main", "--source", source,
            "--out", out, "--version", "1.2", "--company", "Tests & Co", "--runtime", RUNTIME,
            "--launcher", LAUNCHER, "--module", MODULE,
        )  # fmt: skip
        self.assertEqual(done.returncode, 0, done.stderr)
        built = os.path.join(from_file, "dist")
        self.assertEqual(sorted(os.listdir(built)), ["Demo", "Demo-1.2.zip"])
        self.assertEqual(differences(os.path.join(built, "Demo"), os.path.join(out, "Demo")), [])
        self.assertEqual(
            read(os.path.join(built, "Demo-1.2.zip")), read(os.path.join(out, "Demo-1.2.zip"))
        )

    def test_the_command_line_wins_over_the_file(self):
        folder = self.project()
        make_sources(folder, "2.0")
        done = tool(
            folder,
            "build",
            "--version",
            "2.0",
            "--source",
            "src-2.0",
            "--script",
            "src-2.0/greeting.py",
        )
        self.assertEqual(done.returncode, 0, done.stderr)
        app = os.path.join(folder, "dist", "Demo")
        self.assertEqual(read_json(os.path.join(app, "__version__"))["version"], "2.0")
        self.assertIn(b"greeting 2.0", read(os.path.join(app, "site-packages", "greeting.py")))
        # --script replaces the table's entry: the script is shipped as it is.
        self.assertEqual(
            read(os.path.join(app, "Demo.py")), read(os.path.join(folder, "src-2.0", "greeting.py"))
        )

    def test_what_the_tool_cannot_take_is_refused_and_nothing_is_written(self):
        rows = [
            ("an unknown key", TABLE + 'nmae = "Other"\n', (), "unknown key 'nmae'"),
            (
                "a version that TOML reads as a number",
                TABLE.replace('"1.2"', "1.2"),
                (),
                "version must be a string",
            ),
            (
                "a flag that is not true or false",
                TABLE + 'msi = "yes"\n',
                (),
                "msi must be true or false",
            ),
            (
                "a script and an entry",
                TABLE + 'script = "x.py"\n',
                (),
                "give one of script and entry, not both",
            ),
            (
                "an option the build needs",
                TABLE.replace('out = "dist"\n', ""),
                (),
                "--out is needed",
            ),
            (
                "an option given twice",
                TABLE,
                ("--version", "2.0", "--version", "2.1"),
                "given twice",
            ),
        ]
        for name, table, arguments, problem in rows:
            with self.subTest(name):
                folder = self.project(table)
                done = tool(folder, "build", *arguments)
                self.assertEqual(done.returncode, 2, done.stderr)
                lines = done.stderr.splitlines()
                self.assertIn(problem, lines[-1])
                if "given twice" not in problem:  # argparse's own refusals show the usage first
                    self.assertEqual(len(lines), 1, done.stderr)
                self.assertFalse(os.path.exists(os.path.join(folder, "dist")))

    def test_an_option_given_twice_with_different_values_is_refused(self):
        folder = tempfile.mkdtemp(dir=self.root)
        rows = [
            (["build", "--version", "1.0", "--version", "1.1"], "--version 1.0 and --version 1.1"),
            (["build", "--python", "/a", "--python", "/b"], "--python /a and --python /b"),
            (["stage", "--app", "a", "--from", "b", "--app", "c"], "--app a and --app c"),
        ]
        for arguments, problem in rows:
            with self.subTest(" ".join(arguments)):
                done = tool(folder, *arguments, python=sys.executable)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(problem + ": an option given twice", done.stderr.splitlines()[-1])
        # The same value twice loses nothing: it is taken.
        done = tool(folder, "build", "--version", "1.0", "--version", "1.0", python=sys.executable)
        self.assertIn("--name is needed", done.stderr)

    def test_a_python_that_cannot_read_the_table_says_so(self):
        if importlib.util.find_spec("tomli") or sys.version_info >= (3, 11):
            prerequisites.does_not_apply("this interpreter reads TOML")
        folder = self.project()
        done = tool(folder, "build", python=sys.executable)
        assert_refused(self, done, "reads TOML only with tomli installed")
        # A pyproject.toml without the table is no one's business.
        write(os.path.join(folder, "pyproject.toml"), '[project]\nname = "demo"\n')
        done = tool(folder, "build", python=sys.executable)
        self.assertIn("--name is needed", done.stderr)


if __name__ == "__main__":
    unittest.main()
