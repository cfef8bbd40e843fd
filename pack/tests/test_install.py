"""zolvane-pack installs offline with pip into a fresh CPython 3.8 environment, as a console
script and as `python -m zolvane_pack`, and the launcher and update module installed with
it are its defaults."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from packtest import LAUNCHER, MODULE, PACK, RUNTIME, make_sources, read


class InstallTest(unittest.TestCase):
    def test_pip_install_gives_a_working_tool_with_its_defaults(self):
        with tempfile.TemporaryDirectory(prefix="zolvane-pack-install-") as place:
            project = shutil.copytree(
                PACK,
                os.path.join(place, "pack"),
                ignore=shutil.ignore_patterns("tests", "data", "__pycache__"),
            )
            os.makedirs(os.path.join(project, "zolvane_pack", "data"))
            for given in (LAUNCHER, MODULE):
                shutil.copy(given, os.path.join(project, "zolvane_pack", "data"))
            venv = os.path.join(place, "venv")
            subprocess.run([sys.executable, "-m", "venv", venv], check=True)
            env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
            installed = subprocess.run(
                [
                    os.path.join(venv, "bin", "python"),
                    "-m",
                    "pip",
                    "install",
                    "--no-index",
                    "--no-build-isolation",
                    project,
                ],
                env=env,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                universal_newlines=True,
                timeout=300,
            )
            self.assertEqual(installed.returncode, 0, installed.stdout)
            for command in (
                [os.path.join(venv, "bin", "zolvane-pack")],
                [os.path.join(venv, "bin", "python"), "-m", "zolvane_pack"],
            ):
                with self.subTest(command[-1]):
                    done = subprocess.run(
                        command + ["build", "--help"],
                        env=env,
                        cwd=place,
                        stdout=subprocess.PIPE,
                        universal_newlines=True,
                    )
                    self.assertEqual(done.returncode, 0)
                    self.assertIn("--entry MODULE:FUNCTION", done.stdout)
            out = os.path.join(place, "out")
            done = subprocess.run(
                [
                    os.path.join(venv, "bin", "zolvane-pack"),
                    "build",
                    "--name",
                    "Demo",
                    "--entry",
                    "app.main:main",
                    "--source",
                    make_sources(place, "1.0"),
                    "--runtime",
                    RUNTIME,
                    "--out",
                    out,
                ],
                env=env,
                cwd=place,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                universal_newlines=True,
                timeout=300,
            )
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(
                read(os.path.join(out, "Demo", "lib", "delvarine.cp38-win_amd64.pyd")), read(MODULE)
            )


if __name__ == "__main__":
    unittest.main()
