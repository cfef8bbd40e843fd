"""Fixed-size binary records described as tables: each field a struct format code and a
name, read into a named tuple and written back from one. Offsets come from the table, so
code names a field (`SizeOfImage`) rather than counting bytes into a header."""
import struct
from collections import namedtuple
from typing import Any, Dict, Optional, Sequence, Tuple


class Structure:
    """One record layout. `fields` are (format code, name) pairs in file order; a name of
    None marks bytes the program neither reads nor writes (a pad code such as "58x")."""

    def __init__(
        self, name: str, fields: Sequence[Tuple[str, Optional[str]]], byte_order: str = "<"
    ):
        self.name = name
        self.struct = struct.Struct(byte_order + "".join(code for code, _ in fields))
        self.size = self.struct.size
        self.tuple = namedtuple(name, [field for _, field in fields if field is not None])
        self._fields: Dict[str, Tuple[struct.Struct, int]] = {}
        at = 0
        for code, field in fields:
            if field is not None:
                self._fields[field] = (struct.Struct(byte_order + code), at)
            at += struct.calcsize(byte_order + code)

    def offset(self, field: str) -> int:
        """Where `field` starts, counted from the start of the record."""
        return self._fields[field][1]

    def read(self, data, at: int = 0):
        """The record at `at` as a named tuple; struct.error when it runs past the data."""
        return self.tuple._make(self.struct.unpack_from(data, at))

    def read_field(self, data, field: str, at: int = 0) -> Any:
        """One field of the record at `at`, for a check that must come before the record is
        known to be whole (a signature or a magic number)."""
        layout, offset = self._fields[field]
        return layout.unpack_from(data, at + offset)[0]

    def pack(self, **fields) -> bytes:
        """The bytes of a record given every field by name."""
        return self.struct.pack(*self.tuple(**fields))

    def write(self, buffer: bytearray, at: int, record) -> None:
        """Writes `record` (a named tuple of this layout) at `at`."""
        self.struct.pack_into(buffer, at, *record)
