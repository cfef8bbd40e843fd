"""The version resource (VS_VERSIONINFO): the version numbers and strings Windows shows in a
program's properties."""
from dataclasses import dataclass
from typing import Union

from ..errors import PackError
from ..version import Version
from .layout import Structure
from .resources import LANGUAGE, Tree

RT_VERSION = 16
CODE_PAGE = 0x04B0  # Unicode: the code page of the version strings

# Every node starts with this header, then its key (UTF-16, terminated), then its value and
# its children, each on a 32-bit boundary.
NODE_HEADER = Structure("VersionNode", [("H", "wLength"), ("H", "wValueLength"), ("H", "wType")])
NODE_ALIGNMENT = 4
BINARY, TEXT = 0, 1  # wType
FIXED_FILE_INFO = Structure(
    "VsFixedFileInfo",
    [
        ("I", "dwSignature"),
        ("I", "dwStrucVersion"),
        ("I", "dwFileVersionMS"),
        ("I", "dwFileVersionLS"),
        ("I", "dwProductVersionMS"),
        ("I", "dwProductVersionLS"),
        ("I", "dwFileFlagsMask"),
        ("I", "dwFileFlags"),
        ("I", "dwFileOS"),
        ("I", "dwFileType"),
        ("I", "dwFileSubtype"),
        ("I", "dwFileDateMS"),
        ("I", "dwFileDateLS"),
    ],
)
TRANSLATION = Structure("Translation", [("H", "wLanguage"), ("H", "wCodePage")])


def parse_version(text: str) -> tuple:
    """'1.2' -> (1, 2, 0, 0); see Version.parse."""
    return Version.parse(text).numbers


@dataclass(frozen=True)
class VersionInfo:
    """What the version resource tells: `version` as given goes into the FileVersion and
    ProductVersion strings, and as four numbers into the fixed part."""

    version: Union[Version, str]
    company: str = ""
    description: str = ""
    product: str = ""
    original_filename: str = ""
    internal_name: str = ""


def set_version(tree: Tree, version: VersionInfo) -> None:
    """The tree's version resource replaced by one of `version`, in the language of the one
    it replaces, if any."""
    old = tree.pop(RT_VERSION, {})
    languages = sorted(language for languages_of in old.values() for language in languages_of)
    tree[RT_VERSION] = {
        1: {languages[0] if languages else LANGUAGE: (version_resource(version), 0)}
    }


def version_resource(version: VersionInfo) -> bytes:
    """VS_VERSIONINFO: the fixed part, one string table in US English / Unicode, and the
    translation that names that table."""
    parsed = Version.of(version.version)
    major, minor, build, revision = parsed.numbers
    most, least = (major << 16) | minor, (build << 16) | revision
    fixed = FIXED_FILE_INFO.pack(
        dwSignature=0xFEEF04BD,
        dwStrucVersion=0x10000,  # structure version 1.0
        dwFileVersionMS=most,
        dwFileVersionLS=least,
        dwProductVersionMS=most,
        dwProductVersionLS=least,
        dwFileFlagsMask=0x3F,
        dwFileFlags=0,  # every defined flag is told, and none is set
        dwFileOS=0x40004,
        dwFileType=1,
        dwFileSubtype=0,  # VOS_NT_WINDOWS32, VFT_APP
        dwFileDateMS=0,
        dwFileDateLS=0,
    )
    strings = [
        ("CompanyName", version.company),
        ("FileDescription", version.description),
        ("FileVersion", parsed.text),
        ("InternalName", version.internal_name),
        ("OriginalFilename", version.original_filename),
        ("ProductName", version.product),
        ("ProductVersion", parsed.text),
    ]
    table = version_node(
        "%04X%04X" % (LANGUAGE, CODE_PAGE),
        b"",
        0,
        TEXT,
        [
            version_node(key, text_value(value), len(text_value(value)) // 2, TEXT)
            for key, value in strings
        ],
    )
    translation = version_node(
        "Translation",
        TRANSLATION.pack(wLanguage=LANGUAGE, wCodePage=CODE_PAGE),
        TRANSLATION.size,
        BINARY,
    )
    return version_node(
        "VS_VERSION_INFO",
        fixed,
        FIXED_FILE_INFO.size,
        BINARY,
        [
            version_node("StringFileInfo", b"", 0, TEXT, [table]),
            version_node("VarFileInfo", b"", 0, TEXT, [translation]),
        ],
    )


def text_value(text: str) -> bytes:
    return (text + "\0").encode("utf-16-le", "surrogatepass")


def version_node(key: str, value: bytes, value_length: int, kind: int, children=()) -> bytes:
    """One node: wLength counts the node with its children, without the padding after it;
    wValueLength counts characters for text, else bytes."""
    node = bytearray(NODE_HEADER.size) + text_value(key)
    for part in [value, *children]:
        if part:
            node += bytes(-len(node) % NODE_ALIGNMENT) + part
    if len(node) > 0xFFFF:
        raise PackError("the version resource's %s is too long" % key)
    NODE_HEADER.write(
        node, 0, NODE_HEADER.tuple(wLength=len(node), wValueLength=value_length, wType=kind)
    )
    return bytes(node)
