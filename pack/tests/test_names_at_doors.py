"""One table of names given to every door a release passes: `build`, `stage`, `publish` and
the client's download. Each gives the verdict Windows itself gives (zolvane_stage's
windows_names): a name it cannot hold is refused in one line naming it, with nothing written;
one it holds goes through, beside the others."""
import os
import shutil
import tempfile
import unittest

import packtest
from test_delivery import NAME, Feed, lay_out_app
from testing import prerequisites
from testing.apps import installed
from testing.feedserver import make_certificates, serve

from zolvane_update import failure
from zolvane_update.client import Client, UpdateError

# case, the files laid out in the package `probe` of site-packages, the path a refusal names
# (None: Windows holds every name of the row).
ROWS = [
    ("CONIN$", {"CONIN$": b""}, "probe/CONIN$"),
    ("CONOUT$ with an extension", {"conout$.txt": b""}, "probe/conout$.txt"),
    ("COM with a superscript digit", {"COM\u00b9.py": b""}, "probe/COM\u00b9.py"),
    ("LPT with a superscript digit", {"lpt\u00b3.txt": b""}, "probe/lpt\u00b3.txt"),
    ("a device name with a space before its extension", {"aux .py": b""}, "probe/aux .py"),
    ("a device name as a folder", {"nul/x.py": b""}, "probe/nul"),
    ("a trailing dot", {"mod.": b""}, "probe/mod."),
    ("a trailing space", {"mod.py ": b""}, "probe/mod.py "),
    ("a forbidden character", {"a|b.py": b""}, "probe/a|b.py"),
    ("a control character", {"a\x1fb.py": b""}, "probe/a\x1fb.py"),
    ("names equal but for case", {"Util.py": b"1", "util.py": b"2"}, "probe/util.py"),
    (
        "what Windows holds",
        {
            "COM0.py": b"",
            "LPT0.txt": b"",
            "COM\u2074.py": b"",
            "a\x7fb.py": b"",
            "stra\u00dfe.py": b"1",
            "STRASSE.py": b"2",
            "\u01c5.py": b"1",
            "\u01c4.py": b"2",
        },
        None,
    ),
]


def site(files: dict) -> dict:
    return dict({"probe/__init__.py": b""}, **{"probe/" + p: d for p, d in files.items()})


def probe(site_packages: str) -> dict:
    """The files of the package `probe` there, without the bytecode a build adds."""
    return {
        p: d
        for p, d in packtest.files(site_packages).items()
        if d is not None and p.startswith("probe/") and "__pycache__" not in p
    }


class NamesAtEveryDoorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zolvane-names-")
        cls.certificates = make_certificates(cls.work)
        cls.feed = Feed(cls.work, cls.certificates)
        cls.feed.publish("1.0")
        cls.server = serve(cls.feed.dir, cls.certificates)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def folder(self) -> str:
        folder = tempfile.mkdtemp(dir=self.work)
        self.addCleanup(shutil.rmtree, folder, True)
        return folder

    def assertNames(self, path: str, line: str) -> None:
        """The line names the path, as it is or as Python shows it (a control character)."""
        self.assertTrue(path in line or repr(path)[1:-1] in line, (path, line))

    def refused_in_one_line(self, arguments, path: str) -> None:
        done = packtest.pack(*arguments)
        self.assertNotEqual(done.returncode, 0, done.stderr)
        lines = done.stderr.splitlines()
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertNames(path, lines[0])

    def test_build(self):
        prerequisites.need(
            "the project's Windows build (ZOLVANE_WINDOWS_PYTHON38)",
            packtest.LAUNCHER and packtest.MODULE and packtest.RUNTIME,
        )
        for case, files, named in ROWS:
            with self.subTest(case):
                root = self.folder()
                source = os.path.join(root, "src")
                packtest.make_sources(root, "1.0")
                os.rename(os.path.join(root, "src-1.0"), source)
                for path, data in site(files).items():
                    packtest.write(os.path.join(source, path), data)
                out = os.path.join(root, "out")
                arguments = packtest.build_arguments(source, out)
                if named is None:
                    done = packtest.pack(*arguments)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(probe(os.path.join(out, "Demo", "site-packages")), site(files))
                else:
                    self.refused_in_one_line(arguments, os.path.join(source, named))
                    self.assertFalse(os.path.exists(out))

    def test_stage(self):
        for case, files, named in ROWS:
            with self.subTest(case):
                app = installed(self.folder(), "1.0", {"keep.py": b""})
                before = packtest.files(app)
                new = installed(self.folder(), "2.0", site(files))
                arguments = ["stage", "--app", app, "--from", new]
                if named is None:
                    done = packtest.pack(*arguments)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(probe(os.path.join(app, "update", "update")), site(files))
                else:
                    where = os.path.join(new, "site-packages", *named.split("/"))
                    self.refused_in_one_line(arguments, where)
                    self.assertEqual(packtest.files(app), before)

    def test_publish(self):
        for case, files, named in ROWS:
            with self.subTest(case):
                build = os.path.join(self.folder(), NAME)
                installed(build, "2.0", site(files))
                before = packtest.files(self.feed.dir)
                arguments = ["publish", "--app", build, "--feed", self.feed.dir]
                arguments += ["--key", self.feed.release_key]
                done = packtest.pack(*arguments)
                if named is None:
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(self.feed.feed_payload()["version"], "2.0")
                else:
                    self.assertNotEqual(done.returncode, 0, done.stderr)
                    lines = done.stderr.splitlines()
                    self.assertEqual(len(lines), 1, done.stderr)
                    self.assertNames(named, lines[0])
                    self.assertEqual(packtest.files(self.feed.dir), before)

    def test_download(self):
        for number, (case, files, named) in enumerate(ROWS):
            with self.subTest(case):
                app = lay_out_app(self.folder(), "1.0")
                before = packtest.files(app)
                version = "2.%d" % number
                served = self.feed.forge(version, site(files))
                self.server.hostile.clear()
                self.server.hostile["/feed.json"] = served
                client = Client(app, self.feed.settings(self.server.url))
                if named is None:
                    folder = client.download(client.check())
                    self.assertEqual(probe(folder), site(files))
                    continue
                with self.assertRaises(UpdateError) as raised:
                    client.download(client.check())
                self.assertNames(named, str(raised.exception))
                self.assertEqual(len(str(raised.exception).splitlines()), 1)
                # Nothing but the failure record and the trust state of the check that passed.
                kept = (failure.RECORD.replace(os.sep, "/"),)
                after = {
                    p: d
                    for p, d in packtest.files(app).items()
                    if d is not None and p not in kept and not p.startswith("update/trust/")
                }
                self.assertEqual(after, {p: d for p, d in before.items() if d is not None})
                self.assertNames(named, failure.read(app))


if __name__ == "__main__":
    unittest.main()
