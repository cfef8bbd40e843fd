"""`build --console` under Wine on the real CPython 3.8 for Windows: NAME.exe is the console
launcher with the application's version resource, and the built command-line program's
output and status reach Wine's cmd through its redirections."""
import os
import unittest

from packtest import pack, windows_inputs, write
from testing.pe import PeFile
from testing.wine import WineModule

WINDOWS_GUI, WINDOWS_CONSOLE = 2, 3
TOOL = """import sys


def main():
    print("counted", len(sys.argv[1:]), "arguments")
    print("and a warning", file=sys.stderr)
    return 4
"""

# A filter whose markup changes from one version to the next.
FILTER = """import sys

import markup


def main():
    sys.stdout.write(markup.convert(sys.stdin.read()))
"""
MARKUP = {
    "1.0": "def convert(text):\n    return text\n",
    "2.0": "def convert(text):\n    return '<p>%s</p>\\n' % text.strip()\n",
}

wine = WineModule()
setUpModule, tearDownModule = wine.open, wine.close


class ConsoleBuildTest(unittest.TestCase):
    def build(self, *extra: str, sources=None, version="2.5") -> str:
        root = wine.case_folder()
        for name, text in (sources or {"tool.py": TOOL}).items():
            write(os.path.join(root, "src", name), text)
        out = os.path.join(root, "out")
        inputs = windows_inputs()
        del inputs[inputs.index("--launcher") : inputs.index("--launcher") + 2]
        done = pack(
            "build",
            "--name",
            "Tool",
            "--entry",
            "tool:main",
            "--source",
            os.path.join(root, "src"),
            "--out",
            out,
            "--version",
            version,
            *inputs,
            *extra,
        )
        self.assertEqual(done.returncode, 0, done.stderr)
        return os.path.join(out, "Tool")

    def test_the_console_launcher_ships_and_its_output_follows_redirections(self):
        # Each the launcher the tool picks for it, from the project's dist/windows.
        gui, console = self.build(), self.build("--console")
        for folder, subsystem in ((gui, WINDOWS_GUI), (console, WINDOWS_CONSOLE)):
            program = PeFile(os.path.join(folder, "Tool.exe"))
            self.assertEqual(program.subsystem, subsystem)
        with open(os.path.join(console, "Tool.exe"), "rb") as f:
            self.assertIn("2.5".encode("utf-16-le"), f.read())
        done = wine.cmd(console, "Tool.exe a b > out.txt 2> err.txt")
        self.assertEqual(done.returncode, 4, done.stderr)
        with open(os.path.join(console, "out.txt"), "rb") as f:
            self.assertEqual(f.read(), b"counted 2 arguments\r\n")
        with open(os.path.join(console, "err.txt"), "rb") as f:
            self.assertEqual(f.read(), b"and a warning\r\n")

    def test_a_start_that_takes_in_an_update_writes_only_the_application_s_output(self):
        # 2.0 staged over 1.0, and 2.0 as built: the same pipeline's output, byte for byte.
        def build(version):
            sources = {"tool.py": FILTER, "markup.py": MARKUP[version]}
            return self.build("--console", sources=sources, version=version)

        pending, plain = build("1.0"), build("2.0")
        staged = pack("stage", "--app", pending, "--from", plain)
        self.assertEqual(staged.returncode, 0, staged.stderr)
        seen = {}
        for name, folder in (("pending", pending), ("plain", plain)):
            write(os.path.join(folder, "in.txt"), "# title\n")
            done = wine.cmd(folder, "type in.txt | Tool.exe > out.txt 2> err.txt")
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(os.path.join(folder, "out.txt"), "rb") as out:
                with open(os.path.join(folder, "err.txt"), "rb") as err:
                    seen[name] = out.read(), err.read()
        self.assertEqual(seen["pending"][0], seen["plain"][0])
        self.assertEqual(seen["plain"], (b"<p># title</p>\r\n", b""))
        self.assertEqual(
            seen["pending"][1],
            b"markup.py\r\ncopy file ./update\\update\\markup.py ./site-packages\\markup.py\r\n",
        )


if __name__ == "__main__":
    unittest.main()
