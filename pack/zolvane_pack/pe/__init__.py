"""Windows program files (PE32+) rewritten without Windows tools: the version resource set,
the icon group IDI_ICON1 replaced, everything else kept.

layout     record layouts as tables of named fields
image      headers and sections; the resource section replaced, the checksum
imports    the import table: the DLLs a program imports from
resources  the resource tree, read and written
version    the version resource
icon_group the icon group resource and its images"""
import struct
from typing import Optional, Sequence

from ..errors import PackError
from .icon_group import IconImage, replace_icon
from .image import Program, with_resource_section
from .resources import Tree, read_resources, resource_section
from .version import Version, VersionInfo, parse_version, set_version

__all__ = [
    "IconImage",
    "Program",
    "Version",
    "VersionInfo",
    "parse_version",
    "read_resources",
    "rewrite",
    "with_resources",
]


def rewrite(
    program: bytes, version: VersionInfo, icon: Optional[Sequence[IconImage]] = None
) -> bytes:
    """A copy of a PE32+ program with its version resource set (replacing any) and, when
    `icon` (its images) is given, its icon group IDI_ICON1 and that group's images replaced.
    Every other resource stays. The resource section takes the size it needs and the base
    relocations after it move along; headers, section table, sizes and checksum are made
    consistent. The same inputs give the same bytes."""
    try:
        parsed = Program(program)
        tree = read_resources(parsed)
        if icon is not None:
            replace_icon(tree, icon)
    except (struct.error, IndexError, UnicodeDecodeError):
        raise PackError("damaged program: its headers or resources run past their bounds") from None
    set_version(tree, version)
    return with_resources(parsed, tree)


def with_resources(program: Program, tree: Tree) -> bytes:
    """The program with its resource section rebuilt from `tree`."""
    return with_resource_section(program, lambda rva: resource_section(tree, rva))
