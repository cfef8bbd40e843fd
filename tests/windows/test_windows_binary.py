"""What the Windows program files themselves must be: release files that load on a clean
Windows. The launcher is a 64-bit GUI program that imports only system libraries and
carries its icon and manifest; the update module imports only python38.dll besides them."""
import os
import struct
import unittest

LAUNCHER = os.environ["ZOLVANE_WINDOWS_LAUNCHER"]
MODULE = os.environ["ZOLVANE_WINDOWS_MODULE"]
SYSTEM_LIBRARIES = {"kernel32.dll", "user32.dll", "shell32.dll", "shlwapi.dll", "msvcrt.dll", "advapi32.dll"}
RT_ICON, RT_GROUP_ICON, RT_MANIFEST = 3, 14, 24


class PeFile:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        pe = struct.unpack_from("<I", self.data, 0x3C)[0]
        assert self.data[pe:pe + 4] == b"PE\0\0"
        self.sections_count, optional_size = struct.unpack_from("<H12xH", self.data, pe + 6)
        self.optional = pe + 24
        self.magic, = struct.unpack_from("<H", self.data, self.optional)
        self.subsystem, = struct.unpack_from("<H", self.data, self.optional + 68)
        directories = self.optional + 112
        self.imports_rva, = struct.unpack_from("<I", self.data, directories + 8)
        self.resources_rva, = struct.unpack_from("<I", self.data, directories + 16)
        self.sections = []
        self.section_names = []
        table = self.optional + optional_size
        for i in range(self.sections_count):
            name, size, rva, raw_size, raw = struct.unpack_from("<8sIIII", self.data, table + 40 * i)
            self.sections.append((rva, max(size, raw_size), raw))
            self.section_names.append(self.long_section_name(name.rstrip(b"\0").decode("ascii")))

    def long_section_name(self, name):
        """Names past 8 characters (.debug_info and the like) live in the COFF string table."""
        if not name.startswith("/"):
            return name
        pe = struct.unpack_from("<I", self.data, 0x3C)[0]
        symbols, count = struct.unpack_from("<II", self.data, pe + 12)
        at = symbols + 18 * count + int(name[1:])
        return self.data[at:self.data.index(b"\0", at)].decode("ascii")

    def offset(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError("rva %#x outside every section" % rva)

    def c_string(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("ascii")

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
                    length, = struct.unpack_from("<H", self.data, base + (key & 0x7FFFFFFF))
                    start = base + (key & 0x7FFFFFFF) + 2
                    key = self.data[start:start + 2 * length].decode("utf-16-le")
                yield key, target

        found = {}
        for kind, names in entries(0):
            for name, languages in entries(names & 0x7FFFFFFF):
                for _, leaf in entries(languages & 0x7FFFFFFF):
                    rva, size = struct.unpack_from("<II", self.data, base + leaf)
                    found[(kind, name)] = self.data[self.offset(rva):self.offset(rva) + size]
        return found


class WindowsBinaryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = PeFile(LAUNCHER)

    def test_64_bit_gui_program(self):
        self.assertEqual(self.pe.magic, 0x20B, "PE32+")
        self.assertEqual(self.pe.subsystem, 2, "Windows GUI")

    def test_release_files_import_only_system_libraries_and_carry_no_debug_sections(self):
        rows = [("launcher", LAUNCHER, SYSTEM_LIBRARIES), ("update module", MODULE, SYSTEM_LIBRARIES | {"python38.dll"})]
        for name, path, allowed in rows:
            with self.subTest(name):
                if name == "update module" and not os.path.exists(path):
                    self.skipTest("no CPython 3.8 for Windows at hand: the update module is not built")
                pe = PeFile(path)
                imported = {library.lower() for library in pe.imported_libraries()}
                self.assertIn("kernel32.dll", imported)
                self.assertLessEqual(imported, allowed)
                self.assertEqual([s for s in pe.section_names if s.startswith(".debug")], [])

    def test_icon_group_holds_one_256_pixel_32_bit_image(self):
        resources = self.pe.resources()
        group = resources[(RT_GROUP_ICON, "IDI_ICON1")]
        reserved, kind, count = struct.unpack_from("<HHH", group)
        self.assertEqual((reserved, kind, count), (0, 1, 1))
        width, height, _, _, planes, bits, size, icon_id = struct.unpack_from("<BBBBHHIH", group, 6)
        self.assertEqual((width, height, bits), (0, 0, 32), "0 stands for 256")
        image = resources[(RT_ICON, icon_id)]
        self.assertEqual(len(image), size)
        # Stored PNG-compressed: 256x256, 8 bits a channel, RGBA, i.e. 32 bits per pixel.
        self.assertEqual(image[:8], b"\x89PNG\r\n\x1a\n")
        kind, png_width, png_height, depth, colour = struct.unpack_from(">4sIIBB", image, 12)
        self.assertEqual((kind, png_width, png_height, depth, colour), (b"IHDR", 256, 256, 8, 6))

    def test_manifest_runs_as_invoker(self):
        manifest = self.pe.resources()[(RT_MANIFEST, 1)].decode("utf-8")
        self.assertIn('<requestedExecutionLevel level="asInvoker" uiAccess="false"/>', manifest)


if __name__ == "__main__":
    unittest.main()
