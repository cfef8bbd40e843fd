"""The zip importer's loader methods (ZipLoaderMethods in launcher/bootstrap.py), run by the
interpreter under test: code that runs a zipped module's loader itself, and plain imports,
give what the same modules give from a folder. Before 3.10 the same code fails without
them, which is what the bootstrap mends.

    cd tests/bootstrap && PYTHONPATH=../.. python3 -m unittest -v test_zip_loader   # any CPython 3.8+
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

from testing import bootstrap, prerequisites

# The modules, as files of a folder or entries of a zip on sys.path.
MODULES = {
    "shapes/__init__.py": "NAME = 'shapes'\n",
    "shapes/square.py": "from shapes import NAME\n\ndef area(n):\n    return n * n\n",
    "colours.py": "RED = (255, 0, 0)\n",
}
# name, code that reports a JSON-able value; run in a fresh interpreter
CASES = [
    (
        "a plain import of a package's submodule",
        "import shapes.square\nresult = shapes.square.area(3)",
    ),
    (
        "module_from_spec and exec_module",
        "import importlib.util\n"
        "spec = importlib.util.find_spec('shapes.square')\n"
        "module = importlib.util.module_from_spec(spec)\n"
        "spec.loader.exec_module(module)\n"
        "result = [module.area(4), module.__name__, module.__file__.endswith('square.py') or module.__file__.endswith('square.pyc')]",
    ),
    (
        "the lazy import recipe",
        "import importlib.util, sys\n"
        "spec = importlib.util.find_spec('colours')\n"
        "loader = importlib.util.LazyLoader(spec.loader)\n"
        "spec.loader = loader\n"
        "module = importlib.util.module_from_spec(spec)\n"
        "sys.modules['colours'] = module\n"
        "loader.exec_module(module)\n"
        "result = list(module.RED)",
    ),
    (
        "a package's path",
        "import shapes\nresult = [len(shapes.__path__), shapes.__path__[0].endswith('shapes')]",
    ),
]


class ZipLoaderTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zolvane-zip-loader-")
        self.addCleanup(shutil.rmtree, self.root)
        self.folder = os.path.join(self.root, "folder")
        self.zip = os.path.join(self.root, "modules.zip")
        with zipfile.ZipFile(self.zip, "w") as archive:
            for name, text in MODULES.items():
                path = os.path.join(self.folder, *name.split("/"))
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write(text)
                archive.writestr(name, text)

    def run_case(self, code: str, place: str, mended: bool):
        """What `code` reports with `place` first on sys.path, or the error it raised."""
        prologue = "import sys\nsys.path.insert(0, %r)\n" % place
        if mended:
            prologue += (
                "bootstrap = {'__name__': 'bootstrap'}\n"
                "exec(compile(open(%r).read(), 'bootstrap', 'exec'), bootstrap)\n"
                "bootstrap['ZipLoaderMethods']()\n" % bootstrap.PATH
            )
        program = (
            prologue
            + "import json\ntry:\n"
            + "".join("    " + line + "\n" for line in code.splitlines())
            + "except Exception as error:\n    result = type(error).__name__ + ': ' + str(error)\n"
            + "print(json.dumps(result))\n"
        )
        done = subprocess.run(
            [sys.executable, "-I", "-S", "-c", program],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            universal_newlines=True,
            timeout=60,
        )
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def test_zipped_modules_load_as_from_a_folder(self):
        for name, code in CASES:
            with self.subTest(name):
                self.assertEqual(
                    self.run_case(code, self.zip, mended=True),
                    self.run_case(code, self.folder, mended=False),
                )

    @prerequisites.applies(sys.version_info < (3, 10), "the zip importer has the methods itself")
    def test_without_them_a_loader_run_by_the_code_fails(self):
        for name, code in CASES[1:3]:
            with self.subTest(name):
                failed = self.run_case(code, self.zip, mended=False)
                self.assertIsInstance(failed, str, failed)
                self.assertIn("exec_module", failed)


if __name__ == "__main__":
    unittest.main()
