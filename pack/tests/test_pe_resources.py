"""The resource writer on the launcher this project builds: what Windows (under Wine) reads
back from a rewritten program, that the program still runs on the real CPython 3.8 for
Windows exactly as the original does, the icon, the kept resources, the checksum, the
headers, rewriting twice, and the input it refuses."""
import hashlib
import json
import os
import subprocess
import unittest


from zolvane_pack.errors import PackError
from zolvane_pack.icons import load_icon
from zolvane_pack.pe import (
    Program,
    VersionInfo,
    parse_version,
    read_resources,
    rewrite,
    with_resources,
)
from zolvane_pack.pe.icon_group import GROUP_ENTRY, ICON_DIRECTORY
from zolvane_pack.pe.image import (
    BASE_RELOCATIONS,
    DATA_DIRECTORY,
    DOS_HEADER,
    FILE_HEADER,
    OPTIONAL_HEADER,
    PE_SIGNATURE,
    RESOURCES,
    SECURITY,
)
from zolvane_pack.pe.resources import DIRECTORY, DIRECTORY_ENTRY, NAME, SUBDIRECTORY
from testing import prerequisites
from testing.images import bitmap, ico, png
from testing.pe import PeFile  # the tests' own reader, not the tool's
from testing.wine import WineModule, win

LAUNCHER = os.environ["ZOLVANE_WINDOWS_LAUNCHER"]
READER = os.path.join(os.environ.get("ZOLVANE_PACK_PROGRAMS", ""), "VersionReader.exe")
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24

FULL = VersionInfo(
    "1.20.300.4000",
    company="Zolvane Beispiel GmbH & Co. «ü»",
    description="Survey 📋 tool",
    product="Survey",
    original_filename="Survey.exe",
    internal_name="Survey",
)
MINIMAL = VersionInfo("7")

wine = WineModule()
work = fixtures = None


def setUpModule():
    global work, fixtures
    prerequisites.need(
        "the Windows cross build: %s is missing" % LAUNCHER, os.path.exists(LAUNCHER)
    )
    work = wine.open().case_folder()
    fixtures = Fixtures()


tearDownModule = wine.close


def write(name, data):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def pe_checksum(data, field):
    """The PE checksum as the classic loop computes it: 16-bit words, carry folded back at
    every step, the checksum field skipped, the file length added."""
    total = 0
    for at in range(0, len(data), 2):
        if field <= at < field + 4:
            continue
        total += data[at] | (data[at + 1] << 8 if at + 1 < len(data) else 0)
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(data)


def optional_header_at(data):
    return DOS_HEADER.read(data).e_lfanew + len(PE_SIGNATURE) + FILE_HEADER.size


def checksum_field(data):
    return optional_header_at(data) + OPTIONAL_HEADER.offset("CheckSum")


def read_back(path):
    """What the Windows API says of a program file (see VersionReader.cpp)."""
    report = path + ".json"
    subprocess.run(["wine", READER, win(path), win(report)], env=wine.env, check=True, timeout=120)
    with open(report, encoding="utf-8") as f:
        return json.load(f)


def group_images(pe, group):
    """The images an icon group resource names, with their entries' sizes and bit counts."""
    images = []
    for i in range(ICON_DIRECTORY.read(group).idCount):
        entry = GROUP_ENTRY.read(group, ICON_DIRECTORY.size + GROUP_ENTRY.size * i)
        image = pe.resources()[(RT_ICON, entry.nId)]
        images.append(
            (
                entry.bWidth or 256,
                entry.bHeight or 256,
                entry.wBitCount,
                entry.dwBytesInRes == len(image),
                image,
            )
        )
    return images


class Fixtures:
    """The original launcher and its rewrites, made once for all the tests."""

    def __init__(self):
        with open(LAUNCHER, "rb") as f:
            self.original = f.read()
        self.noisy_png_data = png(256, noisy=True)
        self.noisy_png = write("noisy.png", self.noisy_png_data)
        self.small_bitmap, self.big_png = bitmap(32, 32), png(256)
        self.two_image_ico = write(
            "two.ico", ico((32, 32, 32, self.small_bitmap), (256, 256, 32, self.big_png))
        )
        self.from_png = rewrite(self.original, FULL, load_icon(self.noisy_png))
        self.from_ico = rewrite(self.original, MINIMAL, load_icon(self.two_image_ico))
        self.paths = {
            name: write(name + ".exe", data)
            for name, data in [
                ("original", self.original),
                ("from_png", self.from_png),
                ("from_ico", self.from_ico),
            ]
        }
        self.reports = {}

    def report(self, name):
        if name not in self.reports:
            self.reports[name] = read_back(self.paths[name])
        return self.reports[name]


