"""The headers and sections of a PE32+ program file, and the one change the tool makes to
its layout: the resource section replaced by one of another size, with the base
relocations after it moved along and the headers' sizes and checksum made consistent.

Field names are those of the Windows headers (winnt.h), so that each can be looked up."""
import sys
from array import array
from dataclasses import dataclass
from typing import Any, Callable

from ..errors import PackError
from .layout import Structure

DOS_SIGNATURE, PE_SIGNATURE = b"MZ", b"PE\0\0"
PE32_PLUS = 0x20B  # the optional header's magic number of a 64-bit program
# Indexes of the optional header's data directories.
IMPORTS, RESOURCES, SECURITY, BASE_RELOCATIONS = 1, 2, 4, 5
# What a reader that meets struct.error (a file cut off inside its headers) reports.
TRUNCATED = "damaged program: its headers run past the end of the file"

# Of the MS-DOS header only its signature and where the PE signature lies matter.
DOS_HEADER = Structure("DosHeader", [("2s", "e_magic"), ("58x", None), ("I", "e_lfanew")])
FILE_HEADER = Structure(
    "FileHeader",
    [
        ("H", "Machine"),
        ("H", "NumberOfSections"),
        ("I", "TimeDateStamp"),
        ("I", "PointerToSymbolTable"),
        ("I", "NumberOfSymbols"),
        ("H", "SizeOfOptionalHeader"),
        ("H", "Characteristics"),
    ],
)
# The PE32+ optional header up to its data directories, which follow it.
OPTIONAL_HEADER = Structure(
    "OptionalHeader64",
    [
        ("H", "Magic"),
        ("B", "MajorLinkerVersion"),
        ("B", "MinorLinkerVersion"),
        ("I", "SizeOfCode"),
        ("I", "SizeOfInitializedData"),
        ("I", "SizeOfUninitializedData"),
        ("I", "AddressOfEntryPoint"),
        ("I", "BaseOfCode"),
        ("Q", "ImageBase"),
        ("I", "SectionAlignment"),
        ("I", "FileAlignment"),
        ("H", "MajorOperatingSystemVersion"),
        ("H", "MinorOperatingSystemVersion"),
        ("H", "MajorImageVersion"),
        ("H", "MinorImageVersion"),
        ("H", "MajorSubsystemVersion"),
        ("H", "MinorSubsystemVersion"),
        ("I", "Win32VersionValue"),
        ("I", "SizeOfImage"),
        ("I", "SizeOfHeaders"),
        ("I", "CheckSum"),
        ("H", "Subsystem"),
        ("H", "DllCharacteristics"),
        ("Q", "SizeOfStackReserve"),
        ("Q", "SizeOfStackCommit"),
        ("Q", "SizeOfHeapReserve"),
        ("Q", "SizeOfHeapCommit"),
        ("I", "LoaderFlags"),
        ("I", "NumberOfRvaAndSizes"),
    ],
)
DATA_DIRECTORY = Structure("DataDirectory", [("I", "VirtualAddress"), ("I", "Size")])
SECTION_HEADER = Structure(
    "SectionHeader",
    [
        ("8s", "Name"),
        ("I", "VirtualSize"),
        ("I", "VirtualAddress"),
        ("I", "SizeOfRawData"),
        ("I", "PointerToRawData"),
        ("I", "PointerToRelocations"),
        ("I", "PointerToLinenumbers"),
        ("H", "NumberOfRelocations"),
        ("H", "NumberOfLinenumbers"),
        ("I", "Characteristics"),
    ],
)


@dataclass(eq=False)
class Section:
    """A section header and where it lies in the file; compared by identity."""

    header_at: int
    header: Any  # a SECTION_HEADER record

    @property
    def name(self) -> str:
        return self.header.Name.rstrip(b"\0").decode("latin-1")

    @property
    def rva(self) -> int:
        return self.header.VirtualAddress

    @property
    def virtual_size(self) -> int:
        return self.header.VirtualSize

    @property
    def raw_at(self) -> int:
        return self.header.PointerToRawData

    @property
    def raw_size(self) -> int:
        return self.header.SizeOfRawData

    @property
    def end(self) -> int:
        return self.rva + (self.virtual_size or self.raw_size)


