"""The bootstrap's site folders (AddSiteFolder in launcher/bootstrap.py) against what
site.addsitedir gives, run by the interpreter under test: the same sys.path and the same
.pth lines run, in the same order, for each layout of an application folder, without and
with the record of the .pth files that zolvane-pack writes (pth_record.py), and for a
record that is missing, damaged or stale, also after an update changed the .pth files.

    cd tests/bootstrap && PYTHONPATH=../..:../../pack python3 -m unittest -v test_site_folders   # any CPython 3.8+
"""
import filecmp
import io
import marshal
import os
import shutil
import sys
import tempfile
import unittest

from testing import bootstrap
from zolvane_pack import pth_record

FOLDERS = (".", "lib", "site-packages")  # the bootstrap's site folders, in its order


AddSiteFolder = bootstrap.functions()["AddSiteFolder"]


class Link(str):
    """A layout's entry that is a symbolic link to this target."""


# Every layout: the files under the application folder (a name ending in / is a folder),
# the entries that precede the site folders on sys.path (HOME is the application folder,
# which is also the current directory), what both ways must add after them, as paths under
# it, and the .pth lines that must run: an `import` line logs its name on sys.pth_log.
LAYOUTS = [
    (
        "no .pth file",
        ["lib/", "site-packages/", "site-packages/pkg/"],
        [],
        [".", "lib", "site-packages"],
        [],
    ),
    ("a folder missing", ["site-packages/"], [], [".", "site-packages"], []),
    ("all but the home folder missing", [], [], ["."], []),
    (
        "a site folder that is a file",
        ["lib", "site-packages/"],
        [],
        [".", "lib", "site-packages"],
        [],
    ),
    (
        "a .pth naming a folder",
        ["lib/", "site-packages/", "site-packages/extra/", ("site-packages/more.pth", "extra\n")],
        [],
        [".", "lib", "site-packages", "site-packages/extra"],
        [],
    ),
    (
        "a .pth naming a folder of a name beyond ASCII, in the locale's encoding",
        [
            "site-packages/",
            "site-packages/gr\u00fc\u00dfe/",
            ("site-packages/u.pth", "gr\u00fc\u00dfe\n"),
        ],
        [],
        [".", "site-packages", "site-packages/gr\u00fc\u00dfe"],
        [],
    ),
    (
        "a .pth of the home folder naming lib, listed once",
        ["lib/", "site-packages/", ("first.pth", "lib\n")],
        [],
        [".", "lib", "site-packages"],
        [],
    ),
    (
        "a folder named twice, and by two spellings",
        [
            "site-packages/",
            "site-packages/extra/",
            ("site-packages/twice.pth", "extra\nextra\n./extra/\n"),
        ],
        [],
        [".", "site-packages", "site-packages/extra"],
        [],
    ),
    (
        "a .pth naming a missing folder",
        ["lib/", ("lib/gone.pth", "nowhere\n../lib/inner\n"), "lib/inner/"],
        [],
        [".", "lib", "lib/inner"],
        [],
    ),
    (
        "import lines, blank and comment lines",
        [
            "site-packages/",
            "site-packages/a/",
            (
                "site-packages/x.pth",
                '# a comment\n\nimport sys; sys.pth_log.append("x")\nimport\tsys; sys.pth_log.append("tab")\na\n',
            ),
        ],
        [],
        [".", "site-packages", "site-packages/a"],
        ["x", "tab"],
    ),
    (
        ".pth files in name order",
        [
            "site-packages/",
            "site-packages/one/",
            "site-packages/two/",
            ("site-packages/b.pth", 'import sys; sys.pth_log.append("b")\ntwo\n'),
            ("site-packages/a.pth", 'import sys; sys.pth_log.append("a")\none\n'),
            ("site-packages/c.pth.txt", 'import sys; sys.pth_log.append("not a .pth")\n'),
        ],
        [],
        [".", "site-packages", "site-packages/one", "site-packages/two"],
        ["a", "b"],
    ),
    (
        ".pth files in two folders, each after its folder",
        [
            "lib/",
            ("lib/l.pth", 'import sys; sys.pth_log.append("lib")\n'),
            ("h.pth", 'import sys; sys.pth_log.append("home")\n'),
        ],
        [],
        [".", "lib"],
        ["home", "lib"],
    ),
    (
        "an import line that adds a site folder first",
        [
            "lib/",
            "site-packages/",
            (
                "z.pth",
                'import sys, os; sys.path.append(os.path.join(sys.pth_home, "site-packages"))\n',
            ),
        ],
        [],
        [".", "site-packages", "lib"],
        [],
    ),
    (
        "a failing line ends its file",
        [
            "lib/",
            "lib/after/",
            (
                "lib/bad.pth",
                'import sys; sys.pth_log.append("ran")\nimport nothing_of_that_name\nafter\n',
            ),
        ],
        [],
        [".", "lib"],
        ["ran"],
    ),
    (
        "site folders already on sys.path, spelt otherwise",
        ["lib/", "site-packages/", "x/"],
        ["HOME/lib/", "HOME/x/../site-packages"],
        ["."],
        [],
    ),
    ("a relative entry naming a site folder", ["site-packages/"], ["site-packages"], ["."], []),
    ("an entry naming a folder that is missing", [], ["HOME/lib"], ["."], []),
    # Spelt as lib, but through a folder that is missing: no folder that exists (on POSIX).
    ("an entry through a missing folder", ["lib/"], ["HOME/gone/../lib"], [".", "lib"], []),
    ("entries that are not text", ["lib/"], [None, b"HOME/lib", 3], [".", "lib"], []),
    (
        "an import line that reads the folder from its caller, as legacy namespace .pth files do",
        [
            "site-packages/",
            (
                "site-packages/ns.pth",
                "import sys, os; sys.pth_log.append(os.path.basename("
                "sys._getframe(1).f_locals['sitedir']))\n",
            ),
        ],
        [],
        [".", "site-packages"],
        ["site-packages"],
    ),
    (
        "a line naming a file, and a link to a missing folder",
        [
            "site-packages/",
            "site-packages/single.py",
            ("site-packages/f.pth", "single.py\ndangling\n"),
            ("site-packages/dangling", Link("nowhere")),
        ],
        [],
        [".", "site-packages", "site-packages/single.py"],
        [],
    ),
]


