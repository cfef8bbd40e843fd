"""The configure step refuses a CPython for Windows folder that cannot build the update
module, naming the missing file."""
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
WINDOWS_PYTHON = os.environ["ZOLVANE_WINDOWS_PYTHON38"]


class ConfigureTest(unittest.TestCase):
    def test_a_windows_python_without_headers_or_import_library_stops_the_configure_step(self):
        for missing in ("include/Python.h", "libs/python38.lib", "libs/python3.lib"):
            with self.subTest(missing), tempfile.TemporaryDirectory() as place:
                copy = os.path.join(place, "python38")
                shutil.copytree(WINDOWS_PYTHON, copy)
                os.remove(os.path.join(copy, missing))
                done = subprocess.run(
                    [
                        "cmake",
                        "-S",
                        SOURCE,
                        "-B",
                        os.path.join(place, "build"),
                        "-DZOLVANE_WINDOWS_PYTHON38=" + copy,
                    ],
                    stdout=subprocess.PIPE,
                    stderr=subprocess.STDOUT,
                    universal_newlines=True,
                    timeout=300,
                )
                self.assertNotEqual(done.returncode, 0)
                # CMake wraps its messages: compare with the line breaks folded.
                self.assertIn(
                    "ZOLVANE_WINDOWS_PYTHON38: missing %s/%s" % (copy, missing),
                    " ".join(done.stdout.split()),
                )


if __name__ == "__main__":
    unittest.main()
