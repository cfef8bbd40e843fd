"""The one kind of error the tool reports to its user, and its exit statuses."""


class PackError(Exception):
    """Bad input, or a step of the tool's own that failed (an interpreter that cannot
    compile): one line naming the problem, exit status 2, as for a stage's StageError.
    What the system refuses (an OSError: a path in the way, no space, no permission) is one
    line too, with exit status 1 (cli.main)."""
