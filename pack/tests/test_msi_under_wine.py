"""The MSI under Wine: `msiexec /i ... /qn` installs the application for the user with a
Start-menu shortcut, the installed program starts, and a newer version's MSI replaces it."""
import glob
import os
import subprocess
import tempfile
import unittest

from packtest import build_app, read_json
from wine import Wine, win

wine = None


def setUpModule():
    global wine
    wine = Wine()


def tearDownModule():
    wine.close()


class MsiTest(unittest.TestCase):
    def install(self, msi: str) -> None:
        done = subprocess.run(["wine", "msiexec", "/i", win(msi), "/qn"], env=wine.env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=300)
        subprocess.run(["wineserver", "-w"], env=wine.env, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout)

    def installed(self, pattern: str) -> list:
        return glob.glob(os.path.join(wine.env["WINEPREFIX"], "drive_c", "users", "*", "AppData", pattern))

    def start_installed(self) -> dict:
        exe, = self.installed(os.path.join("Local", "Demo", "Demo.exe"))
        report = os.path.join(wine.case_folder(), "report.json")
        self.assertEqual(wine.run_desktop(exe, env={"REPORT": win(report)}), (0, []))
        return read_json(report)

    def test_install_start_and_upgrade(self):
        builds = tempfile.mkdtemp(dir=wine.work)
        older, newer = [build_app(builds, version, "--msi") for version in ("1.0", "1.1")]
        self.install(os.path.join(os.path.dirname(older), "Demo-1.0.msi"))
        self.assertEqual(len(self.installed(os.path.join("Roaming", "Microsoft", "Windows", "Start Menu", "Programs",
                                                         "Demo.lnk"))), 1)
        report = self.start_installed()
        self.assertEqual((report["greeting"], report["version_file"]["version"]), ("greeting 1.0", "1.0"))
        # The newer version's modules have the sizes of the older ones, which the started
        # application has just compiled and cached.
        self.install(os.path.join(os.path.dirname(newer), "Demo-1.1.msi"))
        report = self.start_installed()
        self.assertEqual((report["greeting"], report["version_file"]["version"]), ("greeting 1.1", "1.1"))
        self.assertEqual(len(self.installed(os.path.join("Local", "Demo", "Demo.exe"))), 1)


if __name__ == "__main__":
    unittest.main()
