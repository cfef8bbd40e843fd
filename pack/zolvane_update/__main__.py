"""`python -m zolvane_update FOLDER`: the update check of the application folder FOLDER, as
the entry script starts it in a process of its own (background.py): check, download and
stage; the next start applies. Under the launcher, `sys.executable -m zolvane_update`.

One at a time per folder: the first to lock `update/check.lock` checks, any other ends at
once. While it runs it holds `__instances__.lock` shared, as a running application does, so
that no start swaps site-packages under the code it runs (such a start leaves the update
pending for the next). Bounded: after --limit seconds the failure is recorded and the
process ends. Any failure is in the failure record, as every check's is, and the time of
the check in `update/trust/checked`, which the entry script's interval reads."""
import argparse
import os
import threading

LIMIT = 1800.0  # seconds: a slow line finishes a large update, a hung one is cut
CHECK_LOCK = "check.lock"  # in the update folder
ENDED = 3  # the status of a check cut at its limit


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m zolvane_update",
        description="Checks the feed of an application folder; stages what it offers.",
    )
    parser.add_argument("folder", help="the application folder")
    parser.add_argument(
        "--limit", type=float, default=LIMIT, help="seconds before the check is cut"
    )
    options = parser.parse_args(argv)
    home = os.path.abspath(options.folder)
    if hasattr(os, "nice"):
        os.nice(10)  # on Windows the process is started below normal priority

    from zolvane_stage import files, locks
    from zolvane_stage.names import INSTANCES, UPDATE

    from . import failure

    try:
        os.makedirs(os.path.join(home, UPDATE), exist_ok=True)
        mine = files.open_lock(os.path.join(home, UPDATE, CHECK_LOCK))
        if not files.try_lock(mine, True):
            return 0  # another check of this folder runs
        instance = files.open_lock(os.path.join(home, INSTANCES))
        if not files.lock(instance, False, locks.REGISTER):
            raise TimeoutError("%s stayed held exclusively" % INSTANCES)
    except OSError as error:
        failure.record(home, None, "update: the check cannot start: %s" % error)
        return 1
    cut = threading.Timer(options.limit, give_up, (home, options.limit))
    cut.daemon = True
    cut.start()
    check(home)
    return 0


def check(home: str) -> None:
    """Checks, downloads and stages; what fails is recorded."""
    from . import failure
    from .client import Client, UpdateError
    from .trust import Trust

    try:
        client = Client(home)
        offer = client.check()
        if offer is not None and offer.needs_install:
            if client.settings.get("install_updates") == "auto":
                client.install(offer)  # a report where it cannot (POSIX)
            else:
                client.needs_install(offer)  # recorded: the user installs it
        elif offer is not None:
            client.apply(client.download(offer))
    except UpdateError:
        pass  # recorded where it failed
    except Exception as error:  # a fault of this code must not pass unseen either
        failure.record(home, None, "update: %s: %s" % (type(error).__name__, error))
    finally:
        Trust(home).mark_checked()


def give_up(home: str, limit: float) -> None:
    """Ends a check that took too long; the next one is due after the interval, as after
    any failed check. A stage cut part-way is finished or withdrawn by the next stage or
    start, as after a crash."""
    from . import failure
    from .trust import Trust

    failure.record(home, None, "update: the check did not end within %g seconds" % limit)
    Trust(home).mark_checked()
    os._exit(ENDED)


if __name__ == "__main__":
    raise SystemExit(main())
