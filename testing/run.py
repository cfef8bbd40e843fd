"""Runs unittest modules as one CTest test group, with a status that tells what happened:

  0   every test ran and passed (tests that do not apply here aside);
  77  none failed, but some were skipped for a missing prerequisite (CTest: skipped);
  1   a test failed or erred, or no test ran at all.

A group where only some tests skip is reported as skipped: passed would claim that all it
checks was checked. The skipped tests and their reasons are listed at the end.

  python -m testing.run module...
  python -m testing.run --missing WHAT    a group whose build tree lacks WHAT
"""
import argparse
import sys
import unittest

from testing import prerequisites

SKIPPED = 77


def missing(what: str) -> int:
    try:
        prerequisites.need(what, False)
    except prerequisites.MissingPrerequisite as e:
        print("FAIL: %s" % e)
        return 1
    except unittest.SkipTest as e:
        print("skipped: %s" % e)
    return SKIPPED


def status(result: unittest.TestResult) -> int:
    if not result.wasSuccessful():
        return 1
    if result.testsRun == 0 and not result.skipped:
        print("no test ran")
        return 1
    skipped = [
        (test, reason)
        for test, reason in result.skipped
        if not reason.startswith(prerequisites.NOT_APPLICABLE)
    ]
    if not skipped:
        return 0
    print("\nskipped for a missing prerequisite:")
    for test, reason in skipped:
        print("  %s: %s" % (test, reason))
    return SKIPPED


def main() -> int:
    parser = argparse.ArgumentParser(prog="python -m testing.run")
    parser.add_argument("--missing", metavar="WHAT")
    parser.add_argument("modules", nargs="*")
    arguments = parser.parse_args()
    if arguments.missing:
        return missing(arguments.missing)
    program = unittest.main(
        module=None, argv=["python -m testing.run", "-v"] + arguments.modules, exit=False
    )
    sys.stdout.flush()
    sys.stderr.flush()
    return status(program.result)


if __name__ == "__main__":
    sys.exit(main())