class Program:
    """The headers of a PE32+ program file, and its bytes by relative virtual address.
    Reading past the end of the file raises struct.error."""

    def __init__(self, data: bytes):
        self.data = data
        if data[: len(DOS_SIGNATURE)] != DOS_SIGNATURE:
            raise PackError("not a Windows program: it does not start with an MZ header")
        pe = DOS_HEADER.read(data).e_lfanew
        if data[pe : pe + len(PE_SIGNATURE)] != PE_SIGNATURE:
            raise PackError("not a Windows program: no PE signature where its MZ header points")
        self.file_header_at = pe + len(PE_SIGNATURE)
        self.file_header = FILE_HEADER.read(data, self.file_header_at)
        self.optional_header_at = self.file_header_at + FILE_HEADER.size
        # The magic number first: a 32-bit program's optional header has another layout.
        magic = OPTIONAL_HEADER.read_field(data, "Magic", self.optional_header_at)
        if magic != PE32_PLUS:
            raise PackError(
                "not a 64-bit (PE32+) Windows program: optional header magic %#x" % magic
            )
        self.optional_header = header = OPTIONAL_HEADER.read(data, self.optional_header_at)
        if header.SectionAlignment < 0x1000 or header.FileAlignment == 0:
            raise PackError(
                "a program laid out with section alignment %#x and file alignment %#x cannot be rewritten"
                % (header.SectionAlignment, header.FileAlignment)
            )
        count, optional_size = header.NumberOfRvaAndSizes, self.file_header.SizeOfOptionalHeader
        if (
            count <= BASE_RELOCATIONS
            or OPTIONAL_HEADER.size + DATA_DIRECTORY.size * count > optional_size
        ):
            raise PackError(
                "damaged program: its optional header holds %d data directories" % count
            )
        self.directories_at = self.optional_header_at + OPTIONAL_HEADER.size
        self.directories = [DATA_DIRECTORY.read(data, self.directory_at(i)) for i in range(count)]
        table = self.optional_header_at + optional_size
        headers = [
            table + SECTION_HEADER.size * i for i in range(self.file_header.NumberOfSections)
        ]
        self.sections = sorted(
            (Section(at, SECTION_HEADER.read(data, at)) for at in headers),
            key=lambda section: section.rva,
        )
        if any(s.raw_at + s.raw_size > len(data) for s in self.sections if s.raw_size):
            raise PackError("damaged program: its sections run past the end of the file")

    def directory_at(self, index: int) -> int:
        """Where the data directory `index` lies in the file."""
        return self.directories_at + DATA_DIRECTORY.size * index

    @property
    def checksum_at(self) -> int:
        return self.optional_header_at + OPTIONAL_HEADER.offset("CheckSum")

    def read(self, rva: int, size: int) -> bytes:
        for section in self.sections:
            if section.rva <= rva and rva + size <= section.rva + section.raw_size:
                return self.data[section.raw_at + rva - section.rva :][:size]
        raise PackError(
            "damaged program: %d bytes at address %#x lie in no section's file data" % (size, rva)
        )


def align(value: int, alignment: int) -> int:
    return -(-value // alignment) * alignment


def with_resource_section(program: Program, make: Callable[[int], bytes]) -> bytes:
    """The program with its resource section replaced by `make(rva)`: the new section's
    bytes, for the address it keeps. Only base relocations may follow the resources, since
    nothing refers to them by address but their data directory; they move to the next page
    after the new section, and everything else stays where it was."""
    if program.directories[SECURITY].Size:
        raise PackError("a signed program cannot be rewritten: its signature would no longer match")
    rva = program.directories[RESOURCES].VirtualAddress
    resources = next(s for s in program.sections if s.rva == rva)
    relocations = program.directories[BASE_RELOCATIONS]
    following = [s for s in program.sections if s.rva > rva]
    for section in following:
        if section.rva != relocations.VirtualAddress or relocations.Size > (
            section.virtual_size or section.raw_size
        ):
            raise PackError(
                "the section %s follows the resources and cannot be moved" % section.name
            )
    for section in program.sections:
        after = section.raw_at >= resources.raw_at + resources.raw_size
        if section.raw_size and section is not resources and after != (section in following):
            raise PackError(
                "the section %s lies in the file out of the order of its addresses" % section.name
            )

    content = make(rva)
    optional = program.optional_header
    raw_size = align(len(content), optional.FileAlignment)
    moved_raw = raw_size - resources.raw_size
    moved = (
        align(rva + len(content), optional.SectionAlignment) - following[0].rva if following else 0
    )
    end = resources.raw_at + resources.raw_size
    data = bytearray(
        program.data[: resources.raw_at]
        + content
        + bytes(raw_size - len(content))
        + program.data[end:]
    )

    SECTION_HEADER.write(
        data,
        resources.header_at,
        resources.header._replace(VirtualSize=len(content), SizeOfRawData=raw_size),
    )
    for section in following:
        header = section.header._replace(VirtualAddress=section.rva + moved)
        if section.raw_size:
            header = header._replace(PointerToRawData=section.raw_at + moved_raw)
        SECTION_HEADER.write(data, section.header_at, header)
    for i, directory in enumerate(program.directories):
        if i == RESOURCES:
            directory = DATA_DIRECTORY.tuple(VirtualAddress=rva, Size=len(content))
        elif any(s.rva <= directory.VirtualAddress < s.end for s in following):
            directory = directory._replace(VirtualAddress=directory.VirtualAddress + moved)
        DATA_DIRECTORY.write(data, program.directory_at(i), directory)
    symbols = program.file_header.PointerToSymbolTable
    if symbols >= end:
        FILE_HEADER.write(
            data,
            program.file_header_at,
            program.file_header._replace(PointerToSymbolTable=symbols + moved_raw),
        )
    image_end = max(
        [rva + len(content)]
        + [s.end + moved for s in following]
        + [s.end for s in program.sections if s.rva < rva]
    )
    optional = optional._replace(
        SizeOfInitializedData=optional.SizeOfInitializedData + moved_raw,
        SizeOfImage=align(image_end, optional.SectionAlignment),
    )
    OPTIONAL_HEADER.write(data, program.optional_header_at, optional)
    # Last: the checksum covers every other byte.
    OPTIONAL_HEADER.write(
        data,
        program.optional_header_at,
        optional._replace(CheckSum=checksum(data, program.checksum_at)),
    )
    return bytes(data)


def checksum(data: bytes, checksum_at: int) -> int:
    """The PE checksum: the file's 16-bit little-endian words summed with end-around carry,
    the checksum field counted as zero, plus the file's length."""
    words = array(
        "H",
        bytes(data[:checksum_at])
        + bytes(4)
        + bytes(data[checksum_at + 4 :])
        + bytes(len(data) % 2),
    )
    if words.itemsize != 2:
        raise PackError("this Python has no 16-bit array items for the checksum")
    if sys.byteorder == "big":
        words.byteswap()
    total = sum(words)
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF
