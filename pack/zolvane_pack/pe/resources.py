"""A program's resources as a tree, read from its resource section and written back as one.

The tree is {type: {name: {language: (data, code page)}}}, types and names being numbers
or strings: the three levels of directories Windows looks resources up by."""
from typing import Dict, Tuple, Union

from ..errors import PackError
from .image import RESOURCES, Program
from .layout import Structure

Key = Union[int, str]
Tree = Dict[Key, Dict[Key, Dict[int, Tuple[bytes, int]]]]

LANGUAGE = 0x0409  # US English: the language of resources the tool adds
DEPTH = 3  # type, name, language
# In a directory entry: the high bit of Name marks a string, of OffsetToData a subdirectory;
# the other bits are an offset into the resource section.
SUBDIRECTORY = 0x80000000

DIRECTORY = Structure(
    "ResourceDirectory",
    [
        ("I", "Characteristics"),
        ("I", "TimeDateStamp"),
        ("H", "MajorVersion"),
        ("H", "MinorVersion"),
        ("H", "NumberOfNamedEntries"),
        ("H", "NumberOfIdEntries"),
    ],
)
DIRECTORY_ENTRY = Structure("ResourceDirectoryEntry", [("I", "Name"), ("I", "OffsetToData")])
DATA_ENTRY = Structure(
    "ResourceDataEntry",
    [("I", "OffsetToData"), ("I", "Size"), ("I", "CodePage"), ("I", "Reserved")],
)
# A name: its length in UTF-16 code units, then those, unterminated.
NAME = Structure("ResourceDirectoryString", [("H", "Length")])
DATA_ALIGNMENT = 8


def read_resources(program: Program) -> Tree:
    rva = program.directories[RESOURCES].VirtualAddress
    if rva == 0:
        raise PackError("a program without a resource section cannot be rewritten")
    base = next((s for s in program.sections if s.rva == rva), None)
    if base is None:
        raise PackError("a program whose resources do not start a section cannot be rewritten")
    data, start = program.data, base.raw_at

    def directory(offset: int, depth: int) -> dict:
        if offset + DIRECTORY.size > base.raw_size:
            raise PackError("damaged program: a resource directory out of place")
        table = DIRECTORY.read(data, start + offset)
        found = {}
        for i in range(table.NumberOfNamedEntries + table.NumberOfIdEntries):
            entry = DIRECTORY_ENTRY.read(
                data, start + offset + DIRECTORY.size + DIRECTORY_ENTRY.size * i
            )
            key, target = entry.Name, entry.OffsetToData
            if key & SUBDIRECTORY:
                key = read_name(data, start + (key ^ SUBDIRECTORY))
            last = depth == DEPTH - 1
            if bool(target & SUBDIRECTORY) == last:
                raise PackError("damaged program: a resource tree that is not three levels deep")
            if not last:
                found[key] = directory(target ^ SUBDIRECTORY, depth + 1)
            else:
                leaf = DATA_ENTRY.read(data, start + target)
                found[key] = (program.read(leaf.OffsetToData, leaf.Size), leaf.CodePage)
        return found

    return directory(0, 0)


def read_name(data: bytes, at: int) -> str:
    length = NAME.read(data, at).Length
    return data[at + NAME.size : at + NAME.size + 2 * length].decode("utf-16-le", "surrogatepass")


def ordered(keys) -> list:
    """Named entries first, case-insensitively by UTF-16 code units, then numbers ascending:
    the order in which Windows searches a resource directory."""
    names = [key for key in keys if isinstance(key, str)]
    return sorted(names, key=lambda name: (utf16(name.upper()), utf16(name))) + sorted(
        key for key in keys if not isinstance(key, str)
    )


def utf16(text: str) -> bytes:
    return text.encode("utf-16-be", "surrogatepass")


def resource_section(tree: Tree, rva: int) -> bytes:
    """The resource section for `tree`, to be loaded at `rva`: every directory table
    (breadth first), then the data entries, the names, and the data, each 8-byte aligned."""
    tables = [(tree, 0, [])]  # (mapping, depth, the index of each entry's table or datum)
    leaves = []
    index = 0
    while index < len(tables):
        mapping, depth, targets = tables[index]
        for key in ordered(mapping):
            if depth < DEPTH - 1:
                targets.append(len(tables))
                tables.append((mapping[key], depth + 1, []))
            else:
                targets.append(len(leaves))
                leaves.append(mapping[key])
        index += 1
    table_at, at = [], 0
    for mapping, _, _ in tables:
        table_at.append(at)
        at += DIRECTORY.size + DIRECTORY_ENTRY.size * len(mapping)
    leaves_at = at
    at += DATA_ENTRY.size * len(leaves)
    name_at = {}
    for mapping, _, _ in tables:
        for key in ordered(mapping):
            if isinstance(key, str) and key not in name_at:
                name_at[key] = at
                at += NAME.size + len(utf16(key))
    data_at = []
    for data, _ in leaves:
        at += -at % DATA_ALIGNMENT
        data_at.append(at)
        at += len(data)

    section = bytearray(at)
    for (mapping, depth, targets), offset in zip(tables, table_at):
        keys = ordered(mapping)
        named = sum(isinstance(key, str) for key in keys)
        DIRECTORY.write(
            section,
            offset,
            DIRECTORY.tuple(
                Characteristics=0,
                TimeDateStamp=0,
                MajorVersion=0,
                MinorVersion=0,
                NumberOfNamedEntries=named,
                NumberOfIdEntries=len(keys) - named,
            ),
        )
        for i, (key, target) in enumerate(zip(keys, targets)):
            name = SUBDIRECTORY | name_at[key] if isinstance(key, str) else key
            where = (
                SUBDIRECTORY | table_at[target]
                if depth < DEPTH - 1
                else leaves_at + DATA_ENTRY.size * target
            )
            DIRECTORY_ENTRY.write(
                section,
                offset + DIRECTORY.size + DIRECTORY_ENTRY.size * i,
                DIRECTORY_ENTRY.tuple(Name=name, OffsetToData=where),
            )
    for i, ((data, code_page), offset) in enumerate(zip(leaves, data_at)):
        DATA_ENTRY.write(
            section,
            leaves_at + DATA_ENTRY.size * i,
            DATA_ENTRY.tuple(
                OffsetToData=rva + offset, Size=len(data), CodePage=code_page, Reserved=0
            ),
        )
        section[offset : offset + len(data)] = data
    for name, offset in name_at.items():
        encoded = name.encode("utf-16-le", "surrogatepass")
        section[offset : offset + NAME.size + len(encoded)] = (
            NAME.pack(Length=len(encoded) // 2) + encoded
        )
    return bytes(section)
