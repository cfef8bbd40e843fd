"""A reader of Windows program files (PE32+) for the tests: headers, sections, imported
libraries and resources. It is written apart from zolvane-pack's PE writer and imports
nothing of it, so that what the tool writes is checked by code that did not write it."""
import struct


class PeFile:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        pe = struct.unpack_from("<I", self.data, 0x3C)[0]
        assert self.data[pe : pe + 4] == b"PE\0\0"
        self.sections_count, optional_size = struct.unpack_from("<H12xH", self.data, pe + 6)
        self.optional = pe + 24
        (self.magic,) = struct.unpack_from("<H", self.data, self.optional)
        (self.subsystem,) = struct.unpack_from("<H", self.data, self.optional + 68)
        directories = self.optional + 112
        (self.imports_rva,) = struct.unpack_from("<I", self.data, directories + 8)
        (self.resources_rva,) = struct.unpack_from("<I", self.data, directories + 16)
        self.sections = []
        self.section_names = []
        table = self.optional + optional_size
        for i in range(self.sections_count):
            name, size, rva, raw_size, raw = struct.unpack_from(
                "<8sIIII", self.data, table + 40 * i
            )
            self.sections.append((rva, max(size, raw_size), raw))
            self.section_names.append(self.long_section_name(name.rstrip(b"\0").decode("ascii")))

    def section_file_offset(self, name: str) -> int:
        """Where the first byte of the named section (".text", ...) lies in the file."""
        return self.sections[self.section_names.index(name)][2]

    def long_section_name(self, name):
        """Names past 8 characters (.debug_info and the like) live in the COFF string table."""
        if not name.startswith("/"):
            return name
        pe = struct.unpack_from("<I", self.data, 0x3C)[0]
        symbols, count = struct.unpack_from("<II", self.data, pe + 12)
        at = symbols + 18 * count + int(name[1:])
        return self.data[at : self.data.index(b"\0", at)].decode("ascii")

    def offset(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError("rva %#x outside every section" % rva)

    def c_string(self, rva):
        at = self.offset(rva)
        return self.data[at : self.data.index(b"\0", at)].decode("ascii")

    def imported_libraries(self):
        names, at = [], self.offset(self.imports_rva)
        while True:
            descriptor = struct.unpack_from("<5I", self.data, at)
            if not any(descriptor):
                return names
            names.append(self.c_string(descriptor[3]))
            at += 20

    def resources(self):
        """{(type, name): bytes}, names being ints or strings; languages folded."""
        base = self.offset(self.resources_rva)

        def entries(directory):
            named, ids = struct.unpack_from("<12xHH", self.data, base + directory)
            for i in range(named + ids):
                key, target = struct.unpack_from("<II", self.data, base + directory + 16 + 8 * i)
                if key & 0x80000000:
                    (length,) = struct.unpack_from("<H", self.data, base + (key & 0x7FFFFFFF))
                    start = base + (key & 0x7FFFFFFF) + 2
                    key = self.data[start : start + 2 * length].decode("utf-16-le")
                yield key, target

        found = {}
        for kind, names in entries(0):
            for name, languages in entries(names & 0x7FFFFFFF):
                for _, leaf in entries(languages & 0x7FFFFFFF):
                    rva, size = struct.unpack_from("<II", self.data, base + leaf)
                    found[(kind, name)] = self.data[self.offset(rva) : self.offset(rva) + size]
        return found