# The folder of the stale-record rows: .pth files in two site folders, with import lines, a
# line that names a folder that exists and one that names a folder that does not.
STALE_BASE = [
    "lib/",
    "site-packages/",
    "site-packages/one/",
    "site-packages/two/",
    "site-packages/three/",
    ("site-packages/a.pth", "import sys; sys.pth_log.append('a')\none\n"),
    ("site-packages/b.pth", "two\nfour\n"),
    ("lib/l.pth", "import sys; sys.pth_log.append('lib')\n"),
]


def lay_out(home, files):
    for entry in files:
        name, text = entry if isinstance(entry, tuple) else (entry, None)
        path = os.path.join(home, name)
        if name.endswith("/"):
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(text, Link):
            os.symlink(text, path)
            continue
        with open(path, "w") as f:
            f.write(text or "")


def record(home):
    """What a build does: a record of each site folder's .pth files."""
    for n in FOLDERS:
        if os.path.isdir(os.path.join(home, n)):
            pth_record.write(os.path.join(home, n))


def by_site(folder):
    """What the bootstrap did before: site.addsitedir for each folder that exists."""
    import site

    if os.path.exists(folder):
        site.addsitedir(folder)


class SiteFolderTest(unittest.TestCase):
    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="zolvane-site-"))
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        saved = list(sys.path)
        self.addCleanup(setattr, sys, "path", saved)
        for name in ("pth_log", "pth_home"):
            self.addCleanup(lambda n=name: sys.__dict__.pop(n, None))

    def run_folders(self, home, before, add):
        """sys.path after the site folders, the .pth import lines that ran, in order, and
        what went to standard error (a failing line's report)."""
        sys.path = [
            n.replace("HOME", home)
            if isinstance(n, str)
            else n.replace(b"HOME", os.fsencode(home))
            if isinstance(n, bytes)
            else n
            for n in before
        ]
        sys.pth_log, sys.pth_home = [], home
        start, stderr = os.getcwd(), sys.stderr
        os.chdir(home)
        try:
            sys.stderr = io.StringIO()
            for n in FOLDERS:
                add(os.path.abspath(os.path.join(home, n)))
            reported = sys.stderr.getvalue()
        finally:
            sys.stderr = stderr
            os.chdir(start)
        return list(sys.path), list(sys.pth_log), reported

    def test_the_same_path_and_lines_as_site_addsitedir(self):
        for label, files, before, added, lines in LAYOUTS:
            for recorded in (False, True):
                with self.subTest(label, recorded=recorded):
                    home = tempfile.mkdtemp(dir=self.root)
                    lay_out(home, files)
                    if recorded:
                        record(home)
                    path, ran, reported = self.run_folders(home, before, AddSiteFolder)
                    self.assertEqual((path, ran, reported), self.run_folders(home, before, by_site))
                    # Both spell the added entries as the bootstrap always has: full, normalised.
                    self.assertEqual(
                        path[len(before) :],
                        [os.path.normpath(os.path.join(home, n)) for n in added],
                    )
                    self.assertEqual(ran, lines)

    def test_a_record_missing_damaged_or_stale(self):
        # Each change is made after the build wrote the record; `changes` says whether
        # site.addsitedir then gives another sys.path or other lines than before it.
        def write(name, text):
            return lambda home: lay_out(home, [(name, text)])

        def remove(name):
            return lambda home: os.remove(os.path.join(home, name))

        def damage(data):
            def change(home):
                with open(os.path.join(home, "site-packages", pth_record.RECORD), "wb") as f:
                    f.write(data)

            return change

        rows = [
            ("missing", remove("site-packages/" + pth_record.RECORD), False),
            ("damaged", damage(b"\x00 not a record"), False),
            ("of another format", damage(marshal.dumps((2, []))), False),
            ("a .pth of another size", write("site-packages/b.pth", "three\n"), True),
            (
                "a .pth of the same size, rewritten later",
                write("site-packages/b.pth", "one\nfive\n"),
                True,
            ),
            (
                "a .pth added",
                write("site-packages/c.pth", "import sys; sys.pth_log.append('c')\n"),
                True,
            ),
            ("a .pth removed", remove("site-packages/a.pth"), True),
            (
                "a named folder removed",
                lambda home: os.rmdir(os.path.join(home, "site-packages/two")),
                True,
            ),
            ("a named folder made", write("site-packages/four/", None), True),
            (
                "a .pth of lib changed",
                write("lib/l.pth", "import sys; sys.pth_log.append('new')\n"),
                True,
            ),
        ]
        for label, change, changes in rows:
            with self.subTest(label):
                home = tempfile.mkdtemp(dir=self.root)
                lay_out(home, STALE_BASE)
                record(home)
                before = self.run_folders(home, [], by_site)
                change(home)
                after = self.run_folders(home, [], AddSiteFolder)
                self.assertEqual(after, self.run_folders(home, [], by_site))
                self.assertEqual(after != before, changes)

    def test_a_record_is_trusted_for_a_file_of_its_size_and_time(self):
        # The interpreter's own rule for a cached module: here it shows that the start
        # takes the bytes from the record and does not read the file.
        home = tempfile.mkdtemp(dir=self.root)
        lay_out(home, STALE_BASE)
        record(home)
        pth = os.path.join(home, "site-packages", "b.pth")
        recorded = os.stat(pth)
        lay_out(home, [("site-packages/b.pth", "one\nfive\n")])
        os.utime(pth, ns=(recorded.st_atime_ns, recorded.st_mtime_ns))
        two = os.path.join(home, "site-packages", "two")
        self.assertIn(two, self.run_folders(home, [], AddSiteFolder)[0])
        self.assertNotIn(two, self.run_folders(home, [], by_site)[0])

    def test_after_an_update_that_changed_the_pth_files(self):
        # As an update puts a new build's changed site-packages entries in place: copied,
        # the record among them, their times not kept; the entries it lacks removed.
        installed = tempfile.mkdtemp(dir=self.root)
        lay_out(installed, STALE_BASE)
        record(installed)
        new = tempfile.mkdtemp(dir=self.root)
        lay_out(new, STALE_BASE)
        os.remove(os.path.join(new, "site-packages", "a.pth"))
        lay_out(
            new,
            [
                ("site-packages/b.pth", "three\n"),
                ("site-packages/c.pth", "import sys; sys.pth_log.append('c')\ntwo\n"),
            ],
        )
        record(new)
        old_entries = os.path.join(installed, "site-packages")
        new_entries = os.path.join(new, "site-packages")
        for name in os.listdir(new_entries):
            source, target = os.path.join(new_entries, name), os.path.join(old_entries, name)
            if os.path.isfile(source) and not (
                os.path.exists(target) and filecmp.cmp(source, target, shallow=False)
            ):
                shutil.copyfile(source, target)
        for name in set(os.listdir(old_entries)) - set(os.listdir(new_entries)):
            os.remove(os.path.join(old_entries, name))
        after = self.run_folders(installed, [], AddSiteFolder)
        self.assertEqual(after, self.run_folders(installed, [], by_site))
        self.assertEqual(after[1], ["lib", "c"])
        self.assertEqual(
            after[0],
            [os.path.normpath(os.path.join(installed, n)) for n in FOLDERS]
            + [os.path.join(installed, "site-packages", n) for n in ("three", "two")],
        )


if __name__ == "__main__":
    unittest.main()