class WindowsReadsBackTest(unittest.TestCase):
    def test_every_version_field(self):
        rows = [
            ("every field, non-ASCII and odd lengths", "from_png", FULL, [1, 20, 300, 4000]),
            ("only a version, one number", "from_ico", MINIMAL, [7, 0, 0, 0]),
        ]
        # So that the rows show what the rewrite added, not what the build left.
        self.assertIsNone(fixtures.report("original")["fixed"])
        for name, program, info, numbers in rows:
            with self.subTest(name):
                report = fixtures.report(program)
                self.assertEqual(
                    report["strings"],
                    {
                        "CompanyName": info.company,
                        "FileDescription": info.description,
                        "FileVersion": info.version,
                        "InternalName": info.internal_name,
                        "OriginalFilename": info.original_filename,
                        "ProductName": info.product,
                        "ProductVersion": info.version,
                    },
                )
                self.assertEqual(
                    report["fixed"],
                    {
                        "signature": 0xFEEF04BD,
                        "file": numbers,
                        "product": numbers,
                        "flags_mask": 0x3F,
                        "flags": 0,
                        "os": 0x40004,
                        "type": 1,
                    },
                )
                self.assertEqual(report["translation"], [0x0409, 0x04B0])

    def test_checksum_in_the_header_is_the_one_windows_computes(self):
        rows = [
            ("original", fixtures.original),
            ("from_png", fixtures.from_png),
            ("from_ico", fixtures.from_ico),
        ]
        for name, data in rows:
            with self.subTest(name):
                checksum = fixtures.report(name)["checksum"]
                header = OPTIONAL_HEADER.read(data, optional_header_at(data)).CheckSum
                self.assertEqual(checksum["status"], 0)
                self.assertEqual(checksum["computed"], pe_checksum(data, checksum_field(data)))
                self.assertEqual((checksum["header"], checksum["computed"]), (header, header))

    def test_windows_finds_the_given_icon_image_and_the_manifest(self):
        original = fixtures.report("original")
        rows = [
            ("from a PNG", "from_png", fixtures.noisy_png_data),
            ("from an .ico", "from_ico", fixtures.big_png),
        ]
        for name, program, image in rows:
            with self.subTest(name):
                report = fixtures.report(program)
                self.assertTrue(report["loaded"])
                self.assertEqual(bytes.fromhex(report["icon"]["image"]), image)
                self.assertEqual((report["icon"]["width"], report["icon"]["height"]), (256, 256))
                self.assertEqual(report["manifest"], original["manifest"])
                self.assertIsNotNone(report["manifest"])

    def test_versions_with_and_without_an_icon(self):
        # Windows' reading of other versions and icons than the fixtures'; the icon group as
        # FindResourceW gives it, entry by entry: width, height, colours, planes, bits, size.
        sixteen = bitmap(16, 16, bits=4)
        mixed = write("mixed.ico", ico((16, 16, 4, sixteen, 16), (256, 256, 32, fixtures.big_png)))
        largest = VersionInfo(
            "65535.65535.65535.65535",
            company="C",
            description="D",
            product="P",
            original_filename="P.exe",
            internal_name="P",
        )
        original = fixtures.report("original")
        rows = [
            (
                "four numbers at their largest, no icon",
                fixtures.original,
                largest,
                None,
                [65535] * 4,
                None,
            ),
            (
                "three numbers and a long description, a PNG",
                fixtures.original,
                VersionInfo("1.2.3", description="a long description " * 100),
                fixtures.noisy_png,
                [1, 2, 3, 0],
                [(0, 0, 0, 1, 32, len(fixtures.noisy_png_data))],
            ),
            (
                "zero, an .ico with a 16-colour image",
                fixtures.original,
                VersionInfo("0"),
                mixed,
                [0, 0, 0, 0],
                [(16, 16, 16, 1, 4, len(sixteen)), (0, 0, 0, 1, 32, len(fixtures.big_png))],
            ),
            (
                "a version alone over a rewrite with an icon",
                fixtures.from_png,
                VersionInfo("4.5", product="Survey"),
                None,
                [4, 5, 0, 0],
                None,
            ),
        ]
        for name, base, info, icon, numbers, entries in rows:
            with self.subTest(name):
                data = rewrite(base, info, load_icon(icon) if icon else None)
                report = read_back(write("versions.exe", data))
                self.assertEqual(
                    report["strings"],
                    {
                        "CompanyName": info.company,
                        "FileDescription": info.description,
                        "FileVersion": info.version,
                        "InternalName": info.internal_name,
                        "OriginalFilename": info.original_filename,
                        "ProductName": info.product,
                        "ProductVersion": info.version,
                    },
                )
                self.assertEqual(
                    (report["fixed"]["file"], report["fixed"]["product"]), (numbers, numbers)
                )
                self.assertEqual(report["checksum"]["status"], 0)
                self.assertEqual(report["checksum"]["header"], report["checksum"]["computed"])
                self.assertEqual(
                    report["checksum"]["computed"], pe_checksum(data, checksum_field(data))
                )
                self.assertEqual(report["manifest"], original["manifest"])
                if icon is None:  # the icon stays as it was
                    base_report = fixtures.report(
                        "original" if base is fixtures.original else "from_png"
                    )
                    self.assertEqual(report["group"], base_report["group"])
                    self.assertEqual(report["icon"], base_report["icon"])
                    continue
                group = bytes.fromhex(report["group"])
                self.assertEqual(
                    ICON_DIRECTORY.read(group), ICON_DIRECTORY.tuple(0, 1, len(entries))
                )
                found = [
                    GROUP_ENTRY.read(group, ICON_DIRECTORY.size + GROUP_ENTRY.size * i)
                    for i in range(len(entries))
                ]
                self.assertEqual(
                    [
                        (e.bWidth, e.bHeight, e.bColorCount, e.wPlanes, e.wBitCount, e.dwBytesInRes)
                        for e in found
                    ],
                    entries,
                )
                given = {fixtures.noisy_png: fixtures.noisy_png_data, mixed: fixtures.big_png}[icon]
                self.assertEqual(bytes.fromhex(report["icon"]["image"]), given)
                self.assertEqual((report["icon"]["width"], report["icon"]["height"]), (256, 256))


