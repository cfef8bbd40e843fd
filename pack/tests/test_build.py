"""`zolvane-pack build` on Linux: the folder it lays out, its runtime from each kind of
input, and the zip and MSI, which hold the same files and come out byte for byte the same
from the same inputs."""
import calendar
import importlib.util
import marshal
import os
import re
import subprocess
import sys
import unittest
import zipfile

from packtest import (
    LAUNCHER,
    MODULE,
    PACK,
    RUNTIME,
    build_app,
    build_arguments,
    differences,
    files,
    make_sources,
    pack,
    png,
    read,
    read_json,
    temporary_root,
    windows_inputs,
    write,
)

root = None
setUpModule, tearDownModule = temporary_root(globals(), "zolvane-pack-build-")


def staging_listing() -> list:
    """What site-packages holds of the staging package as it stands in the source tree: each
    folder, each module and each module's bytecode of 3.8, by their names in site-packages;
    and the entry module beside it with its bytecode.
    """
    listing = ["zolvane_entry.py", "__pycache__/zolvane_entry.cpython-38.pyc"]
    top = os.path.join(PACK, "zolvane_stage")
    for folder, folders, names in os.walk(top):
        folders[:] = [name for name in folders if name != "__pycache__"]
        relative = os.path.relpath(folder, PACK).replace(os.sep, "/")
        modules = [name for name in names if name.endswith(".py")]
        listing.append(relative + "/")
        listing += [relative + "/" + name for name in modules]
        if modules:
            listing.append(relative + "/__pycache__/")
            listing += [
                "%s/__pycache__/%s.cpython-38.pyc" % (relative, name[:-3]) for name in modules
            ]
    return listing


def stamps(folder: str) -> dict:
    return {name: os.stat(os.path.join(folder, name)).st_mtime for name in files(folder)}


