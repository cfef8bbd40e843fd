"""The one kind of error the tool reports to its user."""


class PackError(Exception):
    """Bad input or a failed step: reported as one line naming the problem, exit status 2."""
