"""What a test needs from the machine, decided in one place for every test.

A test whose prerequisite is missing is skipped, saying what it needs; `python -m testing.run`
then gives its group the status 77, which CTest shows as skipped. Under CI=true a prerequisite
that scripts/install-test-deps installs (or that scripts/test requires, as the CPython 3.8 for
Windows) is required instead: its absence fails the test, naming it, so that a CI machine
without it cannot pass a suite that ran nothing. A skip that says the test does not apply to
this configuration at all (another interpreter version, another build) is neither.
"""
import functools
import os
import shutil
import unittest
from typing import Callable, TypeVar

# The start of the reason of a skip that is no missing prerequisite.
NOT_APPLICABLE = "not applicable: "

T = TypeVar("T")


class MissingPrerequisite(AssertionError):
    """A prerequisite that CI requires is missing: a failure, not a skip."""


def required() -> bool:
    return os.environ.get("CI") == "true"


def need(what: str, present: object, ci: bool = True) -> None:
    """Skips the running test (or class, or module, from its set-up) when `present` is false:
    under CI=true fails it instead, where `ci` says CI provides `what`."""
    if present:
        return
    if ci and required():
        raise MissingPrerequisite("CI=true requires %s, which this machine lacks" % what)
    raise unittest.SkipTest("needs %s" % what)


def program(name: str, package: str) -> str:
    """The path of the program `name` (the Debian package `package` installs it)."""
    path = shutil.which(name)
    need("%s (Debian package %s)" % (name, package), path)
    return path or ""


def environment(name: str, what: str, ci: bool = True) -> str:
    """The value of the environment variable `name`, which says where `what` is."""
    value = os.environ.get(name, "")
    need("%s (%s)" % (what, name), value, ci)
    return value


def _read_only_mounts_missing() -> str:
    if os.geteuid() != 0:
        return "root"
    if not shutil.which("unshare"):
        return "unshare (Debian package util-linux)"
    return ""


def need_read_only_mounts() -> None:
    """For testing.posix.READ_ONLY, a folder bind-mounted read-only over itself."""
    missing = _read_only_mounts_missing()
    need("%s, for a read-only bind mount" % missing, not missing)


def does_not_apply(why: str) -> None:
    raise unittest.SkipTest(NOT_APPLICABLE + why)


def _before(check: Callable[[], None]) -> Callable[[T], T]:
    """A decorator that runs `check` before a test function, or before a test class's
    set-up, so that a class's prerequisite skips or fails the class once."""

    def decorate(target):
        if isinstance(target, type):
            set_up = target.setUpClass

            def setUpClass(cls):
                check()
                set_up.__func__(cls)

            target.setUpClass = classmethod(setUpClass)
            return target

        @functools.wraps(target)
        def run(*args, **kwargs):
            check()
            return target(*args, **kwargs)

        return run

    return decorate


def needs(what: str, present: object, ci: bool = True) -> Callable[[T], T]:
    """need() as a decorator of a test or a test class."""
    return _before(lambda: need(what, present, ci))


def applies(condition: object, why: str) -> Callable[[T], T]:
    """A decorator of a test or a test class that applies only where `condition` holds."""

    def check():
        if not condition:
            does_not_apply(why)

    return _before(check)


needs_read_only_mounts = _before(need_read_only_mounts)
