"""The resources of a Windows program file (PE32+), rewritten without Windows tools: the
version resource set, the icon group IDI_ICON1 replaced, everything else kept."""
import re
from dataclasses import dataclass

from .errors import PackError

VERSION_PATTERN = re.compile(r"[0-9]+(\.[0-9]+){0,3}\Z")


def parse_version(text: str) -> tuple:
    """'1.2' -> (1, 2, 0, 0). Raises PackError unless it is 1 to 4 dot-separated decimal
    numbers, each below 65536 (a version resource holds four 16-bit numbers)."""
    numbers = tuple(int(part) for part in text.split(".")) if VERSION_PATTERN.match(text) else ()
    if not numbers or max(numbers) > 0xFFFF:
        raise PackError("version %r: it must be 1 to 4 dot-separated numbers, each below 65536" % text)
    return numbers + (0,) * (4 - len(numbers))


@dataclass(frozen=True)
class VersionInfo:
    """What the version resource tells: `version` as given goes into the FileVersion and
    ProductVersion strings, and as four numbers into the fixed part."""
    version: str
    company: str = ""
    description: str = ""
    product: str = ""
    original_filename: str = ""
    internal_name: str = ""
