"""The cache of byte-compiled standard libraries: a build whose inputs did not change takes
its `pythonXY.zip` from the cache and gives the very bytes of an uncached build; whatever
decides those bytes invalidates an entry; a damaged entry is made again.

A small runtime folder stands in for a real one: stand-in DLLs and a `Lib/` of a few
modules, compiled by this interpreter through a wrapper that logs each time it runs
bytecode.py, which is how a test tells a compiled library from a cached one."""
import os
import shutil
import stat
import sys
import tempfile
import threading
import unittest
import zipfile
from typing import Dict, Optional, Tuple

from packtest import LAUNCHER, MODULE, differences, make_sources, pack, read, write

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
            self.fail("these tests need the Windows build: configure with -DZOLVANE_WINDOWS_PYTHON38=...")
        self.root = tempfile.mkdtemp(prefix="zolvane-pack-cache-")
        self.addCleanup(shutil.rmtree, self.root)
        self.runtime = os.path.join(self.root, "runtime")
        for name, text in dict(LIB, **{"../python3.dll": "stand-in", "../python3%d.dll" % sys.version_info[1]:
                                       "stand-in", "../_socket.pyd": "stand-in"}).items():
            path = os.path.normpath(os.path.join(self.runtime, "Lib", name))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            write(path, text)
        self.sources = make_sources(self.root, "1.0")
        self.log = os.path.join(self.root, "compiler.log")
        self.compiler = os.path.join(self.root, "python-logged")
        write(self.compiler, '#!/bin/sh\necho "$@" >> "%s"\nexec "%s" "$@"\n' % (self.log, sys.executable))
        os.chmod(self.compiler, stat.S_IRWXU)
        self.cache = os.path.join(self.root, "cache")
        self.builds = 0

    def build(self, *extra: str, env: Optional[Dict[str, str]] = None) -> Tuple[str, bool]:
        """Builds the application into a fresh OUT; returns OUT/Demo and whether bytecode.py ran."""
        self.builds += 1
        out = os.path.join(self.root, "out-%d" % self.builds)
        if os.path.exists(self.log):
            os.remove(self.log)
        done = pack("build", "--name", "Demo", "--entry", "app.main:main", "--source", self.sources,
                    "--runtime", self.runtime, "--launcher", LAUNCHER, "--module", MODULE, "--python", self.compiler,
                    "--out", out, *extra, env=dict({"ZOLVANE_PACK_CACHE": self.cache}, **(env or {})))
        self.assertEqual(done.returncode, 0, done.stderr)
        compiled = os.path.exists(self.log) and "bytecode.py" in read(self.log).decode()
        return os.path.join(out, "Demo"), compiled

    def library(self, folder: str) -> bytes:
        return read(os.path.join(folder, "runtime", LIBRARY))

    def entries(self, cache: Optional[str] = None) -> list:
        cache = cache or self.cache
        return sorted(os.listdir(cache)) if os.path.isdir(cache) else []

    def test_a_rebuild_takes_the_library_from_the_cache_byte_for_byte(self):
        first, compiled = self.build("--msi")
        self.assertTrue(compiled)
        with zipfile.ZipFile(os.path.join(first, "runtime", LIBRARY)) as archive:
            self.assertEqual(sorted(archive.namelist()),
                             ["os_stand_in.pyc", "pkg/__init__.pyc", "pkg/extra.pyc", "pkg/mod.pyc"])
        entries = self.entries()
        self.assertEqual(len(entries), 1, entries)
        entry = read(os.path.join(self.cache, entries[0]))
        cached, compiled = self.build("--msi")
        self.assertFalse(compiled, "the second build compiled the library again")
        uncached, compiled = self.build("--msi", "--no-cache")
        self.assertTrue(compiled, "--no-cache took the library from the cache")
        self.assertEqual(read(os.path.join(self.cache, entries[0])), entry, "--no-cache wrote the cache")
        for other in (cached, uncached):
            self.assertEqual(differences(first, other), [])
            for suffix in (".zip", ".msi"):
                made = [os.path.join(os.path.dirname(folder), "Demo-1.0.0" + suffix) for folder in (first, other)]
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
            return lambda: os.rename(os.path.join(self.runtime, "Lib", old), os.path.join(self.runtime, "Lib", new))

        env = {}
        cases = [
            ("a module's content, same size and time", rewrite_same_size_and_time("pkg/mod.py", "1", "2"), True),
            ("nothing", lambda: None, False),
            # Its place among the sorted sources stays: only its name tells it.
            ("a module's name, same content", rename("pkg/extra.py", "pkg/extras.py"), True),
            ("a module added", lambda: write(os.path.join(self.runtime, "Lib", "added.py"), "X = 1\n"), True),
            ("SOURCE_DATE_EPOCH, which dates the entries", lambda: env.update(SOURCE_DATE_EPOCH="1500000000"), True),
            ("a module of the left-out test suite", rewrite_same_size_and_time("test/test_left_out.py", "1", "2"),
             False),
        ]
        self.build()
        for case, change, invalidates in cases:
            with self.subTest(case):
                change()
                folder, compiled = self.build(env=env)
                self.assertEqual(compiled, invalidates)
                reference, _ = self.build("--no-cache", env=env)
                self.assertTrue(self.library(folder) == self.library(reference),
                                "the library is not the one an uncached build makes")
                self.assertEqual(differences(folder, reference), [])

    def test_a_damaged_entry_is_made_again(self):
        folder, _ = self.build()
        library = self.library(folder)
        entry, = self.entries()
        path = os.path.join(self.cache, entry)
        whole = read(path)
        middle = len(whole) // 2
        damages = [
            ("truncated", whole[:middle]),
            ("a byte of the zip flipped", whole[:middle] + bytes([whole[middle] ^ 1]) + whole[middle + 1:]),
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
        entry, = self.entries()  # no temporary file left beside it
        folder, compiled = self.build()
        self.assertFalse(compiled)
        self.assertTrue(self.library(folder) == self.library(made[0][0]))

    def test_where_the_cache_lives(self):
        home, xdg, given = (os.path.join(self.root, name) for name in ("home", "xdg", "given"))
        blocked = os.path.join(self.root, "a-file")
        write(blocked, "a file where the cache folder would go")
        places = {"given": given, "xdg": os.path.join(xdg, "zolvane-pack"),
                  "home": os.path.join(home, ".cache", "zolvane-pack")}
        # An empty variable counts as unset.
        cases = [
            ("ZOLVANE_PACK_CACHE", {"ZOLVANE_PACK_CACHE": given, "XDG_CACHE_HOME": xdg, "HOME": home}, [], "given"),
            ("XDG_CACHE_HOME", {"ZOLVANE_PACK_CACHE": "", "XDG_CACHE_HOME": xdg, "HOME": home}, [], "xdg"),
            ("the home folder", {"ZOLVANE_PACK_CACHE": "", "XDG_CACHE_HOME": "", "HOME": home}, [], "home"),
            ("--no-cache", {"ZOLVANE_PACK_CACHE": given, "XDG_CACHE_HOME": xdg, "HOME": home}, ["--no-cache"], None),
            ("a cache that cannot be written", {"ZOLVANE_PACK_CACHE": blocked}, [], None),
        ]
        for case, env, extra, expected in cases:
            with self.subTest(case):
                for place in (home, xdg, given):
                    shutil.rmtree(place, ignore_errors=True)
                for round in range(2):
                    _, compiled = self.build(*extra, env=env)
                    self.assertEqual(compiled, expected is None or round == 0, "build %d" % (round + 1))
                for label, place in places.items():
                    self.assertEqual(len(self.entries(place)), 1 if label == expected else 0, label)


if __name__ == "__main__":
    unittest.main()
