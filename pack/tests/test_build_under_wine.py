"""Built application folders start under Wine on the real CPython 3.8 for Windows, from
the desktop: with the script as given, with the generated entry, and with the entry as
the static script."""
import os
import unittest

from packtest import build_app, pack, read_json, windows_inputs, write
from testing.wine import WineModule, win

SCRIPT = """import json, os, sys
with open(os.environ["REPORT"], "w", encoding="utf-8") as f:
    json.dump({"name": __name__, "file": __file__, "version": list(sys.version_info[:2]), "argv": sys.argv[1:],
               "cwd": os.getcwd()}, f)
sys.exit(4)
"""

wine = WineModule()
setUpModule, tearDownModule = wine.open, wine.close


class StartTest(unittest.TestCase):
    def start(self, folder: str, exit_code: int, **env) -> dict:
        start = wine.case_folder()
        report = os.path.join(start, "report.json")
        exe = os.path.join(folder, "Demo.exe")
        result = wine.run_desktop(
            exe, '"%s" one "two words"' % win(exe), start, dict(REPORT=win(report), **env)
        )
        self.assertEqual(result, (exit_code, []))
        found = read_json(report)
        self.assertEqual(found.pop("cwd"), win(start))
        self.assertEqual(found.pop("argv"), ["one", "two words"])
        return found

    def test_script_as_given(self):
        script = os.path.join(wine.case_folder(), "hello.py")
        write(script, SCRIPT)
        out = wine.case_folder()
        done = pack("build", "--name", "Demo", "--script", script, "--out", out, *windows_inputs())
        self.assertEqual(done.returncode, 0, done.stderr)
        found = self.start(os.path.join(out, "Demo"), 4)
        self.assertEqual(
            found,
            {
                "name": "__main__",
                "file": win(os.path.join(out, "Demo", "Demo.py")),
                "version": [3, 8],
            },
        )

    def test_generated_entry(self):
        for case, extra, script in (
            ("entry", (), "Demo.py"),
            ("static entry", ("--static",), "_zolvane_static.int"),
        ):
            with self.subTest(case):
                folder = build_app(wine.case_folder(), "1.0", *extra)
                self.assertTrue(os.path.isfile(os.path.join(folder, script)))
                found = self.start(folder, 5, EXIT="5")
                self.assertEqual((found["greeting"], found["module"]), ("greeting 1.0", "app.main"))
                self.assertEqual(found["version_file"], {"version": "1.0", "need_copy": False})


if __name__ == "__main__":
    unittest.main()
