"""What Windows can hold: a build or an update whose names it cannot keep (a device name, a
trailing dot or space, a character it forbids, two names equal but for case in one folder)
or that holds a special file (a FIFO, a socket, a device) could never be installed or
applied there, and is refused before anything is written or locked."""
import os
import stat
from typing import Optional

# Names Windows opens as devices, with any extension ("nul.txt" too).
DEVICES = {"CON", "PRN", "AUX", "NUL"} | {
    "%s%d" % (p, n) for p in ("COM", "LPT") for n in range(1, 10)
}
FORBIDDEN = set('<>:"/\\|?*') | {chr(c) for c in range(32)}


def key(name: str) -> str:
    """The name as Windows compares names: in upper case, one character for one."""
    return "".join(c.upper() if len(c.upper()) == 1 else c for c in name)


def name_problem(name: str) -> Optional[str]:
    if name.endswith((".", " ")):
        return "Windows drops a trailing dot or space from a name"
    bad = sorted(set(name) & FORBIDDEN)
    if bad:
        return "Windows forbids %r in a name" % bad[0]
    if key(name.split(".")[0].rstrip(" ")) in DEVICES:
        return "%s is a device on Windows" % name.split(".")[0]
    return None


def refusal(root: str) -> Optional[str]:
    """The first entry under `root` (the folder itself not included) that Windows cannot
    hold, as one line naming its path; None when there is none. Never follows a link."""
    for top, folders, names in os.walk(root):
        seen = {}
        for name in sorted(folders + names):
            path = os.path.join(top, name)
            problem = name_problem(name)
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
