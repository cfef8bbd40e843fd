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

wine = WineModule()
setUpModule, tearDownModule = wine.open, wine.close


class ConsoleBuildTest(unittest.TestCase):
    def build(self, *extra: str) -> str:
        root = wine.case_folder()
        write(os.path.join(root, "src", "tool.py"), TOOL)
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
            "2.5",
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


if __name__ == "__main__":
    unittest.main()
