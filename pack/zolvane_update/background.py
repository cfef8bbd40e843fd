"""The automatic update of a build made with --feed: the entry script starts `run` in a
daemon thread once the check interval has passed. It checks, downloads and stages quietly;
the next start applies the update. A failure is kept in the failure record, never shown."""
import time

DELAY = 1.0  # seconds left to the application's own start before the first import here
THREAD = "zolvane-update"


def run(home: str) -> None:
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
