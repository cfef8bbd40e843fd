"""Console text of an application on the real CPython 3.8 for Windows under Wine: started
under a terminal, Wine gives the program a console, the bootstrap binds the streams to it,
and any text arrives readable, not escaped into the code page."""
import os
import unittest

from testing.realruntime import RealApp
from testing.wine import WineModule

wine = WineModule()
setUpModule, tearDownModule = wine.open, wine.close

SCRIPT = """\
import sys, warnings
print(sys.stdout.encoding, type(sys.stdout.buffer.raw).__name__)
print("snow \\u2603, \\u043c\\u043e\\u0434\\u0443\\u043b\\u044c, \\u00fc")
sys.stderr.write("error \\u2603\\n")
"""


class ConsoleTest(unittest.TestCase):
    def test_text_outside_the_code_page_reaches_the_console_readable(self):
        app = RealApp(os.path.join(wine.case_folder(), "console"), SCRIPT)
        status, output = wine.run_on_terminal(app.exe)
        self.assertEqual(status, 0, output)
        text = output.decode("utf-8", "replace")
        # Wine's console draws with escape sequences around each line: only the text counts.
        self.assertIn("utf-8 _WindowsConsoleIO", text)
        self.assertIn("snow \u2603, \u043c\u043e\u0434\u0443\u043b\u044c, \u00fc", text)
        self.assertIn("error \u2603", text)


if __name__ == "__main__":
    unittest.main()
