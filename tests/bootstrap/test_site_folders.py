"""The bootstrap's site folders (AddSiteFolder in launcher/bootstrap.py) against what
site.addsitedir gives, run by the interpreter under test: the same sys.path and the same
.pth lines run, in the same order, for each layout of an application folder.

    cd tests/bootstrap && PYTHONPATH=../.. python3 -m unittest -v test_site_folders   # any CPython 3.8+
"""
import os
import shutil
import sys
import tempfile
import unittest

from testing import bootstrap

FOLDERS = (".", "lib", "site-packages")  # the bootstrap's site folders, in its order


AddSiteFolder = bootstrap.functions()["AddSiteFolder"]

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
]


def lay_out(home, files):
    for entry in files:
        name, text = entry if isinstance(entry, tuple) else (entry, None)
        path = os.path.join(home, name)
        if name.endswith("/"):
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text or "")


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
        """sys.path after the site folders and the .pth import lines that ran, in order."""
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
            with open(os.devnull, "w") as sys.stderr:  # where a failing .pth line is reported
                for n in FOLDERS:
                    add(os.path.abspath(os.path.join(home, n)))
        finally:
            sys.stderr = stderr
            os.chdir(start)
        return list(sys.path), list(sys.pth_log)

    def test_the_same_path_and_lines_as_site_addsitedir(self):
        for label, files, before, added, lines in LAYOUTS:
            with self.subTest(label):
                home = tempfile.mkdtemp(dir=self.root)
                lay_out(home, files)
                path, ran = self.run_folders(home, before, AddSiteFolder)
                self.assertEqual((path, ran), self.run_folders(home, before, by_site))
                # Both spell the added entries as the bootstrap always has: full, normalised.
                self.assertEqual(
                    path[len(before) :], [os.path.normpath(os.path.join(home, n)) for n in added]
                )
                self.assertEqual(ran, lines)


if __name__ == "__main__":
    unittest.main()
