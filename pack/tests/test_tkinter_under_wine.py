"""tkinter on the real CPython 3.8 for Windows under Wine with an X display: a `--tkinter`
build, from a runtime that holds the Tcl/Tk files or with them taken `--tkinter-from` a
CPython for Windows installation, opens a Tk window as the desktop starts it, the
application setting nothing (TCL_LIBRARY stays unset); a screenshot of the window goes to
the test log. Without the option nothing of Tcl/Tk ships. What the build refuses (missing
pieces, sources that import tkinter without the option) is in test_bad_input.py."""
import os
import shutil
import struct
import sys
import unittest
import zipfile
import zlib

from packtest import RUNTIME, pack, read_json, windows_inputs, write
from testing import prerequisites
from testing.wine import WineModule, win

PYTHON38 = os.environ.get("ZOLVANE_WINDOWS_PYTHON38", "")
ARTIFACTS = os.environ.get("ZOLVANE_TEST_ARTIFACTS", "")
TK_FILES = ("_tkinter.pyd", "tcl86t.dll", "tk86t.dll", "tcl")
GREEN = (0x20, 0xA0, 0x40)
WIDTH, HEIGHT = 240, 160

# Opens a window filled by a green label, reports what Tcl/Tk it got and whether anything
# had set TCL_LIBRARY, and saves what the screen shows of the window as a PNG (GDI's
# BitBlt of the screen, as a screenshot tool takes it).
GUI = """import ctypes
import json
import os
import struct
import zlib


def screenshot(x, y, width, height, path):
    user32, gdi32 = ctypes.windll.user32, ctypes.windll.gdi32
    for f in (user32.GetDC, gdi32.CreateCompatibleDC, gdi32.CreateCompatibleBitmap, gdi32.SelectObject):
        f.restype = ctypes.c_void_p
    user32.GetDC.argtypes = [ctypes.c_void_p]
    gdi32.CreateCompatibleDC.argtypes = [ctypes.c_void_p]
    gdi32.CreateCompatibleBitmap.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    gdi32.SelectObject.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    gdi32.BitBlt.argtypes = [ctypes.c_void_p] + [ctypes.c_int] * 4 + [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_uint32]
    gdi32.GetDIBits.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint]
    screen = user32.GetDC(None)
    memory = gdi32.CreateCompatibleDC(screen)
    bitmap = gdi32.CreateCompatibleBitmap(screen, width, height)
    gdi32.SelectObject(memory, bitmap)
    gdi32.BitBlt(memory, 0, 0, width, height, screen, x, y, 0x00CC0020)
    info = ctypes.create_string_buffer(struct.pack("<IiiHHIIiiII", 40, width, -height, 1, 32, 0, 0, 0, 0, 0, 0), 44)
    pixels = ctypes.create_string_buffer(width * height * 4)
    gdi32.GetDIBits(memory, bitmap, 0, height, pixels, info, 0)
    rows = b"".join(
        b"\\0" + bytes(c for i in range(width) for c in (row[4 * i + 2], row[4 * i + 1], row[4 * i], 255))
        for row in (pixels.raw[4 * width * y:4 * width * (y + 1)] for y in range(height))
    )

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(path, "wb") as f:
        f.write(b"\\x89PNG\\r\\n\\x1a\\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def main():
    before = os.environ.get("TCL_LIBRARY")
    import tkinter
    root = tkinter.Tk()
    root.overrideredirect(True)
    root.geometry("%dx%d+0+0")
    tkinter.Frame(root, bg="#20a040", width=%d, height=%d).pack()
    tkinter.Label(root, text="tkinter " + tkinter.Tcl().call("info", "patchlevel"), bg="#20a040", fg="white").place(x=20, y=20)
    root.update()
    root.after(300, root.quit)
    root.mainloop()
    screenshot(root.winfo_rootx(), root.winfo_rooty(), %d, %d, os.environ["SHOT"])
    report = {"TCL_LIBRARY": before, "tcl": root.tk.call("info", "patchlevel"), "tk": root.tk.call("set", "tk_patchLevel")}
    root.destroy()
    with open(os.environ["REPORT"], "w") as f:
        json.dump(report, f)
    return 0
""" % (
    WIDTH,
    HEIGHT,
    WIDTH,
    HEIGHT,
    WIDTH,
    HEIGHT,
)
PLAIN = "def main():\n    return 0\n"

wine = WineModule()
setUpModule, tearDownModule = wine.open, wine.close


