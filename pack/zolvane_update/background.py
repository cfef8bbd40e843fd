"""The automatic update check of a build made with --feed: once the check interval has
passed, the entry script calls `start` before the application's function and `Check.spawn`
when it returns. The check runs in a process of its own (`python -m zolvane_update`, the
launcher running as python would), which outlives the application: a program that ends in
0.1 s updates as one that runs for hours, and its exit waits for nothing but the start of
that process.

The process starts when the application's function returns or, for one that runs long,
DELAY seconds after `start`, whichever comes first: a start's own work gets the machine
first. It is detached (no console, no window, its own session or process group, its
streams on the null device) and asks for a low priority; the process itself takes the
folder's check lock, bounds its time and records its failures (__main__).

Everything the timer's thread calls is imported here, in the main thread: CPython 3.8 and
3.9 load the zipped standard library with a loader that leaves a module half made in
sys.modules while its code runs, and a second thread importing the same module meanwhile
gets it half made."""
import os
import subprocess
import sys
import threading

DELAY = 3.0  # seconds of the application's run before the check starts beside it


class Check:
    """The check of the application folder `home`, started once: by its timer, or by
    `spawn` when the application's function returns first."""

    def __init__(self, home: str):
        self.home = home
        self.started = False
        self.guard = threading.Lock()
        self.timer = threading.Timer(DELAY, self.spawn)
        self.timer.daemon = True  # a start that ends first spawns it itself

    def spawn(self) -> None:
        """Starts the check process unless it started; a failure to start it is recorded,
        and the application goes on."""
        with self.guard:
            if self.started:
                return
            self.started = True
        self.timer.cancel()
        try:
            detached(command(self.home), self.home)
        except Exception as error:
            # Imported only now (the staging package's files module costs a due start some
            # ms): a process that cannot be started is rare.
            from . import failure

            failure.record(
                self.home,
                None,
                "update: the check could not start: %s: %s" % (type(error).__name__, error),
            )


def start(home: str) -> Check:
    """The check of `home`, its timer running."""
    check = Check(home)
    check.timer.start()
    return check


def command(home: str) -> list:
    """The check's command line. Under the launcher, `ZOLVANE` (inherited: no env= here)
    makes `sys.executable -m` run the module as python would, the site folders on its path."""
    return [sys.executable, "-m", __package__, home]


def detached(argv: list, home: str, env: dict = None) -> subprocess.Popen:
    """Starts `argv` so that it outlives this process and shows nothing: its current
    directory `home`, the application folder (in use while it runs in any case), not the
    one the user started in; its environment `env`, else this process's."""
    # Under python itself the package must be found all the same.
    if env is None and not hasattr(sys, "ZOLVANE"):
        site = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        env = dict(os.environ, PYTHONPATH=site)
    streams = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if os.name != "nt":
        # A session of its own: a terminal's hang-up does not reach it. Its priority it
        # lowers itself.
        return subprocess.Popen(argv, cwd=home, env=env, start_new_session=True, **streams)
    # No console (a console launcher's child would open one), no window, below normal
    # priority (Windows honours the flag; Wine does not).
    flags = (
        subprocess.DETACHED_PROCESS
        | subprocess.CREATE_NEW_PROCESS_GROUP
        | subprocess.BELOW_NORMAL_PRIORITY_CLASS
    )
    try:
        # Out of the starter's job, which may kill what it holds when it closes.
        return subprocess.Popen(
            argv,
            cwd=home,
            env=env,
            creationflags=flags | subprocess.CREATE_BREAKAWAY_FROM_JOB,
            **streams,
        )
    except PermissionError:
        # A job that allows no breakaway refuses the whole start: the check then runs in it.
        return subprocess.Popen(argv, cwd=home, env=env, creationflags=flags, **streams)
