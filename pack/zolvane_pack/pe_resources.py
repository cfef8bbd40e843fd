"""The names build.py, msi.py, runtime.py and natives.py import from here; the code lives in
the `pe` package, from which they can import these names directly."""
from .pe import (
    IconImage,
    Program,
    VersionInfo,
    parse_version,
    read_resources,
    rewrite,
    with_resources,
)

__all__ = [
    "IconImage",
    "Program",
    "VersionInfo",
    "parse_version",
    "read_resources",
    "rewrite",
    "with_resources",
]
