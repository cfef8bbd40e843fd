"""The tool's cache: a build whose inputs did not change takes its `pythonXY.zip` and the
deflated members of its zip from the cache and gives the very bytes of an uncached build;
whatever decides those bytes invalidates an entry; a damaged entry is made again; the
cache is pruned.

A small runtime folder stands in for a real one: stand-in DLLs and a `Lib/` of a few
modules, compiled by this interpreter through a wrapper that logs each time it runs
bytecode.py, which is how a test tells a compiled library from a cached one."""
import hashlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile
from typing import Dict, Optional, Tuple
from unittest import mock

from packtest import (
    LAUNCHER,
    MODULE,
    PACK,
    build_arguments,
    differences,
    make_sources,
    pack,
    read,
    write,
)

from testing import prerequisites
from testing.staging import staging_files
from zolvane_pack import archive, cache, digests

VERSION = "3.%d" % sys.version_info[1]
LIBRARY = "python3%d.zip" % sys.version_info[1]
LIB = {
    "os_stand_in.py": "NAME = 'os'\n",
    "pkg/__init__.py": "",
    "pkg/mod.py": "VALUE = 1\n",
    "pkg/extra.py": "def f():\n    return {'a', 'b', 'c'}\n",
    "test/test_left_out.py": "LEFT_OUT = 1\n",
}


