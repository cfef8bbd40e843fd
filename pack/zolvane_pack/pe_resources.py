"""The resources of a Windows program file (PE32+), rewritten without Windows tools: the
version resource set, the icon group IDI_ICON1 replaced, everything else kept."""
import re
import struct
import sys
from array import array
from dataclasses import dataclass
from typing import Optional

from .errors import PackError
from .icons import icon_images

VERSION_PATTERN = re.compile(r"[0-9]+(\.[0-9]+){0,3}\Z")
RT_ICON, RT_GROUP_ICON, RT_VERSION = 3, 14, 16
ICON_GROUP = "IDI_ICON1"
# US English, Unicode: the language of the version strings and of new resources.
LANGUAGE, CODE_PAGE = 0x0409, 0x04B0
RESOURCE_DIRECTORY, SECURITY_DIRECTORY, RELOCATION_DIRECTORY = 2, 4, 5
SUBDIRECTORY = 0x80000000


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


@dataclass(eq=False)
class Section:
    """A section header's fields; compared by identity."""
    header_at: int
    name: str
    virtual_size: int
    rva: int
    raw_size: int
    raw_at: int

    @property
    def end(self) -> int:
        return self.rva + (self.virtual_size or self.raw_size)


class Program:
    """The headers of a PE32+ program file, and its bytes by relative virtual address."""

    def __init__(self, data: bytes):
        self.data = data
        if data[:2] != b"MZ":
            raise PackError("not a Windows program: it does not start with an MZ header")
        pe, = struct.unpack_from("<I", data, 0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            raise PackError("not a Windows program: no PE signature where its MZ header points")
        self.coff = pe + 4
        count, optional_size = struct.unpack_from("<H12xH", data, self.coff + 2)
        self.optional = self.coff + 20
        magic, = struct.unpack_from("<H", data, self.optional)
        if magic != 0x20B:
            raise PackError("not a 64-bit (PE32+) Windows program: optional header magic %#x" % magic)
        self.section_alignment, self.file_alignment = struct.unpack_from("<II", data, self.optional + 32)
        if self.section_alignment < 0x1000 or self.file_alignment == 0:
            raise PackError("a program laid out with section alignment %#x and file alignment %#x cannot be rewritten"
                            % (self.section_alignment, self.file_alignment))
        self.checksum_at = self.optional + 64
        directories_count, = struct.unpack_from("<I", data, self.optional + 108)
        self.directories_at = self.optional + 112
        if directories_count <= RELOCATION_DIRECTORY or 112 + 8 * directories_count > optional_size:
            raise PackError("damaged program: its optional header holds %d data directories" % directories_count)
        self.directories = [list(struct.unpack_from("<II", data, self.directories_at + 8 * i))
                            for i in range(directories_count)]
        table = self.optional + optional_size
        self.sections = []
        for i in range(count):
            name, *fields = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append(Section(table + 40 * i, name.rstrip(b"\0").decode("latin-1"), *fields))
        self.sections.sort(key=lambda section: section.rva)
        if any(s.raw_at + s.raw_size > len(data) for s in self.sections if s.raw_size):
            raise PackError("damaged program: its sections run past the end of the file")

    def read(self, rva: int, size: int) -> bytes:
        for section in self.sections:
            if section.rva <= rva and rva + size <= section.rva + section.raw_size:
                return self.data[section.raw_at + rva - section.rva:][:size]
        raise PackError("damaged program: %d bytes at address %#x lie in no section's file data" % (size, rva))


def rewrite(program: bytes, version: VersionInfo, icon: Optional[bytes] = None) -> bytes:
    """A copy of a PE32+ program with its version resource set (replacing any) and, when
    `icon` (.ico file bytes) is given, its icon group IDI_ICON1 and that group's images
    replaced. Every other resource stays. The resource section takes the size it needs and
    the base relocations after it move along; headers, section table, sizes and checksum are
    made consistent. The same inputs give the same bytes."""
    try:
        parsed = Program(program)
        tree = read_resources(parsed)
        if icon is not None:
            replace_icon(tree, icon_images(icon))
    except (struct.error, IndexError, UnicodeDecodeError):
        raise PackError("damaged program: its headers or resources run past their bounds") from None
    set_version(tree, version)
    return with_resources(parsed, tree)


# A resource tree: {type: {name: {language: (data, code page)}}}, types and names being
# numbers or strings.
def read_resources(program: Program) -> dict:
    rva, _ = program.directories[RESOURCE_DIRECTORY]
    if rva == 0:
        raise PackError("a program without a resource section cannot be rewritten")
    base = next((s for s in program.sections if s.rva == rva), None)
    if base is None:
        raise PackError("a program whose resources do not start a section cannot be rewritten")
    data, start = program.data, base.raw_at

    def directory(offset: int, depth: int) -> dict:
        if offset + 16 > base.raw_size:
            raise PackError("damaged program: a resource directory out of place")
        named, ids = struct.unpack_from("<12xHH", data, start + offset)
        found = {}
        for i in range(named + ids):
            key, target = struct.unpack_from("<II", data, start + offset + 16 + 8 * i)
            if key & SUBDIRECTORY:
                length, = struct.unpack_from("<H", data, start + (key ^ SUBDIRECTORY))
                at = start + (key ^ SUBDIRECTORY) + 2
                key = data[at:at + 2 * length].decode("utf-16-le", "surrogatepass")
            if bool(target & SUBDIRECTORY) != (depth < 2):
                raise PackError("damaged program: a resource tree that is not three levels deep")
            if depth < 2:
                found[key] = directory(target ^ SUBDIRECTORY, depth + 1)
            else:
                data_rva, size, code_page = struct.unpack_from("<III", data, start + target)
                found[key] = (program.read(data_rva, size), code_page)
        return found

    return directory(0, 0)


def replace_icon(tree: dict, images) -> None:
    """IDI_ICON1 made of `images`; the images only the old group used go, and the new ones
    take the lowest free icon numbers, so that rewriting again gives the same tree."""
    groups, icons = tree.setdefault(RT_GROUP_ICON, {}), tree.setdefault(RT_ICON, {})
    old = [name for name in groups if isinstance(name, str) and name.upper() == ICON_GROUP]
    languages = sorted(language for name in old for language in groups[name])
    for name in old:
        del groups[name]
    used = {icon_id for languages_of in groups.values() for data, _ in languages_of.values()
            for icon_id in group_members(data)}
    for icon_id in [icon_id for icon_id in icons if icon_id not in used]:
        del icons[icon_id]
    language = languages[0] if languages else LANGUAGE
    entries = []
    for image in images:
        icon_id = next(i for i in range(1, 0x10000) if i not in icons)
        icons[icon_id] = {language: (image.data, 0)}
        entries.append(struct.pack("<BBBBHHIH", image.width % 256, image.height % 256, image.colours, 0,
                                   image.planes, image.bits, len(image.data), icon_id))
    groups[ICON_GROUP] = {language: (struct.pack("<HHH", 0, 1, len(images)) + b"".join(entries), 0)}


def group_members(group: bytes) -> list:
    """The icon numbers an icon group resource refers to."""
    count, = struct.unpack_from("<4xH", group)
    return [struct.unpack_from("<H", group, 6 + 14 * i + 12)[0] for i in range(count)]


def set_version(tree: dict, version: VersionInfo) -> None:
    old = tree.pop(RT_VERSION, {})
    languages = sorted(language for languages_of in old.values() for language in languages_of)
    tree[RT_VERSION] = {1: {languages[0] if languages else LANGUAGE: (version_resource(version), 0)}}


def version_resource(version: VersionInfo) -> bytes:
    """VS_VERSIONINFO: the fixed part, one string table in US English / Unicode, and the
    translation that names that table."""
    major, minor, build, revision = parse_version(version.version)
    packed = ((major << 16) | minor, (build << 16) | revision)
    # Signature, structure version 1.0, file and product version, flags mask (all the
    # defined flags), no flags, VOS_NT_WINDOWS32, VFT_APP, no subtype, no date.
    fixed = struct.pack("<13I", 0xFEEF04BD, 0x10000, *packed, *packed, 0x3F, 0, 0x40004, 1, 0, 0, 0)
    strings = [("CompanyName", version.company), ("FileDescription", version.description),
               ("FileVersion", version.version), ("InternalName", version.internal_name),
               ("OriginalFilename", version.original_filename), ("ProductName", version.product),
               ("ProductVersion", version.version)]
    table = version_node("%04X%04X" % (LANGUAGE, CODE_PAGE), b"", 0, True,
                         [version_node(key, text_value(value), len(text_value(value)) // 2, True)
                          for key, value in strings])
    translation = version_node("Translation", struct.pack("<HH", LANGUAGE, CODE_PAGE), 4, False)
    return version_node("VS_VERSION_INFO", fixed, len(fixed), False,
                        [version_node("StringFileInfo", b"", 0, True, [table]),
                         version_node("VarFileInfo", b"", 0, True, [translation])])


def text_value(text: str) -> bytes:
    return (text + "\0").encode("utf-16-le", "surrogatepass")


def version_node(key: str, value: bytes, value_length: int, text: bool, children=()) -> bytes:
    """One node of a version resource: wLength (the node with its children, without the
    padding after it), wValueLength (characters for text, else bytes), wType, the key, then
    the value and each child, each starting on a 32-bit boundary."""
    node = bytearray(6) + text_value(key)
    for part in [value, *children]:
        if part:
            node += bytes(-len(node) % 4) + part
    if len(node) > 0xFFFF:
        raise PackError("the version resource's %s is too long" % key)
    struct.pack_into("<HHH", node, 0, len(node), value_length, 1 if text else 0)
    return bytes(node)


def ordered(keys) -> list:
    """Named entries first, case-insensitively by UTF-16 code units, then numbers ascending:
    the order in which Windows searches a resource directory."""
    names = [key for key in keys if isinstance(key, str)]
    return (sorted(names, key=lambda name: (utf16(name.upper()), utf16(name)))
            + sorted(key for key in keys if not isinstance(key, str)))


def utf16(text: str) -> bytes:
    return text.encode("utf-16-be", "surrogatepass")


def resource_section(tree: dict, rva: int) -> bytes:
    """The resource section for `tree`, to be loaded at `rva`: every directory table
    (breadth first), then the data entries, the names, and the data, each 8-byte aligned."""
    tables = [(tree, 0, [])]  # (mapping, depth, the index of each entry's table or datum)
    leaves = []
    index = 0
    while index < len(tables):
        mapping, depth, targets = tables[index]
        for key in ordered(mapping):
            if depth < 2:
                targets.append(len(tables))
                tables.append((mapping[key], depth + 1, []))
            else:
                targets.append(len(leaves))
                leaves.append(mapping[key])
        index += 1
    table_at, at = [], 0
    for mapping, _, _ in tables:
        table_at.append(at)
        at += 16 + 8 * len(mapping)
    leaves_at = at
    at += 16 * len(leaves)
    name_at = {}
    for mapping, _, _ in tables:
        for key in ordered(mapping):
            if isinstance(key, str) and key not in name_at:
                name_at[key] = at
                at += 2 + len(utf16(key))
    data_at = []
    for data, _ in leaves:
        at += -at % 8
        data_at.append(at)
        at += len(data)

    section = bytearray(at)
    for (mapping, depth, targets), offset in zip(tables, table_at):
        keys = ordered(mapping)
        named = sum(isinstance(key, str) for key in keys)
        struct.pack_into("<12xHH", section, offset, named, len(keys) - named)
        for i, (key, target) in enumerate(zip(keys, targets)):
            name = SUBDIRECTORY | name_at[key] if isinstance(key, str) else key
            where = SUBDIRECTORY | table_at[target] if depth < 2 else leaves_at + 16 * target
            struct.pack_into("<II", section, offset + 16 + 8 * i, name, where)
    for i, ((data, code_page), offset) in enumerate(zip(leaves, data_at)):
        struct.pack_into("<III", section, leaves_at + 16 * i, rva + offset, len(data), code_page)
        section[offset:offset + len(data)] = data
    for name, offset in name_at.items():
        encoded = name.encode("utf-16-le", "surrogatepass")
        section[offset:offset + 2 + len(encoded)] = struct.pack("<H", len(encoded) // 2) + encoded
    return bytes(section)


def align(value: int, alignment: int) -> int:
    return -(-value // alignment) * alignment


def with_resources(program: Program, tree: dict) -> bytes:
    """The program with its resource section rebuilt from `tree`. Only base relocations may
    follow the resources: nothing refers to them by address but their data directory."""
    if program.directories[SECURITY_DIRECTORY][1]:
        raise PackError("a signed program cannot be rewritten: its signature would no longer match")
    rva = program.directories[RESOURCE_DIRECTORY][0]
    resources = next(s for s in program.sections if s.rva == rva)
    relocations_rva, relocations_size = program.directories[RELOCATION_DIRECTORY]
    following = [s for s in program.sections if s.rva > rva]
    for section in following:
        if section.rva != relocations_rva or relocations_size > (section.virtual_size or section.raw_size):
            raise PackError("the section %s follows the resources and cannot be moved" % section.name)
    for section in program.sections:
        after = section.raw_at >= resources.raw_at + resources.raw_size
        if section.raw_size and section is not resources and after != (section in following):
            raise PackError("the section %s lies in the file out of the order of its addresses" % section.name)

    content = resource_section(tree, rva)
    raw_size = align(len(content), program.file_alignment)
    moved_raw = raw_size - resources.raw_size
    moved = align(rva + len(content), program.section_alignment) - following[0].rva if following else 0
    end = resources.raw_at + resources.raw_size
    data = bytearray(program.data[:resources.raw_at] + content + bytes(raw_size - len(content))
                     + program.data[end:])

    struct.pack_into("<II", data, resources.header_at + 8, len(content), rva)
    struct.pack_into("<I", data, resources.header_at + 16, raw_size)
    for section in following:
        struct.pack_into("<I", data, section.header_at + 12, section.rva + moved)
        if section.raw_size:
            struct.pack_into("<I", data, section.header_at + 20, section.raw_at + moved_raw)
    for i, (directory_rva, size) in enumerate(program.directories):
        if i == RESOURCE_DIRECTORY:
            directory_rva, size = rva, len(content)
        elif any(s.rva <= directory_rva < s.end for s in following):
            directory_rva += moved
        struct.pack_into("<II", data, program.directories_at + 8 * i, directory_rva, size)
    symbols, = struct.unpack_from("<I", data, program.coff + 8)
    if symbols >= end:
        struct.pack_into("<I", data, program.coff + 8, symbols + moved_raw)
    initialized, = struct.unpack_from("<I", data, program.optional + 8)
    struct.pack_into("<I", data, program.optional + 8, initialized + moved_raw)
    image_end = max([rva + len(content)] + [s.end + moved for s in following]
                    + [s.end for s in program.sections if s.rva < rva])
    struct.pack_into("<I", data, program.optional + 56, align(image_end, program.section_alignment))
    struct.pack_into("<I", data, program.checksum_at, checksum(data, program.checksum_at))
    return bytes(data)


def checksum(data: bytes, checksum_at: int) -> int:
    """The PE checksum: the file's 16-bit little-endian words summed with end-around carry,
    the checksum field counted as zero, plus the file's length."""
    words = array("H", bytes(data[:checksum_at]) + bytes(4) + bytes(data[checksum_at + 4:]) + bytes(len(data) % 2))
    if words.itemsize != 2:
        raise PackError("this Python has no 16-bit array items for the checksum")
    if sys.byteorder == "big":
        words.byteswap()
    total = sum(words)
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF
