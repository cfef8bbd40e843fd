"""The MSI of an application folder holds the same bytes however often it is built: the
package tools run under a frozen clock, and the package code comes from the content."""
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


if __name__ == "__main__":
    unittest.main()
