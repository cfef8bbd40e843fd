"""The client's one error family: every failure it reports is an UpdateError, and each
part's own error (the transport's, the feed's, the keys', the trust state's, a release's
content) is one, so that a caller catches one class."""


class UpdateError(Exception):
    """A check, download or stage that failed; one line, also kept in the failure record."""
