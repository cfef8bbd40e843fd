"""What `zolvane-pack stage` refuses before it touches the installed application: another
application's build, an older version, and a build whose launcher, script, runtime or update
module differ, since an update brings site-packages only."""
import os
import shutil
import tempfile
import unittest

from packtest import assert_refused, build_app, files, pack, read_json, write

from zolvane_pack.pe.image import Program


def patch(path: str, offset: int) -> None:
    """Changes one byte of a file."""
    with open(path, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)
        f.seek(offset)
        f.write(bytes([byte[0] ^ 0xFF]))


def code_offset(program: str) -> int:
    """Where the first byte of the program's .text section lies in its file."""
    with open(program, "rb") as f:
        data = f.read()
    for section in Program(data).sections:
        if section.name == ".text":
            return section.raw_at
    raise AssertionError("no .text section in " + program)


class StageChecksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zolvane-stage-checks-")
        cls.builds = {version: build_app(cls.root, version) for version in ("1.0", "2.0")}
        cls.other = build_app(os.path.join(cls.root, "other"), "2.0", name="Other")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def copy(self, build: str) -> str:
        return shutil.copytree(build, os.path.join(tempfile.mkdtemp(dir=self.root), "Demo"))

    def test_a_build_that_an_update_cannot_bring_is_refused_and_nothing_changes(self):
        def launcher(new):
            patch(os.path.join(new, "Demo.exe"), code_offset(os.path.join(new, "Demo.exe")) + 64)

        def script(new):
            write(os.path.join(new, "Demo.py"), "print('another script')\n")

        def runtime(new):
            write(os.path.join(new, "runtime", "extra.pth"), "")

        def module(new):
            (name,) = os.listdir(os.path.join(new, "lib"))
            patch(os.path.join(new, "lib", name), 1000)

        rows = [
            (
                "another application",
                "1.0",
                None,
                "is the build of another application (Other.exe, not Demo.exe)",
            ),
            ("an older version", "2.0", "1.0", "holds version 1.0, older than the installed 2.0"),
            ("another launcher", "1.0", launcher, "the launcher Demo.exe differs"),
            ("another script", "1.0", script, "the script Demo.py differs"),
            ("another runtime", "1.0", runtime, "the runtime runtime differs"),
            ("another update module", "1.0", module, "the update module lib differs"),
        ]
        for case, installed, change, problem in rows:
            with self.subTest(case):
                app = self.copy(self.builds[installed])
                before = files(app)
                if change is None:
                    new = self.other
                elif isinstance(change, str):
                    new = self.builds[change]
                else:
                    new = self.copy(self.builds["2.0"])
                    change(new)
                done = pack("stage", "--app", app, "--from", new)
                assert_refused(self, done, problem)
                self.assertEqual(files(app), before)

    def test_an_older_version_is_staged_when_asked(self):
        app = self.copy(self.builds["2.0"])
        done = pack("stage", "--app", app, "--from", self.builds["1.0"], "--allow-downgrade")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(
            read_json(os.path.join(app, "__version__")),
            {"version": "1.0", "need_copy": True, "installed": "2.0"},
        )


if __name__ == "__main__":
    unittest.main()
