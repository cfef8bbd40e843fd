"""The MSI of an application folder holds the same bytes however often it is built: the
package tools run under a frozen clock, and the package code comes from the content. The
clock's wrapper is tried again when it could not start."""
import os
import shutil
import tempfile
import unittest

from packtest import write

from zolvane_pack import msi

BUILDS = 20


class ReproducibleMsiTest(unittest.TestCase):
    def test_twenty_builds_of_one_folder_are_byte_for_byte_the_same(self):
        root = tempfile.mkdtemp(prefix="zolvane-msi-")
        self.addCleanup(shutil.rmtree, root)
        folder = os.path.join(root, "Demo")
        write_tree = {
            "Demo.exe": "program",
            "Demo.py": "print('demo')\n",
            "__version__": '{"version": "1.0"}',
            os.path.join("site-packages", "demo.py"): "x = 1\n",
        }
        for path, text in write_tree.items():
            os.makedirs(os.path.dirname(os.path.join(folder, path)), exist_ok=True)
            write(os.path.join(folder, path), text)
        built = set()
        for n in range(BUILDS):
            target = os.path.join(root, "Demo-%d.msi" % n)
            msi.build_msi(folder, target, "Demo", "1.0.0")
            with open(target, "rb") as f:
                built.add(f.read())
        self.assertEqual(
            len(built), 1, "%d different packages from %d builds" % (len(built), BUILDS)
        )


# A faketime whose first start fails as the wrapper does when a killed faketime left its
# semaphore behind under this process id; later starts run the command.
STALE_WRAPPER = """#!/bin/sh
if [ ! -e "$MARK" ]; then
    : > "$MARK"
    echo "faketime: Failed to create semaphore: File exists" >&2
    echo "The faketime wrapper only works on platforms that support the sem_open()" >&2
    echo "system call. However, you may LD_PRELOAD libfaketime without using this wrapper." >&2
    exit 1
fi
shift 2
exec "$@"
"""


class FrozenClockTest(unittest.TestCase):
    def test_a_wrapper_that_could_not_start_is_tried_again(self):
        root = tempfile.mkdtemp(prefix="zolvane-faketime-")
        self.addCleanup(shutil.rmtree, root)
        write(os.path.join(root, "faketime"), STALE_WRAPPER)
        os.chmod(os.path.join(root, "faketime"), 0o755)
        env = dict(os.environ, PATH=root + os.pathsep + os.environ["PATH"])
        env["MARK"] = os.path.join(root, "failed once")
        done = msi.frozen("2020-01-01 00:00:00", ["echo", "ran"], env=env)
        self.assertEqual((done.returncode, done.stdout), (0, "ran\n"))
        # A command's own failure is not tried again.
        env["MARK"] = os.path.join(root, "failed once")  # already there: the wrapper runs it
        failed = msi.frozen("2020-01-01 00:00:00", ["sh", "-c", "echo no; exit 3"], env=env)
        self.assertEqual((failed.returncode, failed.stdout), (3, "no\n"))


if __name__ == "__main__":
    unittest.main()