class FolderTest(unittest.TestCase):
    def test_a_namespace_package_split_over_inputs_is_merged(self):
        place = os.path.join(root, "namespace")
        source = make_sources(place, "1.0")
        parts = {}
        for part, module in (("one", "a"), ("two", "b"), ("clash", "a")):
            parts[part] = os.path.join(place, part)
            os.makedirs(os.path.join(parts[part], "ns", module))
            write(os.path.join(parts[part], "ns", module, "__init__.py"), "NAME = %r\n" % part)
        out = os.path.join(place, "out")
        done = pack(
            *build_arguments(source, out, "--packages", parts["one"], "--packages", parts["two"])
        )
        self.assertEqual(done.returncode, 0, done.stderr)
        merged = {
            name: data
            for name, data in files(os.path.join(out, "Demo", "site-packages")).items()
            if name.startswith("ns/") and "__pycache__/" not in name
        }
        self.assertEqual(
            merged,
            {
                "ns/": None,
                "ns/a/": None,
                "ns/b/": None,
                "ns/a/__init__.py": b"NAME = 'one'\n",
                "ns/b/__init__.py": b"NAME = 'two'\n",
            },
        )
        done = pack(
            *build_arguments(source, out, "--packages", parts["one"], "--packages", parts["clash"])
        )
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn(
            "namespace package ns: %s comes from both" % os.path.join("a", "__init__.py"),
            done.stderr,
        )

    def test_layout_of_each_kind_of_script(self):
        source = make_sources(os.path.join(root, "layout"), "1.2")
        os.makedirs(os.path.join(source, "app", "__pycache__"))
        write(os.path.join(source, "app", "__pycache__", "main.cpython-38.pyc"), "stale")
        packages = os.path.join(root, "layout", "packages")
        for name in (
            "extra/__init__.py",
            "extra-1.0.dist-info/RECORD",
            "extra/__pycache__/__init__.cpython-38.pyc",
        ):
            os.makedirs(os.path.dirname(os.path.join(packages, name)), exist_ok=True)
            write(os.path.join(packages, name), name)
        script = os.path.join(root, "layout", "hello.py")
        write(script, "print('hello')  # shipped as it is\n")
        cases = [
            ("entry", ["--entry", "app.main:main"], "Demo.py", None),
            ("static entry", ["--entry", "app.main:main", "--static"], "_zolvane_static.int", None),
            ("script", ["--script", script], "Demo.py", script),
            ("static script", ["--script", script, "--static"], "_zolvane_static.int", script),
        ]
        for case, arguments, script_name, given in cases:
            with self.subTest(case):
                out = os.path.join(root, "layout", case.replace(" ", "-"))
                done = pack(
                    "build",
                    "--name",
                    "Demo",
                    "--version",
                    "1.2",
                    "--source",
                    source,
                    "--packages",
                    packages,
                    "--out",
                    out,
                    *windows_inputs(),
                    *arguments,
                )
                self.assertEqual(done.returncode, 0, done.stderr)
                folder = os.path.join(out, "Demo")
                self.assertEqual(sorted(os.listdir(out)), ["Demo", "Demo-1.2.zip"])
                self.assertEqual(
                    sorted(os.listdir(folder)),
                    sorted(
                        ["Demo.exe", script_name, "__pycache__", "__version__", "lib", "runtime"]
                        + ["site-packages", "__manifest__.json"]
                    ),
                )
                # The script's bytecode, which the bootstrap runs while the script has the
                # bytes it was compiled from: 3.8's, with a checked hash of those bytes. The
                # bootstrap's, named by the text that the launcher names.
                script_bytecode = "__pycache__/%s.cpython-38.pyc" % script_name.split(".")[0]
                text_id = re.search(rb"\nZOLVANE_BOOTSTRAP_ID = '(\w+)'\n", read(LAUNCHER))
                bootstrap = (
                    "__pycache__/_zolvane_bootstrap.%s.cpython-38.pyc" % text_id.group(1).decode()
                )
                self.assertEqual(
                    sorted(n for n in files(folder) if n.startswith("__pycache__/")),
                    sorted(["__pycache__/", script_bytecode, bootstrap]),
                )
                with open(os.path.join(folder, "__version__"), "rb") as f:
                    self.assertEqual(f.read(), b'{"version": "1.2", "need_copy": false}')
                shipped = files(folder)
                self.assertEqual(shipped["lib/delvarine.cp38-win_amd64.pyd"], read(MODULE))
                code = marshal.loads(shipped[bootstrap][16:])
                self.assertEqual(shipped[bootstrap][:4], importlib.util.MAGIC_NUMBER)
                self.assertEqual((code.co_filename, code.co_names[:2]), ("<string>", ("sys", "os")))
                compiled = shipped[script_bytecode]
                self.assertEqual(
                    (compiled[:4], int.from_bytes(compiled[4:8], "little"), compiled[8:16]),
                    (
                        importlib.util.MAGIC_NUMBER,
                        3,
                        importlib.util.source_hash(shipped[script_name]),
                    ),
                )
                if given:
                    self.assertEqual(shipped[script_name], read(given))
                else:
                    self.assertIn(
                        b"            from zolvane_stage import run_entry\n\n"
                        b"            run_entry('app.main', 'main', 'Demo', __file__, True",
                        shipped[script_name],
                    )
                site = {
                    name[len("site-packages/") :]: data
                    for name, data in shipped.items()
                    if name.startswith("site-packages/") and name != "site-packages/"
                }
                # Every source with its bytecode, compiled by 3.8 with a checked hash (flags 3) and
                # named by its place in site-packages; the stale one of the input is not shipped.
                client = sorted(n for n in site if n.startswith("zolvane_update/"))
                sources = sorted(
                    n for n in os.listdir(os.path.join(PACK, "zolvane_update")) if n.endswith(".py")
                )
                self.assertEqual(
                    client,
                    sorted(
                        ["zolvane_update/", "zolvane_update/__pycache__/"]
                        + ["zolvane_update/" + n for n in sources]
                        + ["zolvane_update/__pycache__/%s.cpython-38.pyc" % n[:-3] for n in sources]
                    ),
                )  # the client, without settings: this build has no --feed
                staging_package = staging_listing()
                self.assertEqual(
                    sorted(n for n in site if n not in client),
                    sorted(
                        [
                            "__pycache__/",
                            "__pycache__/greeting.cpython-38.pyc",
                            "app/",
                            "app/__init__.py",
                            "app/__pycache__/",
                            "app/__pycache__/__init__.cpython-38.pyc",
                            "app/__pycache__/main.cpython-38.pyc",
                            "app/main.py",
                            "extra-1.0.dist-info/",
                            "extra-1.0.dist-info/RECORD",
                            "extra/",
                            "extra/__init__.py",
                            "extra/__pycache__/",
                            "extra/__pycache__/__init__.cpython-38.pyc",
                            "greeting.py",
                        ]
                        + staging_package
                    ),
                )
                self.assertEqual(site["extra/__init__.py"], b"extra/__init__.py")
                compiled = site["app/__pycache__/main.cpython-38.pyc"]
                self.assertEqual(
                    (compiled[:4], int.from_bytes(compiled[4:8], "little")),
                    (importlib.util.MAGIC_NUMBER, 3),
                )
                self.assertEqual(compiled[8:16], importlib.util.source_hash(site["app/main.py"]))
                self.assertEqual(marshal.loads(compiled[16:]).co_filename, "app/main.py")
                for name in staging_package:
                    if name.endswith(".py"):
                        self.assertEqual(site[name], read(os.path.join(PACK, name)), name)
                # The tool's own packages, which an update replaces whole with their bytecode:
                # an unchecked hash (flags 1), so that a start does not read their sources.
                for name in staging_package + client:
                    if name.endswith(".pyc"):
                        package, _, pyc = ("/" + name).rpartition("/__pycache__/")
                        text = site[
                            "%s%s.py" % (package[1:] + "/" * bool(package), pyc.split(".")[0])
                        ]
                        self.assertEqual(
                            (int.from_bytes(site[name][4:8], "little"), site[name][8:16]),
                            (1, importlib.util.source_hash(text)),
                            name,
                        )

    def test_icon_and_version_reach_the_program(self):
        icon = os.path.join(root, "icon.png")
        image = png(256, 256)
        with open(icon, "wb") as f:
            f.write(image)
        folder = build_app(
            os.path.join(root, "icon"), "3.1.4", "--icon", icon, "--company", "Zolvane Test Works"
        )
        program = read(os.path.join(folder, "Demo.exe"))
        self.assertIn(image, program)
        for text in ("3.1.4", "Zolvane Test Works", "Demo.exe"):
            self.assertIn(text.encode("utf-16-le"), program)

    def test_runtime_from_a_laid_out_folder_is_byte_compiled_into_a_zip(self):
        folder = build_app(os.path.join(root, "runtime"), "1.0")
        runtime = files(os.path.join(folder, "runtime"))
        self.assertEqual(runtime["python38._pth"], b"python38.zip\r\n.\r\n")
        # Everything of the runtime's top but tkinter's files, which ship with --tkinter alone.
        given = sorted(
            n
            for n in os.listdir(RUNTIME)
            if os.path.isfile(os.path.join(RUNTIME, n))
            and n != "python38._pth"
            and n not in ("_tkinter.pyd", "tcl86t.dll", "tk86t.dll")
        )
        self.assertEqual(sorted(runtime), sorted(given + ["python38._pth", "python38.zip"]))
        for name in given:
            self.assertEqual(runtime[name], read(os.path.join(RUNTIME, name)), name)
        with zipfile.ZipFile(os.path.join(folder, "runtime", "python38.zip")) as library:
            names = set(library.namelist())
            self.assertEqual({n for n in names if not n.endswith(".pyc")}, set())
            for module in (
                "os.pyc",
                "encodings/__init__.pyc",
                "json/decoder.pyc",
                "ctypes/__init__.pyc",
                "multiprocessing/spawn.pyc",
                "site.pyc",
            ):
                self.assertIn(module, names)
            for left_out in (
                "test/",
                "tkinter/",
                "idlelib/",
                "turtledemo/",
                "ensurepip/",
                "pydoc_data/",
                "lib2to3/tests/",
                "unittest/test/",
                "ctypes/test/",
                "__pycache__",
                "turtle.pyc",
            ):
                self.assertEqual(
                    [n for n in names if n.startswith(left_out) or "/" + left_out in n],
                    [],
                    left_out,
                )
            decoder = library.read("json/decoder.pyc")
        # CPython 3.8's bytecode with an unchecked hash (flags 1): no time, no source check.
        self.assertEqual(decoder[:4], importlib.util.MAGIC_NUMBER)
        self.assertEqual(int.from_bytes(decoder[4:8], "little"), 1)
        self.assertEqual(marshal.loads(decoder[16:]).co_filename, "json/decoder.py")
        library_bytes = read(os.path.join(folder, "runtime", "python38.zip"))
        for build_path in (RUNTIME, root, os.path.dirname(folder)):
            self.assertNotIn(build_path.encode(), library_bytes)

    def test_each_kind_of_runtime_input_gives_the_same_runtime(self):
        reference = os.path.join(build_app(os.path.join(root, "inputs"), "1.0"), "runtime")
        # An embeddable package is shaped as the runtime this tool makes: everything flat.
        embeddable = os.path.join(root, "inputs", "python-3.8.1-embed-amd64.zip")
        with zipfile.ZipFile(embeddable, "w", zipfile.ZIP_DEFLATED) as z:
            for name in sorted(os.listdir(reference)):
                z.write(os.path.join(reference, name), name)
        unpacked = os.path.join(root, "inputs", "python-3.8.1-embed-amd64")
        with zipfile.ZipFile(embeddable) as z:
            z.extractall(unpacked)
        for case, given in (("embeddable zip", embeddable), ("unpacked embeddable zip", unpacked)):
            with self.subTest(case):
                out = os.path.join(root, "inputs", case.replace(" ", "-"))
                done = pack(
                    "build",
                    "--name",
                    "Demo",
                    "--script",
                    os.path.join(PACK, "tests", "packtest.py"),
                    "--out",
                    out,
                    *windows_inputs()[2:],
                    "--runtime",
                    given,
                )
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(differences(os.path.join(out, "Demo", "runtime"), reference), [])

    def test_the_library_as_a_folder_from_each_kind_of_runtime_input(self):
        zipped = os.path.join(build_app(os.path.join(root, "stdlib"), "1.0"), "runtime")
        embeddable = os.path.join(root, "stdlib", "python-3.8.1-embed-amd64.zip")
        with zipfile.ZipFile(embeddable, "w", zipfile.ZIP_DEFLATED) as z:
            for name in sorted(os.listdir(zipped)):
                z.write(os.path.join(zipped, name), name)
        with zipfile.ZipFile(os.path.join(zipped, "python38.zip")) as z:
            library = {"Lib/" + name: z.read(name) for name in z.namelist()}
        made = {}
        for case, given in (("laid out", RUNTIME), ("embeddable zip", embeddable)):
            with self.subTest(case):
                out = os.path.join(root, "stdlib", case.replace(" ", "-"))
                done = pack(
                    "build",
                    "--name",
                    "Demo",
                    "--script",
                    os.path.join(PACK, "tests", "packtest.py"),
                    "--out",
                    out,
                    "--stdlib",
                    "folder",
                    *windows_inputs()[2:],
                    "--runtime",
                    given,
                )
                self.assertEqual(done.returncode, 0, done.stderr)
                made[case] = os.path.join(out, "Demo", "runtime")
                shipped = files(made[case])
                self.assertEqual(shipped.pop("python38._pth"), b"Lib\r\n.\r\n")
                self.assertEqual(
                    {n: d for n, d in shipped.items() if n.startswith("Lib/") and d is not None},
                    library,
                )
                self.assertEqual(
                    {n: d for n, d in shipped.items() if not n.startswith("Lib/")},
                    {
                        n: d
                        for n, d in files(zipped).items()
                        if n not in ("python38._pth", "python38.zip")
                    },
                )
        self.assertEqual(differences(made["laid out"], made["embeddable zip"]), [])
        self.assertEqual(stamps(made["laid out"]), stamps(made["embeddable zip"]))

    def test_a_tool_run_by_another_python_compiles_with_a_38(self):
        # Debian's own python3 is not a 3.8: given this one, it makes the same library.
        reference = build_app(os.path.join(root, "interpreter"), "1.0")
        out = os.path.join(root, "interpreter", "other")
        done = subprocess.run(
            ["/usr/bin/python3", "-m", "zolvane_pack"]
            + build_arguments(
                os.path.join(root, "interpreter", "src-1.0"),
                out,
                "--version",
                "1.0",
                "--python38",
                sys.executable,
            ),
            cwd=PACK,
            stderr=subprocess.PIPE,
            stdout=subprocess.DEVNULL,
            universal_newlines=True,
        )
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(differences(os.path.join(out, "Demo"), reference), [])


