"""The application's version: 1 to 4 dot-separated numbers, each below 65536, since a
version resource holds four 16-bit numbers."""
import re
from dataclasses import dataclass
from typing import Tuple, Union

from .errors import PackError

VERSION_PATTERN = re.compile(r"[0-9]+(\.[0-9]+){0,3}\Z")


@dataclass(frozen=True)
class Version:
    """The application's version, parsed once where it comes in: `text` as the user gave it
    (the record, the file names, the version strings) and its four `numbers`."""

    text: str
    numbers: Tuple[int, int, int, int]

    @classmethod
    def parse(cls, text: str) -> "Version":
        """'1.2' -> Version('1.2', (1, 2, 0, 0)). Raises PackError unless it is 1 to 4
        dot-separated decimal numbers, each below 65536 (a version resource holds four
        16-bit numbers)."""
        numbers = tuple(map(int, text.split("."))) if VERSION_PATTERN.match(text) else ()
        if not numbers or max(numbers) > 0xFFFF:
            raise PackError(
                "version %r: it must be 1 to 4 dot-separated numbers, each below 65536" % text
            )
        return cls(text, numbers + (0,) * (4 - len(numbers)))

    @classmethod
    def of(cls, version: Union["Version", str]) -> "Version":
        """`version` itself, or the text parsed (a caller that holds the text alone)."""
        return version if isinstance(version, Version) else cls.parse(version)

    def __str__(self) -> str:
        return self.text
