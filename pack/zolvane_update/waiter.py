"""`python -m zolvane_update.waiter HOME MSI VERSION [--passive]`: installs a checked MSI
once the application's last instance has exited, run by the launcher's copy that
installer.py lays out in %TEMP%.

Every instance (and the update check) holds HOME's `__instances__.lock` shared; the waiter
asks for it exclusively, for at most WAIT seconds, and keeps it through msiexec, so that a
start in the meantime waits for the install (a start waits 10 s for it; an upgrade takes a
few) instead of running files the installer is replacing. Then `msiexec /i MSI /qn
/norestart` (or `/passive`, which shows progress and no question), its verbose log beside
the MSI. What the installer answered goes into the failure record; a success clears it.
A failed install is rolled back by the installer itself: the installed version runs, and
the next check tries again."""
import argparse
import os
import subprocess

WAIT = 12 * 3600.0  # seconds the last instance may still run before the waiter gives up
INSTALL_TIME = 3600.0  # seconds msiexec may take before the waiter stops waiting for it
LOG = "install.log"  # beside the MSI

# msiexec's answers that are no success (Windows Installer's error codes)
ANSWERS = {
    1602: "the user cancelled the install (1602)",
    1603: "the install failed and was rolled back (1603)",
    1618: "another install was in progress (1618)",
    1625: "the system's policy refused the install: it would need elevation (1625)",
    1730: "the install needs an administrator (1730)",
    1641: "the install needs a restart of Windows to finish, which it started (1641)",
    3010: "the install needs a restart of Windows to finish (3010): until then parts of the "
    "older version stay in place",
}


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m zolvane_update.waiter")
    parser.add_argument("home", help="the application folder")
    parser.add_argument("package", help="the checked MSI")
    parser.add_argument("version", help="the version it installs")
    parser.add_argument("--passive", action="store_true", help="show the installer's progress")
    parser.add_argument("--wait", type=float, default=WAIT, help=argparse.SUPPRESS)
    options = parser.parse_args(argv)

    from zolvane_stage import files
    from zolvane_stage.names import INSTANCES

    from . import failure

    home, version = options.home, options.version
    try:
        instances = files.open_lock(os.path.join(home, INSTANCES))
        if not files.lock(instances, True, options.wait):
            failure.record(
                home,
                version,
                "install: the application still ran after %g seconds; the next check "
                "tries again" % options.wait,
            )
            return 1
        status = msiexec(options.package, options.passive)
    except (OSError, subprocess.SubprocessError) as error:
        failure.record(home, version, "install: msiexec did not run: %s" % error)
        return 1
    if status == 0:
        failure.clear(home)
        return 0
    said = ANSWERS.get(status, "msiexec failed (%d)" % status)
    failure.record(
        home,
        version,
        "install: %s; its log: %s" % (said, os.path.join(os.path.dirname(options.package), LOG)),
    )
    return 1


def msiexec(package: str, passive: bool) -> int:
    """msiexec's status; the system's own msiexec, not one a path could put first."""
    system = os.path.join(os.environ.get("SystemRoot", r"C:\Windows"), "System32")
    log = os.path.join(os.path.dirname(package), LOG)
    argv = [os.path.join(system, "msiexec.exe"), "/i", package]
    argv += ["/passive" if passive else "/qn", "/norestart", "/l*v", log]
    process = subprocess.Popen(
        argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    )
    try:
        return process.wait(INSTALL_TIME)
    except subprocess.TimeoutExpired:
        # Not killed: an install cut part-way would be worse than one that ends late.
        raise subprocess.SubprocessError("it did not end within %g seconds" % INSTALL_TIME)


if __name__ == "__main__":
    raise SystemExit(main())
