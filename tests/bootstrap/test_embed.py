"""The build step that makes launcher/bootstrap.py the launcher's constant
(launcher/embed_bootstrap.py): what it refuses, that the constant it writes holds the
file's text to the byte, and that the built launcher carries the file as it stands, named
as zolvane-pack names it, with the loader after it.

ZOLVANE_CXX names the C++ compiler of the build, ZOLVANE_POSIX_LAUNCHER the built launcher.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from testing.bootstrap import embedded
from zolvane_pack import site_bytecode

HERE = os.path.dirname(os.path.abspath(__file__))
LAUNCHER_SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", "launcher"))
EMBED = os.path.join(LAUNCHER_SOURCE, "embed_bootstrap.py")
BOOTSTRAP = os.path.join(LAUNCHER_SOURCE, "bootstrap.py")
LOADER = os.path.join(LAUNCHER_SOURCE, "bootstrap_loader.py")

# Prints the constant as it is, to the last byte.
PRINTER = r"""
#include <cstdio>
#include <cstring>
#include "Bootstrap.h"
int main() {
  std::fwrite(zolvane::kBootstrapScript, 1, std::strlen(zolvane::kBootstrapScript), stdout);
  return 0;
}
"""


class EmbedTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zolvane-embed-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.output = os.path.join(self.work, "Bootstrap.cpp")

    def embed(self, data, loader=b"pass\n"):
        source = os.path.join(self.work, "bootstrap.py")
        loader_source = os.path.join(self.work, "loader.py")
        for path, text in ((source, data), (loader_source, loader)):
            with open(path, "wb") as f:
                f.write(text)
        return source, subprocess.run(
            [sys.executable, EMBED, source, loader_source, self.output],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )

    def test_refused_text_fails_the_step_and_writes_nothing(self):
        rows = [
            # label, file contents, where and why the step says it fails
            (
                "a non-ASCII letter",
                b'import os\nx = "gr\xc3\xbc\xc3\x9fe"\n',
                ":2:8: byte 0xC3, which is not ASCII",
            ),
            ("a non-ASCII byte in a comment", b"# \xff\n", ":1:3: byte 0xFF, which is not ASCII"),
            ("a NUL byte", b"x = 1\n\x00\n", ":2:1: a NUL byte"),
            ("a syntax error", b"def f(:\n    pass\n", ":1: "),
            ("three single quotes", b"x = 1\ny = '''\n'''\n", ":2:5: three single quotes"),
            ("a backslash at the end", b"x = 1 \\", ":1:7: a backslash at the end"),
        ]
        for label, data, where in rows:
            with self.subTest(label):
                source, done = self.embed(data)
                self.assertEqual(done.returncode, 1, done)
                message = done.stderr.decode("ascii")
                self.assertTrue(message.startswith("error: " + source + where), message)
                self.assertFalse(os.path.exists(self.output))

    def test_the_constant_is_the_text(self):
        compiler = os.environ.get("ZOLVANE_CXX")
        if not compiler:
            self.fail("ZOLVANE_CXX is not set; run the suite through ctest")
        # Every ASCII character but NUL, in a comment after code, and what C and C++ would
        # read as escapes, trigraphs or the end of a literal; a line that holds only a comment
        # goes in empty.
        text = (
            "x = 1  # "
            + "".join(chr(c) for c in range(1, 128) if c not in (10, 13))
            + " ??= ??/ ??'\r\n"
            "  # a comment alone\n"
            "x = '\\\\ \\x00 \\n \\\" \"'\n\n\t\n"
        )
        source, done = self.embed(text.encode("ascii"), loader=b"# the loader\nx = 2\n")
        self.assertEqual(done.returncode, 0, done)
        text = text.replace("  # a comment alone", "")
        printer = os.path.join(self.work, "printer.cpp")
        with open(printer, "w") as f:
            f.write(PRINTER)
        program = os.path.join(self.work, "printer")
        subprocess.run(
            [
                compiler,
                "-std=c++17",
                "-Wall",
                "-Werror",
                "-I",
                LAUNCHER_SOURCE,
                printer,
                self.output,
                "-o",
                program,
            ],
            check=True,
        )
        command = subprocess.run([program], stdout=subprocess.PIPE, check=True).stdout
        self.assertEqual(site_bytecode.launcher_bootstrap(command), text.encode("ascii"))
        self.assertTrue(command.endswith(b"'\n\nx = 2\n"), command)

    def test_the_launcher_carries_the_file(self):
        launcher = os.environ.get("ZOLVANE_POSIX_LAUNCHER")
        if not launcher:
            self.fail("ZOLVANE_POSIX_LAUNCHER is not set; run the suite through ctest")
        text = embedded(BOOTSTRAP)
        loader = embedded(LOADER)
        with open(launcher, "rb") as f:
            image = f.read()
        # Whole and ended, so that the benchmarks may run the command as the launcher does,
        # and named by its hash, as the build names its bytecode.
        text_id = site_bytecode.bootstrap_name(text, "tag").split(".")[1].encode("ascii")
        self.assertIn(
            b"\0ZOLVANE_BOOTSTRAP = r'''"
            + text
            + b"'''\nZOLVANE_BOOTSTRAP_ID = '"
            + text_id
            + b"'\n"
            + loader
            + b"\0",
            image,
        )
        self.assertEqual(site_bytecode.launcher_bootstrap(image), text)


if __name__ == "__main__":
    unittest.main()
