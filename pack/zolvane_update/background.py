"""The automatic update of a build made with --feed: once the check interval has passed, the
entry script calls `start`, and a daemon thread checks, downloads and stages quietly; the
next start applies the update. A failure is kept in the failure record, never shown.

Every module the thread will use is imported by `start`, in the main thread, before the
thread exists. CPython 3.8 and 3.9 load the zipped standard library with a loader that
leaves a module half made in sys.modules while its code runs, and a second thread that
imports the same module meanwhile gets it half made: a thread importing urllib beside an
application importing traceback failed with "cannot import name 'namedtuple' from
'collections'". The imports cost a start once per interval; the work waits DELAY more."""
import sys
import time

DELAY = 1.0  # seconds left to the application's own start before the thread works
THREAD = "zolvane-update"
# Besides this package's own modules: what they and the standard library import only when
# first called (a proxy lookup's winreg, a host name's idna codec, the thread pool, xz).
LATER = [
    "concurrent.futures.thread",
    "encodings.idna",
    "lzma",
    "filecmp",
    "struct",
    "shutil",
    "email.parser",
    "http.client",
    "urllib.request",
    "ssl",
] + (["winreg", "nturl2path"] if sys.platform == "win32" else [])
OWN = ("client", "transport", "content", "feed", "keys", "envelope", "ed25519", "failure", "trust")
# The staging package's modules, which it imports when first used.
STAGING = [
    "zolvane_stage." + m for m in ("names", "record", "files", "locks", "apply", "stage", "program")
]
late = None  # the modules the thread imported itself, when it is done: none, or a fault


def start(home: str) -> None:
    """Starts the thread; what keeps it from starting goes into the failure record, and the
    application starts all the same."""
    import importlib
    import threading

    try:
        for name in ["%s.%s" % (__package__, own) for own in OWN] + STAGING + LATER:
            importlib.import_module(name)
        from . import ed25519

        ed25519.library()  # ctypes' search for the library imports as it goes
    except Exception as error:
        from . import failure

        failure.record(home, None, "update: %s: %s" % (type(error).__name__, error))
        return
    watch = _Watch()
    sys.meta_path.insert(0, watch)
    threading.Thread(target=run, args=(home, watch), name=THREAD, daemon=True).start()


class _Watch:
    """A finder that finds nothing and notes each module the thread itself would load."""

    def __init__(self):
        self.names = []

    def find_spec(self, name, path=None, target=None):
        import threading

        if threading.current_thread().name == THREAD:
            self.names.append(name)
        return None


def run(home: str, watch=None) -> None:
    global late
    time.sleep(DELAY)
    from . import failure
    from .client import Client, UpdateError
    from .trust import Trust

    try:
        client = Client(home)
        offer = client.check()
        if offer is not None:
            client.apply(client.download(offer))
    except UpdateError:
        pass  # recorded where it failed
    except Exception as error:  # a fault of this code must not pass unseen either
        failure.record(home, None, "update: %s: %s" % (type(error).__name__, error))
    finally:
        Trust(home).mark_checked()
        if watch is not None:
            sys.meta_path.remove(watch)
            late = sorted(set(watch.names))
