"""The status a test group gives CTest (testing.run): a skip for a missing prerequisite shows
as skipped (77), under CI=true as a failure naming it, and every registered group runs
through testing.run with CTest told that 77 means skipped."""
import json
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SKIPPED = 77

HEADER = """import unittest
from testing import prerequisites
"""
PASSING = """
class Passing(unittest.TestCase):
    def test_passes(self):
        pass
"""
NEEDS_MISSING = """
class Missing(unittest.TestCase):
    @prerequisites.needs("the frobnicator (Debian package frob)", "")
    def test_needs(self):
        pass
"""
# Each group: its module's body after HEADER, and the status without and with CI=true.
GROUPS = [
    ("all pass", PASSING, 0, 0),
    ("a test needs what is missing", PASSING + NEEDS_MISSING, SKIPPED, 1),
    (
        "a class needs what is missing",
        PASSING
        + """
@prerequisites.needs("the frobnicator (Debian package frob)", None)
class Missing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        raise AssertionError("set-up ran although the class's prerequisite is missing")

    def test_needs(self):
        pass
""",
        SKIPPED,
        1,
    ),
    (
        "the module needs what is missing",
        """
def setUpModule():
    prerequisites.need("the frobnicator (Debian package frob)", False)
"""
        + PASSING,
        SKIPPED,
        1,
    ),
    (
        "a subtest needs a program that is missing",
        """
class Missing(unittest.TestCase):
    def test_rows(self):
        for row in range(2):
            with self.subTest(row):
                if row:
                    prerequisites.program("frobnicator", "frob")
""",
        SKIPPED,
        1,
    ),
    (
        "what CI is not given skips there too",
        PASSING
        + """
class Missing(unittest.TestCase):
    @prerequisites.needs("the frobnicator (pyenv's)", False, ci=False)
    def test_needs(self):
        pass
""",
        SKIPPED,
        SKIPPED,
    ),
    (
        "a test that does not apply here",
        PASSING
        + """
class Elsewhere(unittest.TestCase):
    @prerequisites.applies(False, "the frobnicator is another build's")
    def test_elsewhere(self):
        pass
""",
        0,
        0,
    ),
    (
        "a failure beside a skip",
        """
class Both(unittest.TestCase):
    @prerequisites.needs("the frobnicator (Debian package frob)", False)
    def test_needs(self):
        pass

    def test_fails(self):
        self.fail("broken")
""",
        1,
        1,
    ),
    ("no test at all", "\n", 1, 1),
]


def environment(ci: bool) -> dict:
    env = dict(os.environ, PYTHONPATH=ROOT, PYTHONDONTWRITEBYTECODE="1")
    env.pop("CI", None)
    if ci:
        env["CI"] = "true"
    return env


def run(folder: str, arguments, ci: bool) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "testing.run"] + arguments,
        cwd=folder,
        env=environment(ci),
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        universal_newlines=True,
        timeout=60,
    )


class StatusTest(unittest.TestCase):
    def test_groups(self):
        with tempfile.TemporaryDirectory() as folder:
            for number, (name, body, plain, under_ci) in enumerate(GROUPS):
                module = "group%d" % number
                with open(os.path.join(folder, module + ".py"), "w") as f:
                    f.write(HEADER + textwrap.dedent(body))
                for ci, expected in ((False, plain), (True, under_ci)):
                    with self.subTest(name, ci=ci):
                        done = run(folder, [module], ci)
                        self.assertEqual(done.returncode, expected, done.stdout)
                        if "frobnicator" in body and expected != 0:
                            said = "CI=true requires" if ci and expected == 1 else "needs"
                            self.assertRegex(done.stdout, said + " (the )?frobnicator")

    def test_a_group_whose_build_tree_lacks_what_it_needs(self):
        for ci, expected, said in (
            (False, SKIPPED, "skipped: needs"),
            (True, 1, "CI=true requires"),
        ):
            with self.subTest(ci=ci):
                done = run(ROOT, ["--missing", "MinGW-w64 (the Windows cross build)"], ci)
                self.assertEqual(done.returncode, expected, done.stdout)
                self.assertIn(said + " MinGW-w64 (the Windows cross build)", done.stdout)


def registered() -> dict:
    """Each test of this build tree, by name, as CTest has it: its command and properties."""
    shown = subprocess.run(
        ["ctest", "--show-only=json-v1"],
        cwd=os.environ["ZOLVANE_BUILD_TREE"],
        stdout=subprocess.PIPE,
        universal_newlines=True,
        check=True,
    )
    return {test["name"]: test for test in json.loads(shown.stdout)["tests"]}


def properties(test: dict) -> dict:
    return {p["name"]: p["value"] for p in test.get("properties", [])}


class RegistrationTest(unittest.TestCase):
    """What CTest was told of every group of this build tree, and what it makes of a group
    registered as they are whose prerequisite is missing."""

    def test_every_group_reports_its_skips(self):
        tests = registered()
        self.assertIn("harness_run", tests)
        for test in tests.values():
            command = test.get("command", [])
            with self.subTest(test["name"]):
                # unittest's own exit status is 0 for a module that skipped everything.
                self.assertNotIn("unittest", command[1:3])
                if "testing.run" in command:
                    self.assertEqual(properties(test).get("SKIP_RETURN_CODE"), SKIPPED)

    def test_ctest_shows_a_missing_prerequisite_as_skipped_and_under_ci_as_failed(self):
        # This group's own command and skip code, on a module that needs what is missing.
        this = registered()["harness_run"]
        command = this["command"][: this["command"].index("testing.run") + 1] + ["missing"]
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "missing.py"), "w") as f:
                f.write(HEADER + NEEDS_MISSING)
            with open(os.path.join(folder, "CTestTestfile.cmake"), "w") as f:
                f.write(
                    "add_test(missing %s)\n"
                    'set_tests_properties(missing PROPERTIES SKIP_RETURN_CODE %d WORKING_DIRECTORY "%s")\n'
                    % (
                        " ".join('"%s"' % part for part in command),
                        properties(this)["SKIP_RETURN_CODE"],
                        folder,
                    )
                )
            for ci, shown in ((False, "***Skipped"), (True, "***Failed")):
                with self.subTest(ci=ci):
                    done = subprocess.run(
                        ["ctest", "--verbose"],
                        cwd=folder,
                        env=environment(ci),
                        stdout=subprocess.PIPE,
                        stderr=subprocess.STDOUT,
                        universal_newlines=True,
                        timeout=120,
                    )
                    self.assertRegex(done.stdout, r"missing \.+ *" + re.escape(shown), done.stdout)
                    self.assertIn("frobnicator", done.stdout)


if __name__ == "__main__":
    unittest.main()
