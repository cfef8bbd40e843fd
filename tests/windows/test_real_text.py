"""Any text an application without a console writes, on the real CPython 3.8 for Windows
under Wine: its streams are the null device in the ANSI code page (cp1252 here), and neither
a character outside it nor a folder name outside it may end the application."""
import json
import os
import unittest

from testing.realruntime import RealApp
from testing.wine import WineModule, win

wine = WineModule()
setUpModule, tearDownModule = wine.open, wine.close


# Writes what a test row gives (a Python expression run for its effect), then reports that it
# got past it.
SCRIPT = """\
import json, sys, warnings
{action}
with open({report!r}, "w", encoding="utf-8") as f:
    json.dump({{"done": True, "encoding": sys.stdout.encoding}}, f)
"""

ROWS = [
    ("a snowman printed", "print('\\u2603')"),
    ("a snowman on standard error", "sys.stderr.write('\\u2603\\\\n')"),
    ("a warning", "warnings.warn('plain ascii')"),
    (
        "a warning with text outside the code page",
        "warnings.warn('\\u043c\\u043e\\u0434\\u0443\\u043b\\u044c')",
    ),
    ("a lone surrogate printed", "print('\\udcff')"),
]


class TextTest(unittest.TestCase):
    def test_no_text_ends_an_application_without_a_console(self):
        # The folder's name lies outside cp1252 too, so that every warning names a file in it.
        for folder_name in ("plain", "Модуль ☃"):
            for number, (case, action) in enumerate(ROWS):
                with self.subTest(case, folder=folder_name):
                    folder = os.path.join(wine.work, folder_name, "app-%d" % number)
                    report = os.path.join(wine.case_folder(), "report.json")
                    app = RealApp(folder, SCRIPT.format(action=action, report=win(report)))
                    self.assertEqual(app.run(wine), (0, []))
                    with open(report, encoding="utf-8") as f:
                        self.assertEqual(json.load(f), {"done": True, "encoding": "cp1252"})


if __name__ == "__main__":
    unittest.main()
