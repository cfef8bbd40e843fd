"""The build's manifest and the installed index: which installed files a download or a stage
hashes again, what publish and stage refuse of a build that is not what its manifest says,
and the index a stage leaves for the version it staged."""
import hashlib
import json
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.dirname(HERE), os.path.join(os.path.dirname(os.path.dirname(HERE)))]
from testing.apps import installed  # noqa: E402
from zolvane_pack.build import write_manifest  # noqa: E402
from zolvane_pack.errors import PackError  # noqa: E402
from zolvane_pack.publish import _release  # noqa: E402
from zolvane_stage import manifest  # noqa: E402
from zolvane_stage.apply import apply  # noqa: E402
from zolvane_stage.locks import Locks  # noqa: E402
from zolvane_stage.names import MANIFEST  # noqa: E402
from zolvane_stage.record import StageError, read_version, write_version  # noqa: E402
from zolvane_stage.stage import stage  # noqa: E402

OLD, NEW = b"a = 1\n", b"a = 2\n"  # one size: only the time or the hash tells them apart
SITE = {"pkg/__init__.py": "", "pkg/a.py": OLD.decode(), "b.py": "b = 1\n"}


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


class ManifestTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zolvane-manifest-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def app(self, name: str, version: str, site=SITE) -> str:
        folder = installed(os.path.join(self.root, name), version, site)
        write_manifest(folder, version)
        return folder

    def test_an_installed_file_is_hashed_again_unless_its_index_holds_for_it(self):
        def rewrite(keep_time):
            def change(app):
                path = os.path.join(app, "site-packages", "pkg", "a.py")
                was = os.stat(path)
                with open(path, "wb") as f:
                    f.write(NEW)
                # Kept, or a second after the record's: later than anything the install wrote.
                later = os.stat(os.path.join(app, "__version__")).st_mtime_ns + 10**9
                when = was.st_mtime_ns if keep_time else later
                os.utime(path, ns=(when, when))

            return change

        def grown(app):
            path = os.path.join(app, "site-packages", "pkg", "a.py")
            was = os.stat(path)
            with open(path, "wb") as f:
                f.write(NEW + b"#")
            os.utime(path, ns=(was.st_atime_ns, was.st_mtime_ns))
            return NEW + b"#"

        def then(*changes):
            def change(app):
                for one in changes:
                    one(app)

            return change

        def record(value):
            return lambda app: write_version(app, value)

        def damaged(app):
            with open(os.path.join(app, MANIFEST), "w") as f:
                f.write("{")

        # (case, change, what the description of pkg/a.py says it holds)
        cases = [
            # Same size, same time: taken from the index, unread (an index is a hint).
            ("same size and time", rewrite(True), OLD),
            ("a new time", rewrite(False), NEW),
            ("another size", grown, NEW + b"#"),
            (
                "an index of another version",
                then(record({"version": "9.9", "need_copy": False}), rewrite(True)),
                NEW,
            ),
            ("a damaged index", then(damaged, rewrite(True)), NEW),
            # Pending with the tree still 1.0: the index of 1.0 still holds.
            (
                "a pending update of the tree as installed",
                then(
                    record({"version": "2.0", "need_copy": True, "installed": "1.0"}), rewrite(True)
                ),
                OLD,
            ),
            # Part-way applied: no version is installed, every file is hashed.
            (
                "an update part-way applied",
                then(record({"version": "1.0", "need_copy": True}), rewrite(True)),
                NEW,
            ),
        ]
        for case, change, holds in cases:
            with self.subTest(case):
                app = self.app(case.replace(" ", "-"), "1.0")
                found = change(app) or None
                described = manifest.installed(app, read_version(app))
                (a,) = [f for f in described["pkg"]["files"] if f["path"] == "pkg/a.py"]
                self.assertEqual(a["sha256"], sha(found or holds))
                self.assertEqual(sorted(described), ["b.py", "pkg"])

    def test_publish_and_stage_refuse_a_build_that_is_not_what_its_manifest_says(self):
        def write(path, data):
            def change(build):
                full = os.path.join(build, "site-packages", *path.split("/"))
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "wb") as f:
                    f.write(data)

            return change

        cases = [
            ("a file of another size", write("pkg/a.py", b"a = 22\n"), True),
            ("an entry it does not list", write("c.py", b""), True),
            ("a file it does not list", write("pkg/c.py", b""), True),
            # Same size: publish hashes the contents it compresses; a stage checks sizes only.
            ("other bytes of the same size", write("pkg/a.py", NEW), False),
        ]
        installed_app = self.app("installed", "1.0")
        for case, change, stage_too in cases:
            with self.subTest(case):
                build = self.app("build-" + case.replace(" ", "-"), "2.0")
                change(build)
                feed = os.path.join(self.root, "feed-" + case.replace(" ", "-"))
                with self.assertRaisesRegex(PackError, "build it again"):
                    _release(build, feed, "stable", None)
                self.assertFalse(os.path.exists(feed))
                if stage_too:
                    with self.assertRaisesRegex(StageError, "build it again"):
                        stage(installed_app, build)
                    self.assertEqual(read_version(installed_app)["version"], "1.0")
                    self.assertFalse(
                        os.path.exists(os.path.join(installed_app, "update", "update"))
                    )

    def test_a_stage_stages_what_the_manifests_differ_in_and_leaves_the_new_index(self):
        app = self.app("app", "1.0")
        changed = dict(SITE, **{"pkg/a.py": NEW.decode(), "c.py": "c = 1\n"})
        del changed["b.py"]
        build = self.app("build", "2.0", changed)
        self.assertEqual(stage(app, build), ["c.py", "pkg"])
        with open(os.path.join(app, MANIFEST), "rb") as f:
            self.assertEqual(sorted(json.loads(f.read())["versions"]), ["2.0"])
        with Locks(app) as locks:
            self.assertTrue(apply(app, read_version(app), locks))
        # The index of the version now installed is the tree's, every file hashed here.
        index = manifest.read(app, read_version(app)["version"])
        site = os.path.join(app, "site-packages")
        self.assertEqual(sorted(n for n in index if n is not None), manifest.entries(site))
        for name in manifest.entries(site):
            self.assertEqual(
                manifest.content_hash(index[name]),
                manifest.content_hash(manifest.describe(site, name)),
            )


if __name__ == "__main__":
    unittest.main()
