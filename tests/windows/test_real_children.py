"""sys.executable in the children of an application on the real CPython 3.8 for Windows
under Wine, the application started as the desktop starts it: with -c or -m first, a child
that the application starts runs as python would."""
import json
import os
import unittest

from testing.realruntime import RealApp
from testing.wine import WineModule, win

wine = WineModule()
setUpModule, tearDownModule = wine.open, wine.close


SCRIPT = """\
import json, subprocess, sys
def child(*args):
    run = subprocess.run([sys.executable] + list(args), stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return [run.returncode, run.stdout.decode(), run.stderr.decode()]
# A launcher that ran the application again for a child ends it here.
if sys.argv[1:] == []:
    record = {
        "exit": child("-c", "import sys; sys.exit(42)"),
        "c": child("-c", "import json, sys; print(json.dumps([sys.argv, __name__]))", "a"),
        "m": child("-m", "helper", "x"),
    }
    with open(%r, "w", encoding="utf-8") as f:
        json.dump(record, f)
"""


class ChildrenTest(unittest.TestCase):
    def test_children_run_as_python(self):
        result = os.path.join(wine.work, "children.json")
        app = RealApp(os.path.join(wine.work, "children"), SCRIPT % win(result))
        os.makedirs(os.path.join(app.folder, "site-packages"))
        with open(os.path.join(app.folder, "site-packages", "helper.py"), "w") as f:
            f.write("import json, sys\nprint(json.dumps([sys.argv, __name__]))\n")
        self.assertEqual(app.run(wine), (0, []))
        with open(result, encoding="utf-8") as f:
            record = json.load(f)
        rows = [
            ("-c exit status", record["exit"], 42, None),
            ("-c as python", record["c"], 0, [["-c", "a"], "__main__"]),
            (
                "-m of a module in site-packages",
                record["m"],
                0,
                [[win(app.folder) + "\\site-packages\\helper.py", "x"], "__main__"],
            ),
        ]
        for name, (status, out, err), expected_status, expected_out in rows:
            with self.subTest(name):
                self.assertEqual((status, err), (expected_status, ""))
                if expected_out is None:
                    self.assertEqual(out, "")
                else:
                    self.assertEqual(json.loads(out), expected_out)


if __name__ == "__main__":
    unittest.main()