class OutputsTest(unittest.TestCase):
    """Two builds of the same inputs into different folders, with every output."""

    @classmethod
    def setUpClass(cls):
        icon = os.path.join(root, "outputs.png")
        with open(icon, "wb") as f:
            f.write(png(256, 256))
        cls.folders = [
            build_app(
                os.path.join(root, "outputs", side),
                "1.0",
                "--msi",
                "--icon",
                icon,
                "--company",
                "Zolvane Test Works",
            )
            for side in ("a", "b")
        ]

    def output(self, side: int, suffix: str) -> bytes:
        return read(os.path.join(os.path.dirname(self.folders[side]), "Demo-1.0" + suffix))

    def test_two_builds_are_byte_identical(self):
        a, b = self.folders
        self.assertEqual(differences(a, b), [])
        self.assertEqual(stamps(a), stamps(b))
        self.assertTrue(self.output(0, ".zip") == self.output(1, ".zip"), "the zips differ")
        self.assertTrue(self.output(0, ".msi") == self.output(1, ".msi"), "the MSIs differ")

    def test_zip_unpacks_to_the_folder(self):
        zip_path = os.path.join(os.path.dirname(self.folders[0]), "Demo-1.0.zip")
        unpacked = os.path.join(root, "unpacked")
        with zipfile.ZipFile(zip_path) as z:
            names = z.namelist()
            self.assertEqual(names, sorted(names))
            self.assertEqual([n for n in names if not n.startswith("Demo/")], [])
            self.assertEqual(
                {(i.filename.endswith("/"), i.external_attr >> 16) for i in z.infolist()},
                {(True, 0o40755), (False, 0o100644)},
            )
            z.extractall(unpacked)
            for info in z.infolist():
                # Entry times are those of the folder's files, as unzip sets them.
                if not info.is_dir():
                    self.assertEqual(
                        calendar.timegm(info.date_time + (0, 0, 0)),
                        os.stat(
                            os.path.join(os.path.dirname(self.folders[0]), info.filename)
                        ).st_mtime,
                    )
        self.assertEqual(differences(os.path.join(unpacked, "Demo"), self.folders[0]), [])

    def test_msi_holds_the_folder_and_installs_per_user(self):
        msi = os.path.join(os.path.dirname(self.folders[0]), "Demo-1.0.msi")
        extracted = os.path.join(root, "extracted")
        subprocess.run(["msiextract", "-C", extracted, msi], check=True, stdout=subprocess.DEVNULL)
        self.assertEqual(differences(os.path.join(extracted, "Demo"), self.folders[0]), [])
        listed = subprocess.run(
            ["msiextract", "-l", msi], check=True, stdout=subprocess.PIPE, universal_newlines=True
        ).stdout.split()
        self.assertEqual(
            sorted(listed),
            sorted("Demo/" + n for n, d in files(self.folders[0]).items() if d is not None),
        )
        summary = subprocess.run(
            ["msiinfo", "suminfo", msi], check=True, stdout=subprocess.PIPE, universal_newlines=True
        ).stdout
        self.assertIn("Author: Zolvane Test Works", summary)
        property_table = export(msi, "Property")
        self.assertEqual(property_table["ProductVersion"], "1.0.0")
        self.assertNotIn("ALLUSERS", property_table)
        directories = {row[0]: row[1:] for row in rows(msi, "Directory")}
        self.assertEqual(directories["INSTALLDIR"], ["LocalAppDataFolder", "Demo"])
        (shortcut,) = rows(msi, "Shortcut")
        self.assertEqual(
            (shortcut[1], shortcut[2], shortcut[4]),
            ("ProgramMenuFolder", "Demo", "[INSTALLDIR]Demo.exe"),
        )

    def test_upgrade_code_stays_and_product_and_package_codes_change_with_the_version(self):
        newer = build_app(os.path.join(root, "outputs", "newer"), "1.1", "--msi")
        older_msi = os.path.join(os.path.dirname(self.folders[0]), "Demo-1.0.msi")
        newer_msi = os.path.join(os.path.dirname(newer), "Demo-1.1.msi")
        older, newest = export(older_msi, "Property"), export(newer_msi, "Property")
        self.assertEqual(older["UpgradeCode"], newest["UpgradeCode"])
        self.assertNotEqual(older["ProductCode"], newest["ProductCode"])
        self.assertNotEqual(package_code(older_msi), package_code(newer_msi))
        other = build_app(os.path.join(root, "outputs", "other"), "1.0", "--msi", name="Other")
        self.assertNotEqual(
            export(os.path.join(os.path.dirname(other), "Other-1.0.msi"), "Property")[
                "UpgradeCode"
            ],
            older["UpgradeCode"],
        )

    def test_a_changed_module_of_the_same_size_is_not_taken_for_its_cached_predecessor(self):
        # Unpack version 1.0, let CPython 3.8 cache its compiled modules, unpack 1.1 over it.
        newer = build_app(os.path.join(root, "outputs", "same-size"), "1.1")
        place = os.path.join(root, "over")
        for folder in (self.folders[0], newer):
            version = read_json(os.path.join(folder, "__version__"))["version"]
            unzip(os.path.join(os.path.dirname(folder), "Demo-%s.zip" % version), place)
            env = {k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"}
            seen = subprocess.run(
                [sys.executable, "-c", "import greeting; print(greeting.message())"],
                cwd=os.path.join(place, "Demo", "site-packages"),
                env=env,
                stdout=subprocess.PIPE,
                universal_newlines=True,
                check=True,
            ).stdout
            self.assertEqual(seen, "greeting %s\n" % version)


def unzip(zip_path: str, place: str) -> None:
    """Unpacks as unzip does: each file gets its entry's time."""
    with zipfile.ZipFile(zip_path) as z:
        for info in z.infolist():
            path = z.extract(info, place)
            if not info.is_dir():
                when = calendar.timegm(info.date_time + (0, 0, 0))
                os.utime(path, (when, when))


def rows(msi: str, table: str) -> list:
    text = subprocess.run(
        ["msiinfo", "export", msi, table],
        check=True,
        stdout=subprocess.PIPE,
        universal_newlines=True,
    ).stdout
    return [line.split("\t") for line in text.splitlines()[3:]]


def export(msi: str, table: str) -> dict:
    return {row[0]: row[1] for row in rows(msi, table)}


def package_code(msi: str) -> str:
    summary = subprocess.run(
        ["msiinfo", "suminfo", msi], check=True, stdout=subprocess.PIPE, universal_newlines=True
    ).stdout
    return next(line for line in summary.splitlines() if line.startswith("Revision number"))


if __name__ == "__main__":
    unittest.main()
