"""What the Windows program files themselves must be: release files that load on a clean
Windows. The launchers are 64-bit programs, one for the GUI subsystem and one for the
console, that import only system libraries and carry the icon and manifest; the update
module imports only python38.dll besides them."""
import os
import struct
import unittest

from testing import prerequisites
from testing.pe import PeFile

LAUNCHER = os.environ["ZOLVANE_WINDOWS_LAUNCHER"]
CONSOLE_LAUNCHER = os.environ["ZOLVANE_WINDOWS_CONSOLE_LAUNCHER"]
MODULE = os.environ["ZOLVANE_WINDOWS_MODULE"]
SYSTEM_LIBRARIES = {
    "kernel32.dll",
    "user32.dll",
    "shell32.dll",
    "shlwapi.dll",
    "msvcrt.dll",
    "advapi32.dll",
}
RT_ICON, RT_GROUP_ICON, RT_MANIFEST = 3, 14, 24


class WindowsBinaryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.launchers = [
            ("launcher", PeFile(LAUNCHER)),
            ("console launcher", PeFile(CONSOLE_LAUNCHER)),
        ]

    def test_64_bit_programs_of_their_subsystem(self):
        for (name, pe), subsystem in zip(self.launchers, (2, 3)):  # Windows GUI, console
            with self.subTest(name):
                self.assertEqual(pe.magic, 0x20B, "PE32+")
                self.assertEqual(pe.subsystem, subsystem)

    def test_release_files_import_only_system_libraries_and_carry_no_debug_sections(self):
        rows = [
            ("launcher", LAUNCHER, SYSTEM_LIBRARIES),
            ("console launcher", CONSOLE_LAUNCHER, SYSTEM_LIBRARIES),
            ("update module", MODULE, SYSTEM_LIBRARIES | {"python38.dll"}),
        ]
        for name, path, allowed in rows:
            with self.subTest(name):
                if name == "update module":
                    prerequisites.need(
                        "the update module, which the Windows build makes only with a CPython 3.8"
                        " for Windows (ZOLVANE_WINDOWS_PYTHON38)",
                        os.path.exists(path),
                    )
                pe = PeFile(path)
                imported = {library.lower() for library in pe.imported_libraries()}
                self.assertIn("kernel32.dll", imported)
                self.assertLessEqual(imported, allowed)
                self.assertEqual([s for s in pe.section_names if s.startswith(".debug")], [])

    def test_icon_group_holds_one_256_pixel_32_bit_image(self):
        for name, pe in self.launchers:
            with self.subTest(name):
                self.assert_icon(pe.resources())

    def assert_icon(self, resources):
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
        for name, pe in self.launchers:
            with self.subTest(name):
                manifest = pe.resources()[(RT_MANIFEST, 1)].decode("utf-8")
                self.assertIn(
                    '<requestedExecutionLevel level="asInvoker" uiAccess="false"/>', manifest
                )


if __name__ == "__main__":
    unittest.main()
