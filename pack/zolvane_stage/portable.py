"""What Windows can hold: a build or an update whose names it cannot keep (a device name, a
trailing dot or space, a character it forbids, two names equal but for case in one folder)
or that holds a special file (a FIFO, a socket, a device) could never be installed or
applied there, and is refused before anything is written or locked."""
import os
import stat
from typing import Optional

from . import windows_names
from .windows_names import key


def refusal(root: str) -> Optional[str]:
    """The first entry under `root` (the folder itself not included) that Windows cannot
    hold, as one line naming its path; None when there is none. Never follows a link."""
    for top, folders, names in os.walk(root):
        seen = {}
        for name in sorted(folders + names):
            path = os.path.join(top, name)
            problem = windows_names.problem(name)
            if problem is None and key(name) in seen:
                problem = "Windows takes it for %s, its name but for case" % seen[key(name)]
            if problem is None:
                mode = os.lstat(path).st_mode
                if not (stat.S_ISREG(mode) or stat.S_ISDIR(mode) or stat.S_ISLNK(mode)):
                    problem = "a special file (a FIFO, a socket or a device); an update holds only files and folders"
            if problem is not None:
                return "%s: %s" % (path, problem)
            seen[key(name)] = name
    return None
