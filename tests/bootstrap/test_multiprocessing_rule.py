"""The bootstrap's rule that tells the command line of a multiprocessing helper from an
application's own arguments (MultiprocessingCode in launcher/bootstrap.py), run by the
interpreter under test on the lines that its own multiprocessing writes and on near misses.

    cd tests/bootstrap && python3 -m unittest -v test_multiprocessing_rule   # any CPython 3.8+

The lines come from helper_lines.py, run by the same interpreter with the parent's flags.
"""
import json
import os
import subprocess
import sys
import unittest
from typing import Dict, List, Optional

from testing import bootstrap

HERE = os.path.dirname(os.path.abspath(__file__))
HELPER_LINES = os.path.join(HERE, "helper_lines.py")


MultiprocessingCode = bootstrap.functions()["MultiprocessingCode"]

# Flags of a parent, with which every version starts; all its helpers' lines are taken.
FLAG_SETS = [
    ("no flag", []),
    ("the launcher's own", ["-I", "-s", "-S"]),
    ("-O", ["-O"]),
    ("-OO", ["-OO"]),
    ("-d -B -q", ["-d", "-B", "-q"]),
    ("-v", ["-v"]),
    ("-b", ["-b"]),
    ("-bb", ["-bb"]),
    ("-E -s", ["-E", "-s"]),
    ("-X dev", ["-X", "dev"]),
    ("-W error", ["-W", "error"]),
    ("two -W and -X dev", ["-W", "ignore::DeprecationWarning", "-W", "error", "-X", "dev"]),
    ("-X faulthandler", ["-X", "faulthandler"]),
    ("-X tracemalloc=5", ["-X", "tracemalloc=5"]),
    ("-X importtime", ["-X", "importtime"]),
    ("-X utf8", ["-X", "utf8"]),
    ("-X utf8=0", ["-X", "utf8=0"]),
    ("-X showrefcount", ["-X", "showrefcount"]),
    ("-X frozen_modules=off", ["-X", "frozen_modules=off"]),
    ("-X int_max_str_digits=1000", ["-X", "int_max_str_digits=1000"]),
    ("-X warn_default_encoding", ["-X", "warn_default_encoding"]),
    (
        "all of them",
        [
            "-OO",
            "-dd",
            "-B",
            "-S",
            "-vv",
            "-bb",
            "-q",
            "-E",
            "-s",
            "-W",
            "ignore::DeprecationWarning",
            "-W",
            "error",
            *bootstrap.HELPER_X_OPTIONS,
            "-X",
            "frozen_modules=off",
            "-X",
            "gil=1",
            "-X",
            "showalloccount",
            "-X",
            "oldparser",
            "-X",
            "int_max_str_digits=1000",
        ],
    ),
]

# Options that some version passes on and others do not (or that none does): where this
# version writes one, a line with it is a helper's; elsewhere it is an application's.
OPTIONS = [
    ["-P"],
    ["-X", "showalloccount"],
    ["-X", "oldparser"],
    ["-X", "frozen_modules=off"],
    ["-X", "gil=1"],
    ["-X", "int_max_str_digits=1000"],
    ["-X", "warn_default_encoding"],
    ["-X", "pycache_prefix=/tmp"],
    ["-u"],
]

FORK = "--multiprocessing-fork"


def helper_lines(flags: List[str]) -> Optional[Dict[str, List[str]]]:
    """This interpreter's helper lines for a parent with the flags; None when it refuses
    one of them as an option it does not have."""
    done = subprocess.run(
        [sys.executable] + flags + [HELPER_LINES],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        cwd=HERE,
    )
    if done.returncode != 0 and b"Unknown option" in done.stderr:
        return None
    if done.returncode != 0:
        raise RuntimeError(
            "%s %s failed: %s" % (sys.executable, " ".join(flags), done.stderr.decode()[-2000:])
        )
    return json.loads(done.stdout.decode("utf-8"))


def holds(line: List[str], option: List[str]) -> bool:
    return any(line[k : k + len(option)] == option for k in range(len(line)))


class MultiprocessingRuleTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.plain = helper_lines([])
        cls.everything = helper_lines(FLAG_SETS[-1][1])

    def assertTaken(self, line: List[str]):
        # The index of the helper's code, which follows the first -c.
        self.assertEqual(MultiprocessingCode(line), line.index("-c") + 1, line)

    def assertRefused(self, line: List[str]):
        self.assertEqual(MultiprocessingCode(line), 0, line)

    def test_every_helper_line_of_this_version_is_taken(self):
        for label, flags in FLAG_SETS:
            lines = helper_lines(flags)
            self.assertIsNotNone(lines, label)
            for kind, line in sorted(lines.items()):
                with self.subTest(label, kind=kind):
                    self.assertTaken(line)
        # The flags reach the lines: the rule was shown more than a bare -c.
        self.assertTrue(holds(self.everything["tracker"], ["-X", "dev"]), self.everything)

    def test_an_option_is_taken_exactly_where_this_version_writes_it(self):
        for option in OPTIONS:
            with self.subTest(" ".join(option)):
                lines = helper_lines(option)
                written = lines is not None and holds(lines["tracker"], option)
                if written:
                    for line in lines.values():
                        self.assertTaken(line)
                # Where it would stand when written: last of the flags.
                for line in self.plain.values():
                    at = line.index("-c")
                    with_option = line[:at] + option + line[at:]
                    self.assertEqual(MultiprocessingCode(with_option) != 0, written, with_option)

    def test_near_misses_are_the_application_s_arguments(self):
        program = self.plain["tracker"][0]
        # Each helper's -c and code, and what follows, without the flags of the environment.
        tracker, spawn, forkserver = (
            self.plain[k][self.plain[k].index("-c") :] for k in ("tracker", "spawn", "forkserver")
        )
        everything = self.everything["tracker"][1:]
        at = everything.index("-c")
        flags, entry = everything[:at], everything[at:]
        last_x = max(k for k in range(len(flags)) if flags[k] == "-X")
        dev = flags.index("dev") - 1
        rows = [
            ("an option -c of the application", ["-c", "settings.ini"]),
            ("an option -c before the helper code", ["-c", "settings.ini"] + spawn),
            (
                "a module that multiprocessing does not start",
                ["-c", "from multiprocessing.x import y", FORK],
            ),
            ("spawn followed by an extra argument", spawn + ["extra"]),
            ("spawn without --multiprocessing-fork", spawn[:-1]),
            ("forkserver with --multiprocessing-fork", forkserver + [FORK]),
            ("the code without -c", tracker[1:]),
            ("-c glued to its code", ["-c" + tracker[1]]),
            ("the code not at the start", ["-c", "x = 1; " + tracker[1]]),
            ("the first two flags swapped", [flags[1], flags[0]] + flags[2:] + entry),
            ("a flag given twice", flags[:1] + flags + entry),
            ("-I with -s", ["-I", "-s"] + tracker),
            (
                "-X dev after the last -X option",
                flags[:dev] + flags[dev + 2 :] + ["-X", "dev"] + entry,
            ),
            (
                "the last -X option moved first",
                flags[:dev] + flags[last_x : last_x + 2] + flags[dev:last_x] + entry,
            ),
            ("-W after -X", ["-X", "utf8", "-Werror"] + tracker),
            ("-W with its value apart", ["-W", "error"] + tracker),
            ("-X glued to its value", ["-Xdev"] + tracker),
        ]
        for label, args in rows:
            with self.subTest(label):
                self.assertRefused([program] + args)


if __name__ == "__main__":
    unittest.main()