class ResourcesTest(unittest.TestCase):
    def test_icon_group_holds_the_given_images(self):
        rows = [
            ("PNG", fixtures.from_png, [(256, 256, 32, True, fixtures.noisy_png_data)]),
            (
                "two-image .ico",
                fixtures.from_ico,
                [(32, 32, 32, True, fixtures.small_bitmap), (256, 256, 32, True, fixtures.big_png)],
            ),
        ]
        for name, data, expected in rows:
            with self.subTest(name):
                pe = PeFile(write("group.exe", data))
                self.assertEqual(
                    group_images(pe, pe.resources()[(RT_GROUP_ICON, "IDI_ICON1")]), expected
                )
                # The replaced image is gone: no icon is left that no group names.
                icons = {name for kind, name in pe.resources() if kind == RT_ICON}
                self.assertEqual(icons, set(range(1, len(expected) + 1)))

    def test_manifest_and_every_other_resource_stay(self):
        # The launcher with more resources than it has: named and numbered, two languages,
        # and a second icon group that shares the launcher's icon image.
        program = Program(fixtures.original)
        tree = read_resources(program)
        launcher_icon = tree[RT_ICON][1][0x0409][0]
        tree["Zdata"] = {"b": {0: (b"named type, named entry", 0)}, 2: {0x0407: (b"odd", 1252)}}
        tree[10] = {
            "a_Name": {0x0409: (b"\1\2\3", 0), 0x0407: (b"\4\5", 0)},
            7: {0: (b"seven" * 999, 0)},
        }
        tree[RT_GROUP_ICON]["APP2"] = {0x0409: (tree[RT_GROUP_ICON]["IDI_ICON1"][0x0409][0], 0)}
        richer = with_resources(program, tree)
        before = PeFile(write("richer.exe", richer)).resources()

        after = PeFile(
            write("richer-rewritten.exe", rewrite(richer, FULL, load_icon(fixtures.two_image_ico)))
        )
        resources = after.resources()
        for key in [
            ("Zdata", "b"),
            ("Zdata", 2),
            (10, "a_Name"),
            (10, 7),
            (RT_GROUP_ICON, "APP2"),
            (RT_MANIFEST, 1),
        ]:
            with self.subTest(key):
                self.assertEqual(resources[key], before[key])
        with self.subTest("the shared image stays for APP2; the new ones take free numbers"):
            self.assertEqual(resources[(RT_ICON, 1)], launcher_icon)
            self.assertEqual(
                [
                    image[-1]
                    for image in group_images(after, resources[(RT_GROUP_ICON, "IDI_ICON1")])
                ],
                [fixtures.small_bitmap, fixtures.big_png],
            )
        with self.subTest("both languages kept"):
            self.assertEqual(
                sorted(read_resources(Program(after.data))[10]["a_Name"]), [0x0407, 0x0409]
            )

    def test_directories_sorted_as_windows_searches_them(self):
        tree = read_resources(Program(fixtures.original))
        tree["b"] = tree["A"] = tree["C"] = {1: {0: (b"x", 0)}}
        tree[2] = tree[300] = {1: {0: (b"y", 0)}}
        data = rewrite(with_resources(Program(fixtures.original), tree), MINIMAL)
        program = Program(data)
        root = next(
            s.raw_at
            for s in program.sections
            if s.rva == program.directories[RESOURCES].VirtualAddress
        )
        table = DIRECTORY.read(data, root)
        named = table.NumberOfNamedEntries
        keys = []
        for i in range(named + table.NumberOfIdEntries):
            key = DIRECTORY_ENTRY.read(data, root + DIRECTORY.size + DIRECTORY_ENTRY.size * i).Name
            if key & SUBDIRECTORY:
                at = root + (key & ~SUBDIRECTORY)
                key = data[at + NAME.size : at + NAME.size + 2 * NAME.read(data, at).Length].decode(
                    "utf-16-le"
                )
            keys.append(key)
        self.assertEqual(
            (named, keys),
            (3, ["A", "b", "C", 2, RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST, 300]),
        )


