"""Failing imports in one process, a thousand at a time, hold on to nothing."""
import unittest

import support

MEASURED = 900  # after the imports that fill the caches

CHILD = (
    "MEASURED = %d\n" % MEASURED
    + """
import builtins, gc, os, sys

# The caches fill within 100 imports on 3.8; later versions' import system takes up to a
# thousand to settle (the reference shows the same).
WARM = 100 if sys.version_info[:2] == (3, 8) else 1000

# Objects every run takes references to; a reference kept per run shows as a growing count.
# Immortal objects (3.12 on) are left out: their count starts near 2**32 and means nothing, and
# code built against an older version's stable ABI moves it, as PEP 683 allows for.
watched = {"open": open, "print": print, "empty tuple": (), "builtins": builtins,
           "interned name": sys.intern("need_copy"), "json": __import__("json"),
           "json.dumps": __import__("json").dumps}
watched = {name: value for name, value in watched.items() if sys.getrefcount(value) < 1 << 31}

def counts():
    gc.collect()
    return dict(objects=len(gc.get_objects()), blocks=sys.getallocatedblocks(),
                refs={name: sys.getrefcount(value) for name, value in watched.items()})

# In the way of this process's temporary file, so that a version file to rewrite fails at line 22.
os.mkdir("__version__.%d.tmp" % os.getpid())

def fail(i):
    # In turn a failure at line 5 (no version file), at line 22 before the version file is read
    # back (no version member), at line 22 after it (a record to rewrite) and at line 9 (an
    # update to apply, with no staging folder).
    if i % 4 == 0:
        if os.path.exists("__version__"):
            os.remove("__version__")
    else:
        with open("__version__", "w") as out:
            out.write(['{"need_copy": false}', '{"version": 1, "x": 1}', '{"version": 1, "need_copy": 1}'][i % 4 - 1])
    try:
        import delvarine
    except (FileNotFoundError, KeyError, FileExistsError):
        return
    raise AssertionError("the import did not fail")

for i in range(WARM):
    fail(i)
before = counts()
for i in range(MEASURED):
    fail(i)
middle = counts()
for i in range(MEASURED):
    fail(i)
after = counts()
os.rmdir("__version__.%d.tmp" % os.getpid())
with open("__version__", "w") as out:
    out.write('{"version": 1}')
import delvarine
report(before=before, middle=middle, after=after, good=delvarine.now_version_data, version=list(sys.version_info[:2]))
"""
)


class MemoryTest(support.CaseDirTest):
    def test_failing_imports_leave_no_growing_count(self):
        facts = self.run_compiled(CHILD)
        before, middle, after = facts["before"], facts["middle"], facts["after"]
        self.assertEqual(after["refs"], before["refs"])
        # A leak of one object per import would add MEASURED in each of the two runs; the import
        # machinery itself keeps a few blocks now and then (the pure-Python module shows the
        # same), a few more on the versions after 3.8, and on a busy machine now and then fills
        # a cache once (some 250 blocks: an ABC's weak references). That fills one run, not both.
        noise = MEASURED // 10 if facts["version"] == [3, 8] else MEASURED // 5
        for count in ("objects", "blocks"):
            grown = min(middle[count] - before[count], after[count] - middle[count])
            self.assertLess(grown, noise, count)
        self.assertEqual(facts["good"], {"version": 1})


if __name__ == "__main__":
    unittest.main()
