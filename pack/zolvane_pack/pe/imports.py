"""The import table of a program: the names of the DLLs it imports from."""
import struct
from typing import List

from ..errors import PackError
from .image import IMPORTS, Program
from .layout import Structure

IMPORT_DESCRIPTOR = Structure(
    "ImportDescriptor",
    [
        ("I", "OriginalFirstThunk"),
        ("I", "TimeDateStamp"),
        ("I", "ForwarderChain"),
        ("I", "Name"),
        ("I", "FirstThunk"),
    ],
)
MOST_IMPORTS = 4096  # a bound on a damaged table's length
LONGEST_NAME = 260


def imported_libraries(program: Program) -> List[str]:
    """The lower-cased names of the DLLs a program imports from."""
    rva, size = program.directories[IMPORTS]
    names = []
    try:
        while size and len(names) < MOST_IMPORTS:
            entry = IMPORT_DESCRIPTOR.read(program.read(rva, IMPORT_DESCRIPTOR.size))
            if not (entry.Name or entry.FirstThunk):
                break  # the table ends with an empty descriptor
            name = b""
            while not name.endswith(b"\0") and len(name) < LONGEST_NAME:
                name += program.read(entry.Name + len(name), 1)
            names.append(name.rstrip(b"\0").decode("latin-1").lower())
            rva += IMPORT_DESCRIPTOR.size
    except struct.error:
        raise PackError("damaged program: its import table runs past its bounds") from None
    return names