class CacheTest(unittest.TestCase):
    def setUp(self):
        if not (LAUNCHER and MODULE):
            self.fail(
                "these tests need the Windows build: configure with -DZOLVANE_WINDOWS_PYTHON38=..."
            )
        self.root = tempfile.mkdtemp(prefix="zolvane-pack-cache-")
        self.addCleanup(shutil.rmtree, self.root)
        self.runtime = os.path.join(self.root, "runtime")
        for name, text in dict(
            LIB,
            **{
                "../python3.dll": "stand-in",
                "../python3%d.dll" % sys.version_info[1]: "stand-in",
                "../_socket.pyd": "stand-in",
                "../_ctypes.pyd": "stand-in",
            },
        ).items():
            path = os.path.normpath(os.path.join(self.runtime, "Lib", name))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            write(path, text)
        self.sources = make_sources(self.root, "1.0")
        self.log = os.path.join(self.root, "compiler.log")
        self.compiler = os.path.join(self.root, "python-logged")
        write(
            self.compiler,
            '#!/bin/sh\necho "$@" >> "%s"\nexec "%s" "$@"\n' % (self.log, sys.executable),
        )
        os.chmod(self.compiler, stat.S_IRWXU)
        self.cache = os.path.join(self.root, "cache")
        self.builds = 0

    def build(
        self, *extra: str, env: Optional[Dict[str, str]] = None, out: Optional[str] = None
    ) -> Tuple[str, bool]:
        """Builds the application into `out`, else a fresh OUT; returns OUT/Demo and whether
        bytecode.py ran. What the tool printed is left in `said`, its compiler's log in `logged`."""
        self.builds += 1
        out = out or os.path.join(self.root, "out-%d" % self.builds)
        if os.path.exists(self.log):
            os.remove(self.log)
        done = pack(
            *build_arguments(
                self.sources, out, "--runtime", self.runtime, "--python", self.compiler, *extra
            ),
            env=dict({"ZOLVANE_PACK_CACHE": self.cache}, **(env or {})),
        )
        self.assertEqual(done.returncode, 0, done.stderr)
        self.said, self.logged = (
            done.stdout,
            read(self.log).decode() if os.path.exists(self.log) else "",
        )
        compiled = "bytecode.py" in self.logged
        return os.path.join(out, "Demo"), compiled

    def library(self, folder: str) -> bytes:
        return read(os.path.join(folder, "runtime", LIBRARY))

    def entries(self, cache_folder: Optional[str] = None) -> list:
        """What the cache holds but the deflated zip members, site-packages bytecode and the
        records of the outputs: library entries and leftovers."""
        cache_folder = cache_folder or self.cache
        return (
            sorted(
                name
                for name in os.listdir(cache_folder)
                if not name.endswith((archive.MEMBER, cache.SITE_PYC)) and name != cache.RECORDS
            )
            if os.path.isdir(cache_folder)
            else []
        )

    def members(self) -> list:
        return sorted(name for name in os.listdir(self.cache) if name.endswith(archive.MEMBER))

    def zipped(self, folder: str) -> bytes:
        return read(os.path.join(os.path.dirname(folder), "Demo-1.0.0.zip"))

    def test_a_changed_member_of_the_same_size_and_time_reaches_the_zip(self):
        path = os.path.join(self.sources, "app", "data.txt")
        write(
            path, "".join("line %d of the data\n" % n for n in range(400))
        )  # well above archive.SMALL
        before = os.stat(path)
        self.build()
        self.assertTrue(self.members(), "no member was kept")
        write(path, read(path).decode().replace("line 7 ", "line 8 "))
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
        self.assertEqual(os.path.getsize(path), before.st_size)
        folder, _ = self.build()
        with zipfile.ZipFile(os.path.join(os.path.dirname(folder), "Demo-1.0.0.zip")) as made:
            self.assertEqual(made.read("Demo/site-packages/app/data.txt"), read(path))
        reference, _ = self.build("--no-cache")
        self.assertTrue(
            self.zipped(folder) == self.zipped(reference),
            "the zip is not the one an uncached build makes",
        )

    def test_the_prune_keeps_what_the_last_build_used(self):
        foreign = os.path.join(self.cache, "notes.txt")  # a file of the user's in the folder given
        self.build()
        write(foreign, "not an entry")
        first = set(os.listdir(self.cache))
        # Another launcher (its version resource) and another library: entries of their own.
        write(os.path.join(self.runtime, "Lib", "added.py"), "X = 1\n")
        folder, _ = self.build("--version", "2.0", env={"ZOLVANE_PACK_CACHE_LIMIT": "0"})
        second = set(os.listdir(self.cache))
        self.assertTrue(first - second - {"notes.txt"}, "nothing of the first build was removed")
        self.assertIn("notes.txt", second)
        fresh = os.path.join(self.root, "fresh")
        self.build("--version", "2.0", env={"ZOLVANE_PACK_CACHE": fresh})
        self.assertEqual(
            second - {"notes.txt"}, set(os.listdir(fresh)), "the prune removed what the build used"
        )
        # What remains serves the same build, whole.
        again, compiled = self.build("--version", "2.0", env={"ZOLVANE_PACK_CACHE_LIMIT": "0"})
        self.assertFalse(compiled)
        self.assertEqual(set(os.listdir(self.cache)), second)
        self.assertEqual(
            read(os.path.join(os.path.dirname(again), "Demo-2.0.zip")),
            read(os.path.join(os.path.dirname(folder), "Demo-2.0.zip")),
        )
        # Under the default limit nothing of this size goes.
        self.build()
        self.assertTrue(second <= set(os.listdir(self.cache)))

    def test_a_rebuild_takes_the_library_from_the_cache_byte_for_byte(self):
        first, compiled = self.build("--msi")
        self.assertTrue(compiled)
        with zipfile.ZipFile(os.path.join(first, "runtime", LIBRARY)) as archive:
            self.assertEqual(
                sorted(archive.namelist()),
                ["os_stand_in.pyc", "pkg/__init__.pyc", "pkg/extra.pyc", "pkg/mod.pyc"],
            )
        entries = self.entries()
        self.assertEqual(len(entries), 1, entries)
        entry = read(os.path.join(self.cache, entries[0]))
        cached, compiled = self.build("--msi")
        self.assertFalse(compiled, "the second build compiled the library again")
        uncached, compiled = self.build("--msi", "--no-cache")
        self.assertTrue(compiled, "--no-cache took the library from the cache")
        self.assertEqual(
            read(os.path.join(self.cache, entries[0])), entry, "--no-cache wrote the cache"
        )
        for other in (cached, uncached):
            self.assertEqual(differences(first, other), [])
            for suffix in (".zip", ".msi"):
                made = [
                    os.path.join(os.path.dirname(folder), "Demo-1.0.0" + suffix)
                    for folder in (first, other)
                ]
                self.assertTrue(read(made[0]) == read(made[1]), "the %s files differ" % suffix)

    def test_what_decides_the_library_invalidates_its_entry(self):
        def rewrite_same_size_and_time(name: str, old: str, new: str):
            def change():
                path = os.path.join(self.runtime, "Lib", name)
                before = os.stat(path)
                write(path, read(path).decode().replace(old, new))
                os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
                self.assertEqual(os.path.getsize(path), before.st_size)

            return change

        def rename(old: str, new: str):
            return lambda: os.rename(
                os.path.join(self.runtime, "Lib", old), os.path.join(self.runtime, "Lib", new)
            )

        env = {}
        cases = [
            (
                "a module's content, same size and time",
                rewrite_same_size_and_time("pkg/mod.py", "1", "2"),
                True,
            ),
            ("nothing", lambda: None, False),
            # Its place among the sorted sources stays: only its name tells it.
            ("a module's name, same content", rename("pkg/extra.py", "pkg/extras.py"), True),
            (
                "a module added",
                lambda: write(os.path.join(self.runtime, "Lib", "added.py"), "X = 1\n"),
                True,
            ),
            (
                "SOURCE_DATE_EPOCH, which dates the entries",
                lambda: env.update(SOURCE_DATE_EPOCH="1500000000"),
                True,
            ),
            (
                "a module of the left-out test suite",
                rewrite_same_size_and_time("test/test_left_out.py", "1", "2"),
                False,
            ),
        ]
        self.build()
        for case, change, invalidates in cases:
            with self.subTest(case):
                change()
                folder, compiled = self.build(env=env)
                self.assertEqual(compiled, invalidates)
                reference, _ = self.build("--no-cache", env=env)
                self.assertTrue(
                    self.library(folder) == self.library(reference),
                    "the library is not the one an uncached build makes",
                )
                self.assertEqual(differences(folder, reference), [])

    def test_a_damaged_entry_is_made_again(self):
        folder, _ = self.build()
        library = self.library(folder)
        (entry,) = self.entries()
        path = os.path.join(self.cache, entry)
        whole = read(path)
        middle = len(whole) // 2
        damages = [
            ("truncated", whole[:middle]),
            (
                "a byte of the zip flipped",
                whole[:middle] + bytes([whole[middle] ^ 1]) + whole[middle + 1 :],
            ),
            ("a byte of the digest flipped", bytes([whole[0] ^ 1]) + whole[1:]),
            ("empty", b""),
        ]
        for case, damaged in damages:
            with self.subTest(case):
                with open(path, "wb") as f:
                    f.write(damaged)
                folder, compiled = self.build()
                self.assertTrue(compiled, "the damaged entry was taken")
                self.assertTrue(self.library(folder) == library)
                self.assertEqual(self.entries(), [entry])
                self.assertTrue(read(path) == whole, "the entry was not made again")
                folder, compiled = self.build()
                self.assertFalse(compiled)
                self.assertTrue(self.library(folder) == library)

    def test_two_builds_at_once_leave_one_whole_entry(self):
        made = []

        def build():
            made.append(self.build())

        threads = [threading.Thread(target=build) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(len(made), 2)
        self.assertEqual(differences(made[0][0], made[1][0]), [])
        (entry,) = self.entries()  # no temporary file left beside it
        folder, compiled = self.build()
        self.assertFalse(compiled)
        self.assertTrue(self.library(folder) == self.library(made[0][0]))

    def test_where_the_cache_lives(self):
        home, xdg, given = (os.path.join(self.root, name) for name in ("home", "xdg", "given"))
        blocked = os.path.join(self.root, "a-file")
        write(blocked, "a file where the cache folder would go")
        places = {
            "given": given,
            "xdg": os.path.join(xdg, "zolvane-pack"),
            "home": os.path.join(home, ".cache", "zolvane-pack"),
        }
        # An empty variable counts as unset.
        cases = [
            (
                "ZOLVANE_PACK_CACHE",
                {"ZOLVANE_PACK_CACHE": given, "XDG_CACHE_HOME": xdg, "HOME": home},
                [],
                "given",
            ),
            (
                "XDG_CACHE_HOME",
                {"ZOLVANE_PACK_CACHE": "", "XDG_CACHE_HOME": xdg, "HOME": home},
                [],
                "xdg",
            ),
            (
                "the home folder",
                {"ZOLVANE_PACK_CACHE": "", "XDG_CACHE_HOME": "", "HOME": home},
                [],
                "home",
            ),
            (
                "--no-cache",
                {"ZOLVANE_PACK_CACHE": given, "XDG_CACHE_HOME": xdg, "HOME": home},
                ["--no-cache"],
                None,
            ),
            ("a cache that cannot be written", {"ZOLVANE_PACK_CACHE": blocked}, [], None),
        ]
        for case, env, extra, expected in cases:
            with self.subTest(case):
                for place in (home, xdg, given):
                    shutil.rmtree(place, ignore_errors=True)
                for round in range(2):
                    _, compiled = self.build(*extra, env=env)
                    self.assertEqual(
                        compiled, expected is None or round == 0, "build %d" % (round + 1)
                    )
                for label, place in places.items():
                    self.assertEqual(len(self.entries(place)), 1 if label == expected else 0, label)

    def outputs(self, out: str) -> dict:
        """Everything in OUT as it is: name -> mode, modification time and, for a file, its bytes."""
        found = {}
        for top, folders, names in os.walk(out):
            for name in folders + names + ([] if top != out else ["."]):
                path = os.path.normpath(os.path.join(top, name))
                status = os.lstat(path)
                found[os.path.relpath(path, out)] = (
                    status.st_mode,
                    status.st_mtime_ns,
                    read(path) if stat.S_ISREG(status.st_mode) else None,
                )
        return found

    def assert_as_uncached(self, folder: str, *extra: str, env: Optional[Dict[str, str]] = None):
        reference, _ = self.build("--no-cache", *extra, env=env)
        self.assertEqual(differences(folder, reference), [])
        for suffix in (".zip", ".msi") if "--msi" in extra else (".zip",):
            made = [
                os.path.join(os.path.dirname(place), "Demo-1.0.0" + suffix)
                for place in (folder, reference)
            ]
            self.assertTrue(
                read(made[0]) == read(made[1]),
                "the %s is not the one an uncached build makes" % suffix,
            )

    def test_an_unchanged_rebuild_leaves_out_as_it_is(self):
        out = os.path.join(self.root, "out")
        folder, _ = self.build("--msi", out=out)
        self.assertNotIn("up to date", self.said)
        before = self.outputs(out)
        self.assertIn("Demo-1.0.0.msi", before)
        _, compiled = self.build("--msi", out=out)
        self.assertEqual(self.said, "up to date: %s\n" % folder)
        self.assertFalse(
            compiled or "site_compiler.py" in self.logged, "the up-to-date build compiled"
        )
        self.assertEqual(self.outputs(out), before, "the up-to-date build changed OUT")
        # --no-cache always builds, into the same bytes.
        self.build("--msi", "--no-cache", out=out)
        self.assertIn("made %s" % folder, self.said)
        self.assert_as_uncached(folder, "--msi")

    def test_what_makes_out_out_of_date(self):
        out = os.path.join(self.root, "out")
        folder = os.path.join(out, "Demo")

        def same_size_and_time(path: str, change):
            def rewrite():
                before = os.stat(path)
                data = read(path)
                with open(path, "wb") as f:
                    f.write(change(data))
                os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
                self.assertEqual(os.path.getsize(path), before.st_size)

            return rewrite

        def flip(data: bytes) -> bytes:
            return data[:-2] + bytes([data[-2] ^ 1]) + data[-1:]

        cases = [
            ("an option's value", lambda: None, ["--company", "Other Company"]),
            (
                "a source's byte, same size and time",
                same_size_and_time(
                    os.path.join(self.sources, "greeting.py"),
                    lambda data: data.replace(b"1.0", b"1.1"),
                ),
                [],
            ),
            (
                "a library source's byte, same size and time",
                same_size_and_time(
                    os.path.join(self.runtime, "Lib", "pkg", "mod.py"),
                    lambda data: data.replace(b"1", b"2"),
                ),
                [],
            ),
            (
                "a file the application wrote into OUT/NAME",
                lambda: write(
                    os.path.join(
                        folder, "__pycache__", "Demo.cpython-3%d.pyc" % sys.version_info[1]
                    ),
                    "written",
                ),
                [],
            ),
            (
                "a byte of OUT/NAME, same size and time",
                same_size_and_time(os.path.join(folder, "Demo.py"), flip),
                [],
            ),
            (
                "a byte of the zip, same size and time",
                same_size_and_time(os.path.join(out, "Demo-1.0.0.zip"), flip),
                [],
            ),
            ("the zip removed", lambda: os.remove(os.path.join(out, "Demo-1.0.0.zip")), []),
            ("a mode in OUT/NAME", lambda: os.chmod(os.path.join(folder, "Demo.exe"), 0o755), []),
        ]
        for case, change, extra in cases:
            with self.subTest(case):
                self.build(out=out)  # as the last case left it: built anew or up to date
                self.build(out=out)
                self.assertIn("up to date", self.said)
                change()  # and the option, if any, given from here on
                self.build(*extra, out=out)
                self.assertIn("made %s" % folder, self.said)
                self.assertNotIn("up to date", self.said)
                self.assert_as_uncached(folder, *extra)
                self.build(*extra, out=out)  # and what it made is recorded
                self.assertIn("up to date", self.said)

    def test_an_input_rewritten_under_its_time_is_seen_with_the_digests_kept(self):
        out = os.path.join(self.root, "out")
        self.build(out=out)
        # Once the inputs have not changed for the margin, a check keeps their digests.
        time.sleep(digests.Digests.SETTLED_NS / 1e9 + 0.5)
        self.build(out=out)
        records = os.listdir(os.path.join(self.cache, cache.RECORDS))
        self.assertEqual(len([n for n in records if n.endswith(digests.DIGESTS)]), 1, records)
        self.build(out=out)
        self.assertIn("up to date", self.said)
        path = os.path.join(self.sources, "greeting.py")
        before = os.stat(path)
        data = read(path)
        with open(path, "wb") as f:
            f.write(data.replace(b"1.0", b"1.1"))
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
        self.build(out=out)
        self.assertIn("made %s" % os.path.join(out, "Demo"), self.said)

    def test_bytecode_the_interpreter_writes_into_an_input_changes_nothing(self):
        # Copies leave __pycache__ out, so it is no input: a build beside a process that
        # imports a source (or the tool's own code) meanwhile must not see it come and go.
        out = os.path.join(self.root, "out")
        self.build(out=out)
        self.build(out=out)
        self.assertIn("up to date", self.said)
        write(os.path.join(self.sources, "app", "__pycache__", "main.cpython-38.pyc"), "written")
        self.build(out=out)
        self.assertIn("up to date", self.said)

    def test_bytecode_from_the_cache_is_byte_for_byte(self):
        def bytecode(folder: str) -> dict:
            return {
                os.path.relpath(os.path.join(top, name), folder): read(os.path.join(top, name))
                for top, _, names in os.walk(folder)
                for name in names
                if name.endswith(".pyc") and not top.startswith(os.path.join(folder, "runtime"))
            }

        client_modules = len(
            [n for n in os.listdir(os.path.join(PACK, "zolvane_update")) if n.endswith(".py")]
        )
        first, _ = self.build()
        self.assertIn("site_compiler.py", self.logged)
        # the launcher's bootstrap, the script, app/__init__, app/main, greeting, each module of
        # the staging package and of the client
        sources = 5 + len(staging_files()) + client_modules
        self.assertEqual(len(bytecode(first)), sources, bytecode(first))
        self.assertEqual(
            len([n for n in os.listdir(self.cache) if n.endswith(cache.SITE_PYC)]), sources
        )
        cached, _ = self.build()
        self.assertNotIn(
            "site_compiler.py",
            self.logged,
            "the site-packages compiler ran with every module cached",
        )
        uncached, _ = self.build("--no-cache")
        self.assertIn("site_compiler.py", self.logged)
        self.assertTrue(bytecode(cached) == bytecode(uncached) == bytecode(first))
        self.assertEqual(differences(cached, uncached), [])
        # One source changed (same size and time): only it is compiled, and the bytes are still an uncached build's.
        path = os.path.join(self.sources, "greeting.py")
        before = os.stat(path)
        write(path, read(path).decode().replace("1.0", "1.1"))
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
        changed, _ = self.build()
        self.assertIn("site_compiler.py", self.logged)
        self.assertEqual(
            len([n for n in os.listdir(self.cache) if n.endswith(cache.SITE_PYC)]), sources + 1
        )
        self.assertNotEqual(bytecode(changed), bytecode(cached))
        self.assert_as_uncached(changed)


class ZipWriterTest(unittest.TestCase):
    """archive.write_zip in-process: its bytes are zipfile's, with or without the cache of
    deflated members, and a damaged member entry is never shipped."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zolvane-pack-zip-")
        self.addCleanup(shutil.rmtree, self.root)
        self.tree = os.path.join(self.root, "tree")
        self.cache = os.path.join(self.root, "cache")
        big = "".join("%d squared is %d\n" % (n, n * n) for n in range(3000)).encode()
        for name, data in {
            "empty": b"",
            "small.py": b"X = 1\n",
            "big.txt": big,
            "lib/inner.zip": big[:5000],
            "lib/\u00e9t\u00e9.txt": big[100:9000],
            "folder/deep/binary.pyd": os.urandom(4096),
            "big-copy.txt": big,
        }.items():
            path = os.path.join(self.tree, *name.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        os.makedirs(os.path.join(self.tree, "empty-folder"))
        patched = mock.patch.dict(os.environ, {cache.ENV: self.cache})
        patched.start()
        self.addCleanup(patched.stop)

    def write(self, prefix: str = "App/", folders: bool = True, use_cache: bool = True) -> bytes:
        path = os.path.join(self.root, "made.zip")
        store = cache.Cache(self.cache if use_cache else None)
        archive.write_zip(self.tree, path, store, prefix=prefix, folders=folders)
        return read(path)

    def reference(self, prefix: str = "App/", folders: bool = True) -> bytes:
        path = os.path.join(self.root, "zipfile.zip")
        archive._write_with_zipfile(self.tree, archive.tree(self.tree), path, prefix, folders)
        return read(path)

    def test_the_zip_has_zipfiles_bytes_cached_or_not(self):
        for prefix, folders in (("App/", True), ("", False)):
            reference = self.reference(prefix, folders)
            for case in ("uncached", "filling the cache", "from the cache"):
                with self.subTest(prefix=prefix, case=case):
                    made = self.write(prefix, folders, use_cache=case != "uncached")
                    self.assertTrue(made == reference, "the zip differs from zipfile's")
        # One entry for each content deflated of 1 KiB or more: big-copy.txt shares big.txt's.
        self.assertEqual(len(os.listdir(self.cache)), 3)
        path = os.path.join(self.root, "made.zip")
        with open(path, "wb") as f:
            f.write(self.write())
        with zipfile.ZipFile(path) as made:
            self.assertIsNone(made.testzip())
            self.assertEqual(made.read("App/big.txt"), read(os.path.join(self.tree, "big.txt")))
        unzip = prerequisites.program("unzip", "unzip")  # a reader that is not Python's
        done = subprocess.run([unzip, "-t", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(done.returncode, 0, done.stdout)

    def test_a_damaged_member_entry_is_made_again(self):
        reference = self.reference()
        self.write()
        entries = {name: read(os.path.join(self.cache, name)) for name in os.listdir(self.cache)}
        name = max(entries, key=lambda n: len(entries[n]))
        whole = entries[name]
        other = next(data for n, data in entries.items() if len(data) != len(whole))
        middle = len(whole) // 2
        damages = [
            ("truncated", whole[:middle]),
            (
                "a byte of the deflated data flipped",
                whole[:middle] + bytes([whole[middle] ^ 1]) + whole[middle + 1 :],
            ),
            ("a byte of the digest flipped", bytes([whole[0] ^ 1]) + whole[1:]),
            ("empty", b""),
            ("another member's whole entry", other),
        ]
        for case, damaged in damages:
            with self.subTest(case):
                with open(os.path.join(self.cache, name), "wb") as f:
                    f.write(damaged)
                self.assertTrue(self.write() == reference, "the damaged entry was shipped")
                self.assertTrue(
                    read(os.path.join(self.cache, name)) == whole, "the entry was not made again"
                )

    def test_the_prune_removes_the_least_recently_used_first(self):
        def entry(n: int) -> str:
            return cache.key("test entry", str(n))

        # Five entries of 1 KiB and their digests, 1056 bytes each, in a limit of three.
        with mock.patch.dict(os.environ, {cache.LIMIT_ENV: "3200"}):
            store = cache.Cache(self.cache)
            for n in range(4):
                store.keep(entry(n), ".test", bytes(1024))
                os.utime(os.path.join(self.cache, entry(n) + ".test"), (1000 + n, 1000 + n))
            self.assertIsNotNone(
                store.load(entry(0), ".test")
            )  # the oldest, used again: now the newest
            store.used.clear()  # all of them an earlier build's
            store.keep(entry(4), ".test", bytes(1024))
            store.prune()
        kept = sorted(name for name in os.listdir(self.cache))
        self.assertEqual(kept, sorted(entry(n) + ".test" for n in (0, 3, 4)))


class DigestsTest(unittest.TestCase):
    def test_a_digest_is_taken_again_only_for_a_settled_file_of_the_same_stamp(self):
        root = tempfile.mkdtemp(prefix="zolvane-digests-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        path = os.path.join(root, "input")
        write(path, "the bytes")
        real = hashlib.sha256(b"the bytes").digest()
        found = os.stat(path)
        stamp = digests.Digests.stamp(found)  # device, inode, size, modified, changed
        settled = found.st_ctime_ns + digests.Digests.SETTLED_NS
        table = [
            # label, the stamp recorded, when it was read, the digest the check takes
            ("the same stamp, settled when read", stamp, settled, b"kept"),
            ("the same stamp, read within the margin", stamp, settled - 1, real),
            ("another device", (stamp[0] + 1,) + stamp[1:], settled, real),
            ("another inode", stamp[:1] + (stamp[1] + 1,) + stamp[2:], settled, real),
            ("another size", stamp[:2] + (stamp[2] + 1,) + stamp[3:], settled, real),
            ("another modification time", stamp[:3] + (stamp[3] - 1,) + stamp[4:], settled, real),
            ("another change time", stamp[:4] + (stamp[4] - 1,), settled, real),
        ]
        for label, recorded, read_ns, expected in table:
            with self.subTest(label):
                known = digests.Digests(None)
                known.known = {path: recorded + (read_ns, b"kept")}
                self.assertEqual(digests.contents([digests.Content(path)], known), [expected])


if __name__ == "__main__":
    unittest.main()
