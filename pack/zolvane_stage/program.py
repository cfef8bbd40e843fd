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
CHECKSUM_AT = 64  # CheckSum, in the optional header
# The certificate table's entry (data directory 4: place and size) in the optional header
# of PE32+ and of PE32, by the header's magic number.
CERTIFICATE_ENTRY = {0x20B: 144, 0x10B: 128}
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


def unsigned(path: str) -> bytes:
    """A program file's bytes without its Authenticode signature: a build may sign the update
    module and the one installed may be unsigned, or signed at another time. The signature
    is the certificate table at the end, which the header's table entry and checksum name;
    the signer pads the file to 8 bytes before it."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    try:
        (pe,) = struct.unpack_from(DOS_PE_OFFSET[0], data, DOS_PE_OFFSET[1])
        header = pe + OPTIONAL_HEADER_AT
        (magic,) = struct.unpack_from("<H", data, header)
        entry = header + CERTIFICATE_ENTRY.get(magic, CERTIFICATE_ENTRY[0x20B])
        at, size = struct.unpack_from("<II", data, entry)
        if at and size and at + size == len(data):
            del data[at:]
        struct.pack_into("<II", data, entry, 0, 0)
        struct.pack_into("<I", data, header + CHECKSUM_AT, 0)
    except struct.error:
        return bytes(data)  # not a program file this reads: compared whole
    return bytes(data) + bytes(-len(data) % 8)  # as the signer pads an unsigned file
