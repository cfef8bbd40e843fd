"""The entry of an application that `zolvane-pack build --entry` made. Its script does what
a start with nothing to apply and no update check due does, itself: it imports the update
module in the application's folder and calls the application's function (the cheapest place
for it: no module to find and load). Every other start it hands to run_entry, which
finishes what the import of the update module began, starts a due update check, then calls
the application's function. Scripts of earlier builds call run_entry for all of it.

It asks the update module its documented `applied` (docs/application-folder.md, "The
script") and, only when that is true, the record it read (`now_version_data`). Imports only
os and sys until an update was applied or a check is due, and lists no folder. It is a module of its own in
site-packages, beside the staging package, so that a start lists no package folder of the
tool's."""
import os
import sys

# The staging package beside this module, named here: its names module would import it.
PACKAGE = "zolvane_stage"
# The time of the last check (zolvane_update.trust writes it), named here for the same reason:
# an idle start of a build with --feed looks at this file alone.
CHECKED = os.path.join("update", "trust", "checked")


def run_entry(
    module: str,
    function: str,
    name: str,
    script: str,
    main: bool,
    check_every: int = 0,
    done=None,
) -> None:
    """In the main process (`main`): applies a pending update, then exits with the status
    that `module.function()` returns. A child of multiprocessing, which imports the script
    as __mp_main__, only imports the function and applies nothing. `name` is the
    application's, for the one line that says why an update was not applied; `script` is
    the path of the script, in the application's folder. With `check_every` (seconds, a
    build with --feed), the update check starts when that long has passed since the last
    one: in a process of its own, once the application has run a while or its function
    returned. `done` is what the script's own import of the update module gave (its
    `applied`, or the error it raised), when the script made it: a start that applies
    nothing and has no check due does so, and comes here only otherwise."""
    check = None
    if main:
        folder = os.path.dirname(os.path.abspath(script))
        applied = apply_update(name, folder, import_update(folder) if done is None else done)
        if applied:
            import importlib

            importlib.invalidate_caches()  # the update may have added modules
            forget_staging_modules()
        if check_every and update_check_due(folder, check_every):
            check = start_update_check(name, folder)
    target = getattr(__import__(module, fromlist=[function]), function)
    if main:
        try:
            status = target()
        finally:
            if check is not None:
                check.spawn()  # unless the application ran long enough that it started
        sys.exit(status)


def update_check_due(folder: str, every: int) -> bool:
    """Whether `every` seconds have passed since the last completed check: the time of one
    file, all that an idle start looks at (a clock set back counts as passed)."""
    import time

    try:
        checked = os.stat(os.path.join(folder, CHECKED)).st_mtime
    except OSError:
        return True
    return not 0 <= time.time() - checked < every


def start_update_check(name: str, folder: str):
    """The update check of zolvane_update.background, which runs in a process of its own
    started once the application has run a while or its function returned; None when it
    cannot be armed. The application starts whatever happens here."""
    try:
        from zolvane_update import background

        return background.start(folder)
    except Exception as error:
        print(
            "%s: the update check could not start: %s: %s" % (name, type(error).__name__, error),
            file=sys.stderr,
        )
    return None


def import_update(folder: str):
    """Imports the update module with `folder` as the current directory, which is set back
    after: its `applied`, or the error its import raised."""
    start = os.getcwd()
    os.chdir(folder)
    try:
        import delvarine
    except Exception as error:
        return error
    finally:
        os.chdir(start)
    return delvarine.applied


def apply_update(name: str, folder: str, done) -> bool:
    """What the import of the update module (`done`: its `applied`, or the error it raised)
    means for this start; whether site-packages may have changed. An update that cannot be
    applied changes nothing and stays pending: the installed version starts, and the
    streams say why. When the update changed a .pth file, the new version runs in a start of
    its own, whose status this process exits with."""
    if isinstance(done, TimeoutError):
        # No registration, no application code: another process is changing it.
        refuse(name, done)
    if isinstance(done, Exception):
        print(
            "%s: the update could not be applied, the installed version starts: %s: %s"
            % (name, type(done).__name__, done),
            file=sys.stderr,
        )
        return True  # or failed part-way: either may have changed site-packages
    if done and pth_changed(folder, getattr(sys.modules["delvarine"], "now_version_data", None)):
        sys.exit(start_again())
    return done


def refuse(name: str, error: OSError) -> None:
    """Ends the start before any of the application's code ran, in a box (the streams of an
    application without a console go nowhere)."""
    text = "%s could not start: %s" % (name, error.strerror or error)
    show = getattr(os, "MessageBox", None)
    if show is not None:
        show(text, name)
    else:
        print(text, file=sys.stderr)
    sys.exit(1)


def pth_changed(folder: str, record) -> bool:
    """Whether the update just applied added, changed or removed a .pth file: one of the
    staged entries (the staging folder stays as it was after the update), or one that the
    record it applied removed. Nothing can take back what one did."""
    from zolvane_stage.names import RETIRED, STAGING  # not by a start that applies nothing

    try:
        staged = os.listdir(os.path.join(folder, STAGING))
    except OSError:
        staged = []
    removed = record.get(RETIRED) if isinstance(record, dict) else None
    removed = removed if isinstance(removed, list) else []
    return any(isinstance(n, str) and n.endswith(".pth") for n in staged + removed)


def start_again() -> int:
    """Runs the application in a start of its own, which finds the .pth files as a fresh
    start does; its exit status."""
    import subprocess

    # The launcher finds the script itself; python needs to be told it.
    script = [] if hasattr(sys, "ZOLVANE") else [sys.argv[0]]
    # Without ZOLVANE the launcher runs the application, even when its own arguments begin
    # with -c or -m.
    env = dict(os.environ)
    env.pop("ZOLVANE", None)
    return subprocess.call([sys.executable] + script + sys.argv[1:], env=env)


def forget_staging_modules() -> None:
    """An update may have replaced this module and the staging package: the application's
    own imports of them then load the new version, while this function's module lives on
    where it is in use."""
    for loaded in [
        n for n in sys.modules if n in (__name__, PACKAGE) or n.startswith(PACKAGE + ".")
    ]:
        del sys.modules[loaded]
