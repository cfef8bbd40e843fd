"""The standard library's forms under Wine on the real CPython 3.8 for Windows: with
`--stdlib folder` the application starts with its standard library as the folder
runtime/Lib; with the default zip, code in site-packages that runs a library module's
loader itself works too, through the loader methods the bootstrap gives CPython 3.8's zip
importer (which lacks exec_module), while code that reads a library module as a file needs
the folder."""
import os
import unittest

from packtest import pack, read_json, windows_inputs, write
from testing.wine import WineModule, win

# Each probe runs in the application, in site-packages, and says what it got.
PROBES = """import importlib.util
import json
import sys


def lazy():
    # The lazy import recipe of the importlib documentation, on a library module.
    name = "colorsys"
    spec = importlib.util.find_spec(name)
    loader = importlib.util.LazyLoader(spec.loader)
    spec.loader = loader
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    loader.exec_module(module)
    return module.rgb_to_hsv(1.0, 0.0, 0.0) == (0.0, 1.0, 1.0)


def private_copy():
    # A private copy of a library module, loaded from its file (as code that patches one does).
    import textwrap
    spec = importlib.util.spec_from_file_location("textwrap_copy", textwrap.__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.shorten("one two three", 9) == "one [...]" and module is not textwrap


def extensions():
    # A package that loads its parts as Markdown 3.3 loads its extensions.
    import extloader
    return [module.NAME for module in extloader.loaded]


def main():
    import os
    report = {"os": os.__file__, "path": sys.path}
    for probe in (lazy, private_copy, extensions):
        try:
            report[probe.__name__] = probe()
        except Exception as error:
            report[probe.__name__] = type(error).__name__ + ": " + str(error)
    with open(os.environ["REPORT"], "w", encoding="utf-8") as f:
        json.dump(report, f)
    return 0
"""

# Loads each of its parts by name through importlib.util.find_spec, module_from_spec and the
# spec's loader's exec_module: its own submodules, and a module of the standard library
# that one of them is built on, each a fresh module object of its own.
EXTLOADER = {
    "__init__.py": """import importlib.util


def load(name):
    spec = importlib.util.find_spec(name)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


loaded = [load(name) for name in ("extloader.tables", "extloader.escape")]
""",
    "tables.py": "NAME = 'tables'\n",
    "escape.py": """from extloader import load

NAME = 'escape ' + load('html.entities').codepoint2name[38]
""",
}

wine = WineModule()
setUpModule, tearDownModule = wine.open, wine.close


class FolderLibraryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        source = os.path.join(wine.case_folder(), "src")
        os.makedirs(source)
        write(os.path.join(source, "probes.py"), PROBES)
        os.makedirs(os.path.join(source, "extloader"))
        for name, text in EXTLOADER.items():
            write(os.path.join(source, "extloader", name), text)
        cls.apps = {}
        for stdlib in ("default", "folder"):
            out = os.path.join(wine.case_folder(), stdlib)
            form = ["--stdlib", stdlib] if stdlib != "default" else []
            done = pack(
                "build",
                "--name",
                "Demo",
                "--entry",
                "probes:main",
                "--source",
                source,
                "--out",
                out,
                *form,
                *windows_inputs(),
            )
            if done.returncode != 0:
                raise AssertionError("build failed: " + done.stderr)
            cls.apps[stdlib] = os.path.join(out, "Demo")

    def start(self, stdlib: str) -> dict:
        report = os.path.join(wine.case_folder(), "report.json")
        exe = os.path.join(self.apps[stdlib], "Demo.exe")
        self.assertEqual(wine.run_desktop(exe, env={"REPORT": win(report)}), (0, []))
        return read_json(report)

    def test_the_library_is_the_folder(self):
        runtime = win(os.path.join(self.apps["folder"], "runtime"))
        found = self.start("folder")
        self.assertEqual(found["os"].lower(), (runtime + "\\Lib\\os.pyc").lower())
        self.assertIn((runtime + "\\Lib").lower(), [entry.lower() for entry in found["path"]])
        self.assertFalse(
            any(entry.lower().endswith(".zip") for entry in found["path"]), found["path"]
        )

    def test_loaders_run_by_the_application(self):
        zipped, folder = self.start("default"), self.start("folder")
        self.assertTrue(zipped["os"].lower().endswith("python38.zip\\os.pyc"), zipped["os"])
        # probe, what it gives on the zipped library (the default) and on the folder
        rows = [
            ("lazy", True, True),
            ("extensions", ["tables", "escape amp"], ["tables", "escape amp"]),
            # A module inside a zip is no file to load a copy from.
            ("private_copy", "FileNotFoundError", True),
        ]
        for probe, on_zip, on_folder in rows:
            with self.subTest(probe):
                if isinstance(on_zip, str):
                    self.assertTrue(str(zipped[probe]).startswith(on_zip), zipped[probe])
                else:
                    self.assertEqual(zipped[probe], on_zip)
                self.assertEqual(folder[probe], on_folder)


if __name__ == "__main__":
    unittest.main()