def pixels(png: bytes) -> list:
    """The RGB pixels of an unfiltered 8-bit RGBA PNG such as GUI writes."""
    width, height = struct.unpack(">II", png[16:24])
    data, at = b"", 8
    while at < len(png):
        (length,) = struct.unpack(">I", png[at : at + 4])
        if png[at + 4 : at + 8] == b"IDAT":
            data += png[at + 8 : at + 8 + length]
        at += 12 + length
    raw = zlib.decompress(data)
    stride = 1 + 4 * width
    return [
        tuple(raw[y * stride + 1 + 4 * x : y * stride + 4 + 4 * x])
        for y in range(height)
        for x in range(width)
    ]


def library(runtime: str) -> list:
    """The names in a runtime folder's zipped standard library."""
    with zipfile.ZipFile(os.path.join(runtime, "python38.zip")) as archive:
        return archive.namelist()


class TkinterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        prerequisites.need("a CPython 3.8 for Windows (ZOLVANE_WINDOWS_PYTHON38)", PYTHON38)
        cls.root = wine.case_folder()
        # The build's runtime folder with the CPython for Windows's script library beside
        # its _tkinter.pyd and Tcl/Tk DLLs: a runtime that holds every piece.
        cls.tk_runtime = os.path.join(cls.root, "tk-runtime")
        os.makedirs(cls.tk_runtime)
        for name in os.listdir(RUNTIME):
            os.symlink(os.path.join(RUNTIME, name), os.path.join(cls.tk_runtime, name))
        os.symlink(os.path.join(PYTHON38, "tcl"), os.path.join(cls.tk_runtime, "tcl"))
        cls.sources = {}
        for name, text in (("gui", GUI), ("plain", PLAIN)):
            cls.sources[name] = os.path.join(cls.root, "src-" + name)
            write(os.path.join(cls.sources[name], "app.py"), text)

    def build(self, case: str, source: str, runtime: str, *extra: str) -> str:
        out = os.path.join(self.root, case.replace(" ", "-"))
        inputs = windows_inputs()
        inputs[inputs.index("--runtime") + 1] = runtime
        arguments = ["build", "--name", "Tk", "--entry", "app:main", "--source", source]
        done = pack(*arguments, "--out", out, *inputs, *extra)
        self.assertEqual(done.returncode, 0, done.stderr)
        return os.path.join(out, "Tk")

    def test_a_tk_window_opens_with_nothing_set_by_hand(self):
        rows = [
            ("from the runtime", self.tk_runtime, ["--tkinter"]),
            ("from a CPython for Windows installation", RUNTIME, ["--tkinter-from", PYTHON38]),
        ]
        for case, runtime, options in rows:
            with self.subTest(case):
                folder = self.build(case, self.sources["gui"], runtime, *options)
                shipped = os.path.join(folder, "runtime")
                for name in TK_FILES:
                    self.assertTrue(os.path.exists(os.path.join(shipped, name)), name)
                self.assertIn("tkinter/__init__.pyc", library(shipped))
                report = os.path.join(wine.case_folder(), "report.json")
                shot = os.path.join(wine.case_folder(), "window.png")
                exe = os.path.join(folder, "Tk.exe")
                started = wine.run_desktop(exe, env={"REPORT": win(report), "SHOT": win(shot)})
                self.assertEqual(started, (0, []))
                self.assertEqual(
                    read_json(report), {"TCL_LIBRARY": None, "tcl": "8.6.9", "tk": "8.6.9"}
                )
                with open(shot, "rb") as f:
                    image = f.read()
                if ARTIFACTS:
                    os.makedirs(ARTIFACTS, exist_ok=True)
                    kept = os.path.join(ARTIFACTS, "tk-window-%s.png" % case.replace(" ", "-"))
                    shutil.copyfile(shot, kept)
                    print("screenshot of the Tk window (%s): %s" % (case, kept), file=sys.stderr)
                # The window is on the screen: most of what it covers is the frame's green.
                seen = pixels(image)
                self.assertGreater(seen.count(GREEN), len(seen) // 2, set(seen))

    def test_without_the_option_nothing_of_tcl_tk_ships(self):
        rows = [
            ("an application that does not import tkinter", "plain", []),
            ("--no-tkinter, for one whose import of it is guarded", "gui", ["--no-tkinter"]),
        ]
        for case, source, options in rows:
            with self.subTest(case):
                folder = self.build(case, self.sources[source], self.tk_runtime, *options)
                shipped = os.path.join(folder, "runtime")
                self.assertEqual(
                    [n for n in TK_FILES if os.path.exists(os.path.join(shipped, n))], []
                )
                names = library(shipped)
                self.assertIn("json/__init__.pyc", names)
                self.assertEqual([n for n in names if n.startswith("tkinter/")], [])


if __name__ == "__main__":
    unittest.main()
