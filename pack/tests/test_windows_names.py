"""The Windows name rules (zolvane_stage/windows_names.py) against what Windows decides: the
names it reserves, with CPython 3.13's ntpath.isreserved as the oracle, and the names NTFS
takes for one, as measured under Wine 8 here."""
import json
import os
import subprocess
import unittest

from testing import prerequisites
from zolvane_stage import windows_names

PYTHON313 = os.environ.get("ZOLVANE_PYTHON313_EXECUTABLE", "")
ORACLE = "import json, ntpath, sys; print(json.dumps([ntpath.isreserved(n) for n in json.load(sys.stdin)]))"


def candidates() -> list:
    """Every device name with the digits around it, in both cases, bare, with an extension
    and with spaces before it; every ASCII character and a few others inside and at the end
    of a name."""
    stems = ["CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$", "CONIN", "COM", "LPT"]
    stems += [
        p + d for p in ("COM", "LPT") for d in "0123456789\u00b9\u00b2\u00b3\u2070\u2074\uff11"
    ]
    names = []
    for stem in stems:
        for shown in (stem, stem.lower(), stem.title()):
            names += [
                shown,
                shown + ".txt",
                shown + ".tar.gz",
                shown + " .py",
                shown + "  ",
                "x" + shown,
            ]
            names += [" " + shown, shown + "x", "." + shown]
    characters = [chr(c) for c in range(128)] + [
        "\u00df",
        "\u00e9",
        "\u2028",
        "\ufeff",
        "\U0001f600",
    ]
    for c in characters:
        names += ["a%sb" % c, "ab" + c, c]
    # ntpath reads a separator or a drive's colon as a path: those are asked below.
    return [n for n in names if not set(n) & set(":/\\")]


class ReservedNamesTest(unittest.TestCase):
    def test_the_rule_reserves_exactly_what_ntpath_of_cpython_3_13_reserves(self):
        # pyenv's, which CI's machines have as this one has; not one that install-test-deps installs.
        prerequisites.need(
            "a CPython 3.13 (ZOLVANE_PYTHON313_EXECUTABLE) for ntpath.isreserved",
            PYTHON313,
            ci=False,
        )
        names = candidates()
        done = subprocess.run(
            [PYTHON313, "-c", ORACLE],
            input=json.dumps(names),
            stdout=subprocess.PIPE,
            universal_newlines=True,
            check=True,
        )
        reserved = json.loads(done.stdout)
        # "", "." and ".." are no names at all, which ntpath does not call reserved.
        wrong = [
            (name, oracle)
            for name, oracle in zip(names, reserved)
            if name not in ("", ".", "..") and (windows_names.problem(name) is not None) != oracle
        ]
        self.assertEqual(wrong, [])
        # The rows that decide the question, so that the oracle's own verdict is in view.
        verdicts = dict(zip(names, reserved))
        for name, held in [
            ("CONIN$", False),
            ("conout$.txt", False),
            ("COM\u00b9", False),
            ("lpt\u00b3.txt", False),
            ("COM0", True),
            ("LPT0.txt", True),
            ("COM\u2074", True),
            ("a\x7fb", True),
            ("CON .py", False),
        ]:
            with self.subTest(name=name):
                self.assertEqual(verdicts[name], not held)
                self.assertEqual(windows_names.problem(name) is None, held)

    def test_what_ntpath_reads_as_a_path_is_refused_as_a_name(self):
        for name in ["", ".", "..", "a:b", "C:", "a/b", "a\\b", "x:stream", "/"]:
            with self.subTest(name=name):
                self.assertIsNotNone(windows_names.problem(name))

    def test_each_refusal_says_what_windows_does_with_the_name(self):
        for name, words in [
            ("aux.py", "aux is a device name on Windows"),
            ("CON .py", "CON is a device name on Windows"),
            ("pkg.", "a trailing dot or space, which Windows drops"),
            ("a:b", "a colon, which Windows forbids"),
            ("a\x07b", "a control character '\\x07', which Windows forbids"),
            ("a?b", "the character '?', which Windows forbids"),
            ("..", "an empty, . or .. component"),
        ]:
            with self.subTest(name=name):
                self.assertIn(words, windows_names.problem(name))


class SameNameTest(unittest.TestCase):
    def test_two_names_are_one_where_ntfs_upper_cases_them_alike(self):
        # Each pair as Wine 8's file system took it here: a second file of the other name
        # made with O_EXCL beside the first, through the real CPython 3.8 for Windows.
        for a, b, one in [
            ("Key.py", "key.py", True),
            ("\u00e9.py", "\u00c9.py", True),
            ("\u00ff", "\u0178", True),  # ÿ Ÿ
            ("\u1f80", "\u1f88", True),  # whose full upper case is two characters
            ("stra\u00dfe.py", "STRASSE.py", False),
            ("\u1e9e.py", "\u00df.py", False),  # capital and small sharp s
            ("\u0131.py", "I.py", False),  # dotless i
            ("\u017f.py", "S.py", False),  # long s
            ("\u01c5.py", "\u01c4.py", False),  # title case Dž and capital DŽ
            ("\u03c2.py", "\u03a3.py", False),  # final sigma
            ("\u00b5", "\u039c", False),  # micro sign and capital mu
            ("a\x7f", "A\x7f", True),
        ]:
            with self.subTest(a=a, b=b):
                self.assertEqual(windows_names.key(a) == windows_names.key(b), one)
                self.assertEqual(windows_names.key(b) == windows_names.key(a), one)


if __name__ == "__main__":
    unittest.main()
