"""The Windows launcher on the real CPython 3.8 for Windows under Wine, started as the
desktop starts it: what the bootstrap leaves for the application, its message box, and
how errors and exit requests end the process."""
import functools
import json
import os
import unittest

from testing.realruntime import RealApp
from testing.wine import WineModule, run_together, win

wine = WineModule()
setUpModule, tearDownModule = wine.open, wine.close


RECORDING_SCRIPT = """\
import json, os, sys
sys.stdout.write("to the null device\\n")
print("and again", file=sys.stderr)
record = {
    "sys": [sys.ZOLVANE, sys.ZOLVANE_HOME, sys.ZOLVANE_SCRIPT],
    "runtime_on_sys": hasattr(sys, "ZOLVANE_RUNTIME"),
    "runtime_in_environment": os.environ["ZOLVANE_RUNTIME"],
    "path_origin": sys.path_origin,
    "path": sys.path,
    "argv": sys.argv,
    "globals": [__file__, __name__, __package__],
    "streams": [sys.stdout is sys.stderr, sys.stdout.name, os.devnull],
    "cwd": os.getcwd(),
}
with open(%r, "w", encoding="utf-8") as f:
    json.dump(record, f)
"""


class BootstrapTest(unittest.TestCase):
    def test_what_the_application_finds(self):
        folder = os.path.join(wine.work, "Анкета app")
        result = os.path.join(wine.work, "record.json")
        app = RealApp(folder, RECORDING_SCRIPT % win(result), name="Survey")
        site_packages = os.path.join(folder, "site-packages")
        os.makedirs(os.path.join(site_packages, "extra"))
        os.makedirs(os.path.join(folder, "lib"))
        with open(os.path.join(site_packages, "extra.pth"), "w") as pth:
            pth.write("extra\n")
        start = os.path.join(wine.work, "start here")
        os.makedirs(start)

        exit_code, boxes = app.run(wine, ' "a b" -x ü', start=start)
        self.assertEqual((exit_code, boxes), (0, []))
        with open(result, encoding="utf-8") as f:
            record = json.load(f)

        home, script = win(folder), win(app.script)
        runtime = home + "\\runtime"
        self.assertEqual(record["sys"], [win(app.exe), home, script])
        self.assertFalse(record["runtime_on_sys"])
        self.assertEqual(record["runtime_in_environment"], runtime)
        self.assertEqual(record["path_origin"], [runtime + "\\Lib", runtime])
        self.assertEqual(
            record["path"],
            record["path_origin"]
            + [home, home + "\\lib", home + "\\site-packages", home + "\\site-packages\\extra"],
        )
        self.assertEqual(record["argv"], [script, "a b", "-x", "ü"])
        self.assertEqual(record["globals"], [script, "__main__", None])
        self.assertEqual(record["streams"], [True, "nul", "nul"])
        self.assertEqual(record["cwd"], win(start))


class OutcomeTest(unittest.TestCase):
    def test_boxes_and_exit_codes(self):
        rows = [
            # name, script, expected exit code, expected boxes as (title, pieces of the text)
            (
                "message box with a number and the default title",
                "import os\nassert os.MessageBox(42) == 0\nassert os.MessageBox(7, 8) == 0\n",
                0,
                [("Message", ["42"]), ("8", ["7"])],
            ),
            (
                "escaping exception",
                "def fail():\n    raise ValueError('no such order')\nfail()\n",
                1,
                [
                    (
                        "Error",
                        [
                            "Traceback (most recent call last):",
                            "line 3, in <module>",
                            "line 2, in fail",
                            "ValueError: no such order",
                        ],
                    )
                ],
            ),
            (
                "syntax error",
                "print('fine')\nif True\n    pass\n",
                1,
                [("Error", ["line 2", "SyntaxError: invalid syntax"])],
            ),
            ("exit request with a status", "import sys\nsys.exit(5)\n", 5, []),
        ]
        apps = [
            RealApp(os.path.join(wine.work, "outcome-%d" % i), script)
            for i, (_, script, _, _) in enumerate(rows)
        ]
        results = run_together(functools.partial(app.run, wine) for app in apps)
        for (name, _, code, expected), app, (exit_code, boxes) in zip(rows, apps, results):
            with self.subTest(name):
                self.assertEqual(exit_code, code)
                self.assertEqual([box["title"] for box in boxes], [title for title, _ in expected])
                for box, (_, pieces) in zip(boxes, expected):
                    for piece in pieces:
                        self.assertIn(piece, box["text"])
                if name in ("escaping exception", "syntax error"):
                    self.assertIn('File "%s"' % win(app.script), boxes[0]["text"])


if __name__ == "__main__":
    unittest.main()
