"""The sample application takes in its staged update on its first start only: on CPython 3.8
with the 3.8 update module, or, with ZOLVANE_SAMPLE_PREFIX naming another CPython, with the
stable one."""
import os
import subprocess
import tempfile
import unittest

RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sample", "run")


class SampleTest(unittest.TestCase):
    def test_first_start_applies_the_update_and_the_second_copies_nothing(self):
        with tempfile.TemporaryDirectory() as root:
            app = os.path.join(root, "app")
            other = os.environ.get("ZOLVANE_SAMPLE_PREFIX")
            runtime = (
                [other, "delvarine.abi3.so"] if other else [os.environ["ZOLVANE_PYTHON38_PREFIX"]]
            )
            done = subprocess.run(
                [RUN, app, os.environ["ZOLVANE_POSIX_DIST"]] + runtime,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                timeout=120,
            )
            output = done.stdout.decode()
            self.assertEqual(done.returncode, 0, output)
            first, second = output.split("== second start")
            copy_line = "copy file ./update/update/greeting.py ./site-packages/greeting.py\n"
            self.assertIn("greeting.py\n" + copy_line, first)
            self.assertIn("sample: hello from greeting 2.0\n", first)
            self.assertNotIn("copy file", second)
            self.assertIn("sample: hello from greeting 2.0\n", second)
            self.assertIn(
                'sample: version file now {"version": "2.0", "need_copy": false}\n', second
            )
            self.assertIn("sample: pickled and back Order('tea', 3)\n", second)
            self.assertIn(
                "sample: squares from two worker processes [0, 1, 4, 9, 16, 25]\n", second
            )
            with open(os.path.join(app, "site-packages", "greeting.py")) as f:
                self.assertIn("2.0", f.read())


if __name__ == "__main__":
    unittest.main()
