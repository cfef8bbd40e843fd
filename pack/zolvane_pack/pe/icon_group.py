"""A program's icon: the icon group resource IDI_ICON1, which lists its images, each of them
a resource of its own."""
from dataclasses import dataclass
from typing import Sequence

from .layout import Structure
from .resources import LANGUAGE, Tree

RT_ICON, RT_GROUP_ICON = 3, 14
ICON_GROUP = "IDI_ICON1"
ICON_SIZE = 256  # a directory entry tells this size as 0

# The header of an icon group resource, and of an .ico file alike.
ICON_DIRECTORY = Structure(
    "IconDirectory", [("H", "idReserved"), ("H", "idType"), ("H", "idCount")]
)
ICON_TYPE = 1  # idType: 2 is a cursor
# An .ico file's entry ends with where the image lies in the file; a group's, with the
# number of the image's RT_ICON resource.
IMAGE_FIELDS = [
    ("B", "bWidth"),
    ("B", "bHeight"),
    ("B", "bColorCount"),
    ("B", "bReserved"),
    ("H", "wPlanes"),
    ("H", "wBitCount"),
    ("I", "dwBytesInRes"),
]
GROUP_ENTRY = Structure("GroupIconDirectoryEntry", IMAGE_FIELDS + [("H", "nId")])


@dataclass(frozen=True)
class IconImage:
    """One image of an icon: its size in pixels, its bits per pixel and its bytes (a PNG or
    an icon bitmap). `colours` and `planes` are what an .ico file's entry said, kept as they
    were given."""

    width: int
    height: int
    bits: int
    data: bytes
    colours: int = 0
    planes: int = 1


def replace_icon(tree: Tree, images: Sequence[IconImage]) -> None:
    """IDI_ICON1 made of `images`; the images only the old group used go, and the new ones
    take the lowest free icon numbers, so that rewriting again gives the same tree."""
    groups, icons = tree.setdefault(RT_GROUP_ICON, {}), tree.setdefault(RT_ICON, {})
    old = [name for name in groups if isinstance(name, str) and name.upper() == ICON_GROUP]
    languages = sorted(language for name in old for language in groups[name])
    for name in old:
        del groups[name]
    used = {
        icon_id
        for languages_of in groups.values()
        for data, _ in languages_of.values()
        for icon_id in group_members(data)
    }
    for icon_id in [icon_id for icon_id in icons if icon_id not in used]:
        del icons[icon_id]
    language = languages[0] if languages else LANGUAGE
    entries = []
    for image in images:
        icon_id = next(i for i in range(1, 0x10000) if i not in icons)
        icons[icon_id] = {language: (image.data, 0)}
        entries.append(
            GROUP_ENTRY.pack(
                bWidth=image.width % ICON_SIZE,
                bHeight=image.height % ICON_SIZE,
                bColorCount=image.colours,
                bReserved=0,
                wPlanes=image.planes,
                wBitCount=image.bits,
                dwBytesInRes=len(image.data),
                nId=icon_id,
            )
        )
    header = ICON_DIRECTORY.pack(idReserved=0, idType=ICON_TYPE, idCount=len(images))
    groups[ICON_GROUP] = {language: (header + b"".join(entries), 0)}


def group_members(group: bytes) -> list:
    """The icon numbers an icon group resource refers to."""
    count = ICON_DIRECTORY.read(group).idCount
    return [
        GROUP_ENTRY.read(group, ICON_DIRECTORY.size + GROUP_ENTRY.size * i).nId
        for i in range(count)
    ]
