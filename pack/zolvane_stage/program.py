"""The launcher's code fingerprint: what a program file does, which an update must not
change. The few PE fields it needs are named in one small table, since this package ships
alone and cannot use the tool's PE structures."""
import struct

# (format, offset) of each field: e_lfanew in the DOS header; NumberOfSections and
# SizeOfOptionalHeader after the PE signature; a section header's name, sizes and place.
DOS_PE_OFFSET = ("<I", 0x3C)
FILE_HEADER = ("<H12xH", 6)  # NumberOfSections, SizeOfOptionalHeader
OPTIONAL_HEADER_AT = 24  # after the signature and the file header
SECTION = struct.Struct(
    "<8sIIII"
)  # Name, VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData
SECTION_SIZE = 40
REWRITTEN = (b".rsrc", b".reloc")  # a build rewrites these with each version


def program_code(path: str) -> list:
    """A program file's sections but its resources and their relocations, which a build
    rewrites with each version: what the program does."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        (pe,) = struct.unpack_from(DOS_PE_OFFSET[0], data, DOS_PE_OFFSET[1])
        count, optional_size = struct.unpack_from(FILE_HEADER[0], data, pe + FILE_HEADER[1])
        table = pe + OPTIONAL_HEADER_AT + optional_size
        sections = []
        for i in range(count):
            name, virtual_size, _, raw_size, raw_at = SECTION.unpack_from(
                data, table + SECTION_SIZE * i
            )
            if name.rstrip(b"\0") not in REWRITTEN:
                sections.append(
                    (name, data[raw_at : raw_at + min(virtual_size or raw_size, raw_size)])
                )
        return sections
    except struct.error:
        return [data]  # not a program file this reads: compared whole
