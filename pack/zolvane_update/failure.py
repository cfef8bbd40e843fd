"""The application's failure record, `update/last-failure.txt`: the newest failure of an
update (a check, a download, a stage), so that none is silent in a windowless application.
One implementation, the staging package's (zolvane_stage.failure), which a start that fails
writes too: UTF-8, at most LIMIT bytes, the time, the version concerned and the error;
replaced by the next failure, removed when an update is staged or applied."""
from typing import Optional

from zolvane_stage import failure as _shared
from zolvane_stage.failure import CUT, LIMIT  # noqa: F401  (for the tests)
from zolvane_stage.names import FAILURE as RECORD  # noqa: F401  (for the tests)


def record(home: str, version: Optional[str], error: str) -> None:
    """Keeps `error` as the newest failure; a folder that cannot take it costs nothing more."""
    _shared.record(home, version, error)


def read(home: str) -> Optional[str]:
    return _shared.last_failure(home)


def clear(home: str) -> None:
    _shared.clear(home)
