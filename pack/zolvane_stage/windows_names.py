"""The names Windows can hold, in one copy: `build`, `stage`, `publish`, the client's download
and the apply all ask here, and the update module's build takes its tables from here
(update_module/embed_constants.py).

A name Windows cannot hold as it is: empty, `.` or `..`; one holding a character it forbids
(0-31 and `"*:<>?|/\\`; U+007F is ordinary); one ending in a dot or a space, which it drops;
a device name (the part before the first dot, its trailing spaces dropped, in any case),
where the digits of COM and LPT include the superscripts `¹²³`, which Windows' own digit test
counts, and not 0. Two names are one when NTFS takes them for one: it upper-cases one
character at a time through its table (so `straße.py` and `STRASSE.py` are two names)."""
from typing import Optional

DEVICES = frozenset(
    ["CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"]
    + [port + digit for port in ("COM", "LPT") for digit in "123456789\u00b9\u00b2\u00b3"]
)
FORBIDDEN = frozenset('"*:<>?|/\\') | frozenset(chr(c) for c in range(32))


def upper(c: str) -> str:
    """One character as NTFS upper-cases it: to a single character whose lower case is this
    one again (the table maps no `ı` to `I`, no `ſ` to `S`, no `ǅ` to `Ǆ`, and nothing to
    two characters, as `ß` would be)."""
    mapped = c.upper()
    if len(mapped) != 1:
        mapped = c.title()  # a letter whose upper case is two has a single title case
    return mapped if len(mapped) == 1 and mapped.lower() == c else c


def key(name: str) -> str:
    """The name as NTFS compares names: two names are one when their keys are equal."""
    if name.isascii():  # most names; each ASCII character upper-cases to one of its own
        return name.upper()
    return "".join(map(upper, name))


def device(name: str) -> bool:
    """Whether Windows opens the name as a device, whatever its extension."""
    return key(name.partition(".")[0].rstrip(" ")) in DEVICES


def problem(name: str) -> Optional[str]:
    """Why Windows cannot hold `name` as it is, as words that follow the name; None when it can."""
    if name in ("", ".", ".."):
        return "an empty, . or .. component, not a name"
    bad = sorted(set(name) & FORBIDDEN)
    if bad:
        return "%s, which Windows forbids in a name" % shown(bad[0])
    if name.endswith((".", " ")):
        return "a trailing dot or space, which Windows drops from a name"
    if device(name):
        return "%s is a device name on Windows" % name.partition(".")[0].rstrip(" ")
    return None


def shown(c: str) -> str:
    if c == ":":
        return "a colon"
    if c in "/\\":
        return "a separator %r" % c
    if ord(c) < 32:
        return "a control character %r" % c
    return "the character %r" % c