class HeadersTest(unittest.TestCase):
    def test_sections_and_sizes_consistent_when_the_resources_grow_and_shrink(self):
        tiny = write("tiny.png", png(256))
        rows = [
            ("grown past the next page", fixtures.from_png, True),
            (
                "smaller than the original",
                rewrite(fixtures.original, MINIMAL, load_icon(tiny)),
                False,
            ),
        ]
        before = Program(fixtures.original)
        old_resources, old_relocations = before.sections[-2], before.sections[-1]
        for name, data, grown in rows:
            with self.subTest(name):
                after = Program(data)
                self.assertEqual(
                    [s.name for s in after.sections], [s.name for s in before.sections]
                )
                for earlier, later in zip(after.sections, after.sections[1:]):
                    self.assertEqual(later.rva, -(-earlier.end // 0x1000) * 0x1000, later.name)
                for section in after.sections:
                    self.assertEqual(section.raw_at % 0x200, 0, section.name)
                    self.assertEqual(section.raw_size % 0x200, 0, section.name)
                resources, relocations = after.sections[-2], after.sections[-1]
                self.assertEqual(resources.rva, old_resources.rva)
                self.assertEqual(
                    after.directories[RESOURCES],
                    DATA_DIRECTORY.tuple(VirtualAddress=resources.rva, Size=resources.virtual_size),
                )
                self.assertEqual(
                    after.directories[BASE_RELOCATIONS],
                    DATA_DIRECTORY.tuple(
                        VirtualAddress=relocations.rva,
                        Size=before.directories[BASE_RELOCATIONS].Size,
                    ),
                )
                self.assertEqual(relocations.raw_at, resources.raw_at + resources.raw_size)
                self.assertEqual(len(data), relocations.raw_at + relocations.raw_size)
                self.assertEqual(
                    data[relocations.raw_at :], fixtures.original[old_relocations.raw_at :]
                )
                self.assertEqual(relocations.rva > old_relocations.rva, grown)
                header = OPTIONAL_HEADER.read(data, optional_header_at(data))
                self.assertEqual(header.SizeOfImage, -(-relocations.end // 0x1000) * 0x1000)
                old_header = OPTIONAL_HEADER.read(
                    fixtures.original, optional_header_at(fixtures.original)
                )
                self.assertEqual(
                    header.SizeOfInitializedData - old_header.SizeOfInitializedData,
                    resources.raw_size - old_resources.raw_size,
                )
                # Everything before the resources is as it was, but the header fields above.
                header_end = before.sections[0].raw_at
                self.assertEqual(
                    data[header_end : resources.raw_at],
                    fixtures.original[header_end : resources.raw_at],
                )

    def test_same_inputs_same_bytes_and_a_second_rewrite_as_a_single_one(self):
        other_icon = load_icon(fixtures.two_image_ico)
        rows = [
            (
                "the same inputs again",
                rewrite(fixtures.original, FULL, load_icon(fixtures.noisy_png)),
                fixtures.from_png,
            ),
            (
                "the same rewrite over itself",
                rewrite(fixtures.from_png, FULL, load_icon(fixtures.noisy_png)),
                fixtures.from_png,
            ),
            (
                "other version and icon over a rewrite",
                rewrite(fixtures.from_png, MINIMAL, other_icon),
                fixtures.from_ico,
            ),
            (
                "only the version over a rewrite",
                rewrite(fixtures.from_ico, FULL),
                rewrite(fixtures.original, FULL, other_icon),
            ),
        ]
        for name, got, expected in rows:
            with self.subTest(name):
                self.assertEqual(
                    hashlib.sha256(got).hexdigest(), hashlib.sha256(expected).hexdigest()
                )

    def test_the_twice_rewritten_program_reads_back(self):
        path = write(
            "twice.exe", rewrite(fixtures.from_png, MINIMAL, load_icon(fixtures.two_image_ico))
        )
        report = read_back(path)
        self.assertEqual(report["fixed"]["file"], [7, 0, 0, 0])
        self.assertEqual(report["checksum"]["status"], 0)
        self.assertEqual(report["checksum"]["header"], report["checksum"]["computed"])
        self.assertEqual(bytes.fromhex(report["icon"]["image"]), fixtures.big_png)


RUN_SCRIPT = """\
import json, os, sys
record = {"argv": sys.argv, "zolvane": [sys.ZOLVANE, sys.ZOLVANE_HOME, sys.ZOLVANE_SCRIPT],
          "cwd": os.getcwd(), "executable": sys.executable}
with open(%r, "w", encoding="utf-8") as f:
    json.dump(record, f)
os.MessageBox("Hello from ü\\nthe second line", "Survey")
sys.exit(5)
"""


class RunsLikeTheOriginalTest(unittest.TestCase):
    def test_on_the_real_runtime(self):
        prerequisites.environment(
            "ZOLVANE_WINDOWS_RUNTIME", "the runtime of a CPython 3.8 for Windows"
        )
        from testing.realruntime import RealApp

        record = os.path.join(work, "run.json")
        app = RealApp(os.path.join(work, "Survey app"), RUN_SCRIPT % win(record), name="Survey")
        start = os.path.join(work, "start here")
        os.makedirs(start)
        results = []
        for name, data in [("original", fixtures.original), ("rewritten", fixtures.from_png)]:
            with open(app.exe, "wb") as exe:
                exe.write(data)
            if os.path.exists(record):
                os.remove(record)
            exit_code, boxes = app.run(wine, ' "one two" ü', start=start)
            with open(record, encoding="utf-8") as result:
                results.append((name, exit_code, boxes, json.load(result)))
        (_, *original), (_, *rewritten) = results
        self.assertEqual(rewritten, original)
        exit_code, boxes, recorded = original
        self.assertEqual(
            (exit_code, boxes), (5, [{"title": "Survey", "text": "Hello from ü\nthe second line"}])
        )
        self.assertEqual(recorded["argv"], [win(app.script), "one two", "ü"])
        self.assertEqual(recorded["zolvane"], [win(app.exe), win(app.folder), win(app.script)])
        self.assertEqual(recorded["cwd"], win(start))


class BadInputTest(unittest.TestCase):
    def assertOneLineError(self, call, *fragments):
        with self.assertRaises(PackError) as raised:
            call()
        message = str(raised.exception)
        self.assertNotIn("\n", message)
        for fragment in fragments:
            self.assertIn(fragment, message)

    def test_icons(self):
        good = png(256)
        rows = [
            ("a GIF", "picture.png", b"GIF89a" + bytes(64), "not an .ico or .png file"),
            ("text", "notes.ico", b"an icon, honestly\n", "not an .ico or .png file"),
            (
                "a cursor",
                "pointer.ico",
                b"\0\0\2\0" + ico((32, 32, 32, bitmap(32, 32)))[4:],
                "not an icon",
            ),
            (
                "a PNG with a broken checksum",
                "broken.png",
                good[:20] + b"\xff" + good[21:],
                "damaged PNG",
            ),
            ("a cut-off PNG", "cut.png", good[: len(good) // 2], "damaged PNG"),
            (
                "an .ico whose image lies past its end",
                "cut.ico",
                ico((256, 256, 32, good))[:-10],
                "damaged .ico",
            ),
            (
                "an .ico with a short bitmap",
                "short.ico",
                ico((32, 32, 32, bitmap(32, 32)[:-200]), (256, 256, 32, good)),
                "damaged .ico",
            ),
            (
                "an .ico entry that lies about its size",
                "lies.ico",
                ico((48, 48, 32, good)),
                "256x256 pixels, its entry says 48x48",
            ),
            ("a 64x64 PNG", "small.png", png(64), "64x64"),
            ("a 512x512 PNG", "large.png", png(512), "512x512"),
            ("a non-square PNG", "wide.png", png(300, 256), "300x256"),
            (
                "a non-square .ico image",
                "wide.ico",
                ico((32, 16, 32, bitmap(32, 16)), (256, 256, 32, good)),
                "32x16",
            ),
            (
                "an .ico without a 256-pixel image",
                "only32.ico",
                ico((32, 32, 32, bitmap(32, 32))),
                "no 256x256 image",
            ),
        ]
        for name, file_name, data, fragment in rows:
            with self.subTest(name):
                path = write(file_name, data)
                self.assertOneLineError(lambda: load_icon(path), path, fragment)
        with self.subTest("a missing file"):
            missing = os.path.join(work, "missing.png")
            self.assertOneLineError(lambda: load_icon(missing), missing, "cannot be read")

    def test_versions(self):
        for text in ["", "1.2.3.4.5", "1.65536", "a.b", "1..2", "-1", " 1", "1.", "1.2\n", "١"]:
            with self.subTest(repr(text)):
                self.assertOneLineError(
                    lambda: parse_version(text), repr(text), "1 to 4 dot-separated numbers"
                )
                self.assertOneLineError(
                    lambda: rewrite(fixtures.original, VersionInfo(text)), repr(text)
                )
        for text, numbers in [
            ("0", (0, 0, 0, 0)),
            ("1.2", (1, 2, 0, 0)),
            ("65535.0.65535.09", (65535, 0, 65535, 9)),
        ]:
            with self.subTest(text):
                self.assertEqual(parse_version(text), numbers)

    def test_programs(self):
        original = fixtures.original
        pe = DOS_HEADER.read(original).e_lfanew
        magic_at = optional_header_at(original) + OPTIONAL_HEADER.offset("Magic")
        signed = bytearray(original)
        DATA_DIRECTORY.write(
            signed,
            optional_header_at(original) + OPTIONAL_HEADER.size + DATA_DIRECTORY.size * SECURITY,
            DATA_DIRECTORY.tuple(VirtualAddress=len(original), Size=8),
        )
        rows = [
            ("empty", b"", "not a Windows program"),
            ("text", b"#!/bin/sh\necho hello\n" * 20, "not a Windows program"),
            ("an MZ header alone", b"MZ", "damaged program"),
            ("no PE signature", original[:pe] + b"NE\0\0" + original[pe + 4 :], "no PE signature"),
            ("32-bit", original[:magic_at] + b"\x0b\x01" + original[magic_at + 2 :], "PE32+"),
            ("cut off", original[: len(original) // 2], "damaged program"),
            ("signed", bytes(signed), "signed"),
        ]
        for name, data, fragment in rows:
            with self.subTest(name):
                self.assertOneLineError(lambda: rewrite(data, FULL), fragment)


if __name__ == "__main__":
    unittest.main()
