"""The MSI under Wine: `msiexec /i ... /qn` installs the application for the user with a
Start-menu shortcut, the installed program starts, a newer version's MSI replaces it,
Add/Remove Programs lists it with its icon, publisher, help link and folder, an upgrade keeps
the update state and drops a staged update, and `msiexec /x` removes the application's
folder with all it gained at run time."""
import glob
import os
import subprocess
import tempfile
import unittest

from packtest import (
    build_app,
    build_arguments,
    files,
    make_sources,
    pack,
    png,
    read,
    read_json,
    write,
)
from testing.wine import WineModule, win

wine = WineModule()
setUpModule, tearDownModule = wine.open, wine.close


class MsiTest(unittest.TestCase):
    def install(self, msi: str, action: str = "/i") -> None:
        done = wine.msiexec(action, msi)
        self.assertEqual(done.returncode, 0, done.stdout)

    def installed(self, pattern: str) -> list:
        return glob.glob(
            os.path.join(wine.env["WINEPREFIX"], "drive_c", "users", "*", "AppData", pattern)
        )

    def start_installed(self, name: str = "Demo") -> dict:
        (exe,) = self.installed(os.path.join("Local", name, name + ".exe"))
        report = os.path.join(wine.case_folder(), "report.json")
        self.assertEqual(wine.run_desktop(exe, env={"REPORT": win(report)}), (0, []))
        return read_json(report)

    def test_install_start_and_upgrade(self):
        builds = tempfile.mkdtemp(dir=wine.work)
        older, newer = [build_app(builds, version, "--msi") for version in ("1.0", "1.1")]
        self.install(os.path.join(os.path.dirname(older), "Demo-1.0.msi"))
        self.assertEqual(
            len(
                self.installed(
                    os.path.join(
                        "Roaming", "Microsoft", "Windows", "Start Menu", "Programs", "Demo.lnk"
                    )
                )
            ),
            1,
        )
        report = self.start_installed()
        self.assertEqual(
            (report["greeting"], report["version_file"]["version"]), ("greeting 1.0", "1.0")
        )
        # The newer version's modules have the sizes of the older ones, which the started
        # application has just compiled and cached.
        self.install(os.path.join(os.path.dirname(newer), "Demo-1.1.msi"))
        report = self.start_installed()
        self.assertEqual(
            (report["greeting"], report["version_file"]["version"]), ("greeting 1.1", "1.1")
        )
        self.assertEqual(len(self.installed(os.path.join("Local", "Demo", "Demo.exe"))), 1)

    def test_upgrade_keeps_the_update_state_and_drops_a_staged_update(self):
        builds = tempfile.mkdtemp(dir=wine.work)
        older, newer = [build_app(builds, v, "--msi", name="Kept") for v in ("1.0", "1.1")]
        self.install(os.path.join(os.path.dirname(older), "Kept-1.0.msi"))
        (folder,) = self.installed(os.path.join("Local", "Kept"))
        self.assertEqual(self.start_installed("Kept")["greeting"], "greeting 1.0")
        # What the update client of 1.0 keeps (trust state, a failure), and an update it
        # staged that 1.0 has not taken in yet.
        state = {
            "update/trust/keys.json": '{"version": 7}',
            "update/trust/feed.json": '{"serial": 42}',
            "update/trust/checked": "",
            "update/last-failure.txt": "2.0: the feed could not be read\n",
        }
        for name, text in state.items():
            os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
            write(os.path.join(folder, name), text)
        os.makedirs(os.path.join(folder, "update", "update"))
        write(os.path.join(folder, "update", "update", "stale.py"), "")
        write(os.path.join(folder, "__version__"), '{"version": "1.0", "need_copy": true}')
        self.install(os.path.join(os.path.dirname(newer), "Kept-1.1.msi"))
        self.assertEqual({n: read(os.path.join(folder, n)).decode() for n in state}, state)
        for gone in ("update/update", "update-kept"):
            self.assertFalse(os.path.exists(os.path.join(folder, gone)), gone)
        report = self.start_installed("Kept")
        self.assertEqual(
            (report["greeting"], report["version_file"]),
            ("greeting 1.1", {"version": "1.1", "need_copy": False}),
        )
        self.assertFalse(os.path.exists(os.path.join(folder, "site-packages", "stale.py")))
        # Only an uninstall takes the update state away.
        self.install(os.path.join(os.path.dirname(newer), "Kept-1.1.msi"), "/x")
        self.assertFalse(
            os.path.exists(folder),
            "left: %s" % sorted(files(folder)) if os.path.isdir(folder) else "",
        )

    def registry(self, key: str) -> dict:
        """The values of a registry key and of the keys under it, by key and name; a 32-bit
        view, as wixl's packages are."""
        done = subprocess.run(
            ["wine", "reg", "query", key, "/s", "/reg:32"],
            env=wine.env,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            universal_newlines=True,
            timeout=120,
        )
        keys, values = {}, None
        for line in done.stdout.splitlines():
            parts = line.strip().split("    ")
            if line.startswith("HKEY_"):
                values = keys.setdefault(line.strip(), {})
            elif values is not None and len(parts) == 3 and parts[1].startswith("REG_"):
                values[parts[0]] = parts[2]
        return keys

    def unix(self, windows_path: str) -> str:
        """The file of the prefix that a C: path names."""
        drive, _, rest = windows_path.partition(":\\")
        self.assertEqual(drive.upper(), "C", windows_path)
        return os.path.join(wine.env["WINEPREFIX"], "drive_c", *rest.rstrip("\\").split("\\"))

    def test_add_remove_programs_shows_icon_publisher_link_and_folder(self):
        builds = tempfile.mkdtemp(dir=wine.work)
        icon = os.path.join(builds, "icon.png")
        with open(icon, "wb") as f:
            f.write(png(256, 256))
        url = "https://example.org/listed/help"
        options = ["--msi", "--icon", icon, "--company", "Makers", "--publisher", "Listed Works"]
        folder = build_app(builds, "1.0", *options, "--url", url, name="Listed")
        msi = os.path.join(os.path.dirname(folder), "Listed-1.0.msi")
        product = subprocess.run(
            ["msiinfo", "export", msi, "Property"],
            stdout=subprocess.PIPE,
            universal_newlines=True,
            check=True,
        ).stdout
        (code,) = [
            line.split("\t")[1] for line in product.splitlines() if line.startswith("ProductCode\t")
        ]
        self.install(msi)
        uninstall = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + code
        (listed,) = self.registry(uninstall).values()
        self.assertEqual(
            (listed.get("DisplayName"), listed.get("Publisher"), listed.get("HelpLink")),
            ("Listed", "Listed Works", url),
        )
        (installed,) = self.installed(os.path.join("Local", "Listed"))
        self.assertEqual(self.unix(listed["InstallLocation"]), installed)
        # The icon Add/Remove Programs shows is the installed program's own.
        products = self.registry("HKCU\\Software\\Microsoft\\Installer\\Products").values()
        (icon,) = [p["ProductIcon"] for p in products if code in p.get("ProductIcon", "")]
        self.assertEqual(read(self.unix(icon)), read(os.path.join(installed, "Listed.exe")))
        self.install(msi, "/x")

    def test_uninstall_removes_what_the_folder_gained_at_run_time(self):
        builds = tempfile.mkdtemp(dir=wine.work)
        installed = build_app(
            builds, "1.0", "--msi", name="Gone"
        )  # another product than the other test's
        # Version 2.0 brings a package of its own, which its start imports: the staged copy
        # carries no bytecode, so the interpreter writes its __pycache__ folders.
        newer = {}
        for version in ("2.0", "3.0"):
            source = make_sources(builds, version)
            os.makedirs(os.path.join(source, "added", "deep"))
            write(os.path.join(source, "added", "__init__.py"), "")
            write(os.path.join(source, "added", "deep", "__init__.py"), "")
            write(os.path.join(source, "added", "deep", "mod.py"), "VERSION = %r\n" % version)
            write(
                os.path.join(source, "greeting.py"),
                "import added.deep.mod\n\ndef message():\n"
                "    return 'greeting ' + added.deep.mod.VERSION\n",
            )
            out = os.path.join(builds, "out-" + version)
            done = pack(
                *build_arguments(source, out, "--version", version, name="Gone"),
            )
            self.assertEqual(done.returncode, 0, done.stderr)
            newer[version] = os.path.join(out, "Gone")
        msi = os.path.join(os.path.dirname(installed), "Gone-1.0.msi")
        self.install(msi)
        (folder,) = self.installed(os.path.join("Local", "Gone"))
        self.assertEqual(self.start_installed("Gone")["greeting"], "greeting 1.0")
        for version, expected in (("2.0", "greeting 2.0"), ("3.0", None)):
            done = pack("stage", "--app", folder, "--from", newer[version])
            self.assertEqual(done.returncode, 0, done.stderr)
            if expected:
                self.assertEqual(self.start_installed("Gone")["greeting"], expected)
        # What a crashed writer of the version file and a crashed apply leave.
        write(os.path.join(folder, "__version__.4242.tmp"), "{")
        os.makedirs(os.path.join(folder, "update", "work", "4242-old", "pkg", "sub"))
        write(os.path.join(folder, "update", "work", "4242-old", "pkg", "sub", "held.pyd"), "")
        gained = [
            "__version__.lock",
            "__instances__.lock",
            "__version__.4242.tmp",
            "update/update/added/deep/mod.py",
            "update/work/4242-old/pkg/sub/held.pyd",
            "site-packages/added/deep/__pycache__",
        ]
        for name in gained:
            self.assertTrue(os.path.exists(os.path.join(folder, name)), name)
        self.install(msi, "/x")
        self.assertFalse(
            os.path.exists(folder),
            "left: %s" % sorted(files(folder)) if os.path.isdir(folder) else "",
        )
        self.assertEqual(
            self.installed(
                os.path.join(
                    "Roaming", "Microsoft", "Windows", "Start Menu", "Programs", "Gone.lnk"
                )
            ),
            [],
        )
        self.assertTrue(
            os.path.isdir(os.path.dirname(folder)), "more than the application's folder went"
        )


if __name__ == "__main__":
    unittest.main()
