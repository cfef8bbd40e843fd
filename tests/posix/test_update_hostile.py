"""Hostile pending updates, taken in by an application folder as it ships on POSIX.

Every row lays out the folder that `zolvane-pack build --entry` makes: the launcher under the
application's name, the runtime, lib/ with the update module, site-packages/ with version 1.0
of a small package, the entry script rendered from the tool's own template and __version__.
A pending 2.0 is then prepared by hand, with one hostile twist per row, and the application is
started through the launcher: once without a terminal, as the desktop starts it, and once, on a
fresh copy, under a pseudo-terminal, the only place where its streams show anything.

Whatever the twist, the application must start. An update that is refused leaves site-packages,
the record and the staging folder as they were and says why in one line. Nothing outside the
application folder is written, whether the way there is a staged link or an installed one.
"""
import json
import os
import shutil
import tempfile
import textwrap
import unittest
from typing import Dict, Optional

from testing import prerequisites
from testing.apps import Link, lay_out
from testing.posix import READ_ONLY, App

from testing.staging import staging_files
from zolvane_pack.build import entry_script

HERE = os.path.dirname(os.path.abspath(__file__))

MODULE = os.environ.get("ZOLVANE_POSIX_MODULE")
NAME = "Probe"
PACKAGE = "probeapp"
STAGE = "update/update/"
SITE = "site-packages/"
# Made by every start or by the interpreter, and no part of what an update installs.
NOT_COMPARED = {b"__pycache__", b"__version__.lock", b"__instances__.lock"}
FAILURE = os.path.join("update", "last-failure.txt")

# The application's entry function: which version of each of its modules it imported and
# from where, written to the file in PROBE_REPORT. It prints nothing, so that whatever
# reaches the terminal comes from the entry script and the update module.
MAIN = textwrap.dedent(
    """\
    VERSION = {version!r}


    def main():
        import json, os, sys
        import helper
        from probeapp import core
        modules = {{'probeapp': sys.modules['probeapp'], 'probeapp.core': core, 'helper': helper}}
        report = {{
            'started': True,
            'versions': {{name: module.VERSION for name, module in modules.items()}},
            'files': {{name: os.path.realpath(module.__file__) for name, module in modules.items()}},
        }}
        with open(os.environ['PROBE_REPORT'], 'w', encoding='utf-8') as f:
            json.dump(report, f)
        return 0
"""
)


def package(version: str) -> Dict[str, object]:
    return {
        PACKAGE + "/__init__.py": MAIN.format(version=version),
        PACKAGE + "/core.py": "VERSION = %r\n" % version,
        "helper.py": "VERSION = %r\n" % version,
    }


def under(prefix: str, files: Dict[str, object]) -> Dict[str, object]:
    return {prefix + path: content for path, content in files.items()}


def tree(root: str, times: bool = False, skip=frozenset()) -> Dict[bytes, tuple]:
    """Every entry under root by its relative path: folders, files with their bytes and
    permission bits, links with their targets (never followed); with `times`, the
    modification time of each, the root's own included."""
    root = os.fsencode(root)
    if not os.path.lexists(root):
        return {}
    entries = {}
    if times:
        entries[b"."] = ("folder", os.lstat(root).st_mtime_ns)
    for folder, dirs, files in os.walk(root):
        dirs[:] = [name for name in dirs if name not in skip]
        for name in dirs + [name for name in files if name not in skip]:
            path = os.path.join(folder, name)
            status = os.lstat(path)
            if os.path.islink(path):
                entry = ("link", os.readlink(path))
            elif os.path.isdir(path):
                entry = ("folder",)
            else:
                with open(path, "rb") as f:
                    entry = (f.read(), status.st_mode & 0o7777)
            entries[os.path.relpath(path, root)] = entry + ((status.st_mtime_ns,) if times else ())
    return entries


def differences(before: Dict[bytes, tuple], after: Dict[bytes, tuple]) -> list:
    """What changed between two trees, entry by entry, short enough to read in a failure."""

    def shown(entry):
        return None if entry is None else tuple(repr(part)[:60] for part in entry)

    return [
        (path, shown(before.get(path)), shown(after.get(path)))
        for path in sorted(set(before) | set(after))
        if before.get(path) != after.get(path)
    ]


def record_state(path: str) -> Optional[tuple]:
    if not os.path.lexists(path):
        return None
    with open(path, "rb") as f:
        return f.read(), os.lstat(path).st_mtime_ns


# Runs the launcher (the last argument) with the application folder (the second) on a tmpfs of
# its own, in a mount namespace that nothing else sees: the folder is copied onto the tmpfs,
# which is then shrunk to what it holds plus the room given (the fourth). What the start left
# is copied back out (the third) before the namespace and its tmpfs go.
ON_SMALL_TMPFS = [
    "unshare",
    "--mount",
    "sh",
    "-c",
    """
seed=$1 home=$2 after=$3 room=$4
shift 4
mount -t tmpfs -o size=256m tmpfs "$home" && cp -a "$seed/." "$home/" || exit 125
used=$(df -B1 --output=used "$home" | tail -n 1)
mount -o remount,size=$((used + room)) "$home" || exit 125
"$@"
status=$?
cp -a "$home/." "$after/" || exit 125
exit $status
""",
    "sh",
]
ROOM = 1 << 20
LARGER_THAN_ROOM = 4 << 20


class Folder:
    """One application folder with 1.0 installed, a pending 2.0 and a sentinel folder beside it,
    all in a fresh temporary folder. `home` is where the application runs; on a tmpfs row it is
    laid out in `seed` first and copied there by the wrapper."""

    def __init__(self, root: str, mount: Optional[str]):
        self.root = root
        self.mount = mount
        self.home = os.path.join(root, "app")
        self.sentinel = os.path.join(root, "outside")
        lay_out(
            self.sentinel,
            dict(
                {"outside.py": "VERSION = 'outside'\n", "helper_outside.py": "VERSION = '1.0'\n"},
                **under(
                    "pkg_outside/",
                    {
                        path[len(PACKAGE) + 1 :]: content
                        for path, content in package("outside").items()
                        if path.startswith(PACKAGE + "/")
                    },
                ),
                **under("staged_outside/", package("2.0")),
            ),
        )
        self.layout = os.path.join(root, "seed") if mount == "tmpfs" else self.home
        self.app = App(
            root,
            folder=os.path.basename(self.layout),
            name=NAME,
            script=entry_script(NAME, PACKAGE, "main"),
        )
        os.makedirs(os.path.join(self.layout, "lib"))
        shutil.copy2(MODULE, os.path.join(self.layout, "lib"))
        self.install(dict(package("1.0"), **staging_files()))
        # What `zolvane-pack stage` writes for a pending update.
        self.write_record({"version": "2.0", "need_copy": True, "installed": "1.0"})
        self.stage(package("2.0"))

    def path(self, relative: str) -> str:
        return os.path.join(self.layout, relative)

    def install(self, files: Dict[object, object]) -> None:
        lay_out(self.path("site-packages"), files)

    def stage(self, files: Dict[object, object]) -> None:
        lay_out(self.path(STAGE), files)

    def replace(self, relative: str) -> None:
        """Removes what is at relative, so that a row can put something else there."""
        path = self.path(relative)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)

    def write_record(self, record: dict) -> None:
        with open(self.path("__version__"), "w", encoding="utf-8") as f:
            json.dump(record, f)

    def start(self, terminal: bool):
        launcher = os.path.join(self.home, NAME)
        if self.mount == "tmpfs":
            os.mkdir(self.home)
            self.after = os.path.join(self.root, "after")
            os.mkdir(self.after)
            args = ON_SMALL_TMPFS + [self.layout, self.home, self.after, str(ROOM), launcher]
        elif self.mount == "read-only":
            self.after = self.home
            args = READ_ONLY + [self.path("site-packages"), launcher]
        else:
            self.after = self.home
            args = [launcher]
        # Started from inside the sentinel folder: whatever is written relative to the
        # folder the start was made from lands where the test looks.
        return self.app.run(*args[1:], program=args[0], cwd=self.sentinel, terminal=terminal)


# The hostile twists. Each takes the folder with 1.0 installed and 2.0 staged as a package
# folder and a plain module, and changes what the row is about.


def staged_link_to_a_file_outside(folder: Folder) -> None:
    folder.replace(STAGE + "helper.py")
    folder.stage({"helper.py": Link(os.path.join(folder.sentinel, "outside.py"))})


def staged_link_to_a_folder_outside(folder: Folder) -> None:
    folder.replace(STAGE + PACKAGE)
    folder.stage({PACKAGE: Link(os.path.join(folder.sentinel, "pkg_outside"))})


def link_inside_a_staged_folder(folder: Folder) -> None:
    folder.stage({PACKAGE + "/extra.py": Link(os.path.join(folder.sentinel, "outside.py"))})


def staging_folder_a_link_to_a_folder_outside(folder: Folder) -> None:
    folder.replace(STAGE[:-1])
    lay_out(folder.layout, {STAGE[:-1]: Link(os.path.join(folder.sentinel, "staged_outside"))})


def installed_entry_a_link_to_a_file_outside(folder: Folder) -> None:
    # The module the update replaces is a link planted in site-packages: the update must
    # replace the link and never write through it.
    folder.replace(SITE + "helper.py")
    folder.install({"helper.py": Link(os.path.join(folder.sentinel, "helper_outside.py"))})


def staged_file_larger_than_the_space_left(folder: Folder) -> None:
    folder.stage({"resources.dat": os.urandom(LARGER_THAN_ROOM)})


def staged_name_not_utf8(folder: Folder) -> None:
    folder.stage({b"\xff.py": b'VERSION = "2.0"\n'})


def staged_file_over_an_installed_folder(folder: Folder) -> None:
    folder.replace(STAGE + PACKAGE)
    folder.stage({PACKAGE: "a plain file where the package folder is installed\n"})


def staged_folder_over_an_installed_file(folder: Folder) -> None:
    folder.replace(STAGE + "helper.py")
    folder.stage({"helper.py/__init__.py": "VERSION = '2.0'\n"})


def staging_folder_missing(folder: Folder) -> None:
    folder.replace("update")


def read_only_site_packages(folder: Folder) -> None:
    pass  # the wrapper mounts site-packages read-only


# (twist, applied: whether 2.0 is taken in, cause named in the one line when refused,
#  mount the start runs under)
ROWS = [
    (staged_link_to_a_file_outside, False, "symbolic link", None),
    (staged_link_to_a_folder_outside, False, "symbolic link", None),
    (link_inside_a_staged_folder, False, "symbolic link", None),
    (staging_folder_a_link_to_a_folder_outside, False, "symbolic link", None),
    (installed_entry_a_link_to_a_file_outside, True, None, None),
    (staged_file_larger_than_the_space_left, False, "No space left", "tmpfs"),
    (staged_name_not_utf8, True, None, None),
    (staged_file_over_an_installed_folder, False, "Is a directory", None),
    (staged_folder_over_an_installed_file, False, "Not a directory", None),
    (staging_folder_missing, False, "No such file", None),
    # A bind mount is a file system of its own, which no entry can be moved into or out of.
    (read_only_site_packages, False, "cross-device", "read-only"),
]


@prerequisites.needs("ZOLVANE_POSIX_MODULE, which CTest sets", MODULE)
class HostileUpdateTest(unittest.TestCase):
    def test_hostile_updates(self):
        for twist, applied, cause, mount in ROWS:
            for terminal in (False, True):
                with self.subTest(row=twist.__name__, terminal=terminal):
                    if mount:
                        prerequisites.need_read_only_mounts()
                    root = os.path.realpath(tempfile.mkdtemp(prefix="zolvane-hostile-"))
                    self.addCleanup(shutil.rmtree, root, ignore_errors=True)
                    folder = Folder(root, mount)
                    twist(folder)
                    self.check(folder, applied, cause, terminal)

    def check(self, folder: Folder, applied: bool, cause: Optional[str], terminal: bool) -> None:
        site = os.path.join(folder.layout, "site-packages")
        outside = tree(folder.sentinel, times=True)
        installed = tree(site, skip=NOT_COMPARED)
        staged = tree(os.path.join(folder.layout, STAGE))
        rest = NOT_COMPARED | {b"site-packages", b"__version__"}
        whole = tree(folder.layout, skip=rest)
        record = record_state(os.path.join(folder.layout, "__version__"))

        run = folder.start(terminal)

        # Each aspect on its own, so that a row that goes wrong shows every way it does.
        with self.subTest(aspect="start"):
            self.assertEqual(run.status, 0, run)
            # No box: with no terminal an error that escaped the entry script would show here.
            self.assertEqual((run.stdout, run.stderr), (b"", b""), run)
            report = json.loads(folder.app.report_text())
            self.assertTrue(report["started"], report)
            version = "2.0" if applied else "1.0"
            self.assertEqual(
                report["versions"],
                {"probeapp": version, "probeapp.core": version, "helper": version},
                report,
            )
            inside = os.path.join(os.path.realpath(folder.home), "site-packages") + os.sep
            for name, path in report["files"].items():
                self.assertTrue(path.startswith(inside), (name, path))
        with self.subTest(aspect="nothing written outside"):
            self.assertEqual(differences(outside, tree(folder.sentinel, times=True)), [])

        after = folder.after
        if applied:
            with self.subTest(aspect="2.0 installed"):
                top = {path.split(b"/")[0] for path in staged}
                expected = {
                    path: entry
                    for path, entry in installed.items()
                    if path.split(b"/")[0] not in top
                }
                expected.update(staged)
                self.assertEqual(
                    differences(
                        expected, tree(os.path.join(after, "site-packages"), skip=NOT_COMPARED)
                    ),
                    [],
                )
                with open(os.path.join(after, "__version__"), "rb") as f:
                    self.assertEqual(
                        f.read(), json.dumps({"version": "2.0", "need_copy": False}).encode()
                    )
                self.assertFalse(os.path.lexists(os.path.join(after, "update", "work")))
        else:
            with self.subTest(aspect="site-packages the 1.0 tree"):
                self.assertEqual(
                    differences(
                        installed, tree(os.path.join(after, "site-packages"), skip=NOT_COMPARED)
                    ),
                    [],
                )
            with self.subTest(aspect="record unchanged, update pending"):
                if folder.mount == "read-only":
                    # A start that met the read-only folder only when it moved the first entry had
                    # already said that the tree may no longer be the installed version.
                    with open(os.path.join(after, "__version__"), encoding="utf-8") as f:
                        self.assertEqual(json.load(f), {"version": "2.0", "need_copy": True})
                else:
                    self.assertEqual(record_state(os.path.join(after, "__version__")), record)
            with self.subTest(aspect="rest of the folder as it was"):
                # The staging folder as it was, and no copy or temporary file left.
                seen = tree(after, skip=rest)
                seen.pop(os.fsencode(FAILURE), None)
                if b"update" not in whole and not [p for p in seen if p.startswith(b"update/")]:
                    seen.pop(b"update", None)  # made for the failure record
                self.assertEqual(differences(whole, seen), [])
            with self.subTest(aspect="the failure record says why"):
                with open(os.path.join(after, FAILURE), encoding="utf-8") as f:
                    lines = f.read().splitlines()
                self.assertEqual(
                    [line.split(":")[0] for line in lines], ["time", "version", "error"]
                )
                self.assertEqual(lines[1], "version: 2.0")
                self.assertIn(cause, lines[2])

        if not terminal:
            return
        with self.subTest(aspect="one line"):
            lines = run.terminal.splitlines()
            self.assertFalse([line for line in lines if "Traceback" in line], run.terminal)
            told = [line for line in lines if "could not be applied" in line]
            if applied:
                self.assertEqual(told, [], run.terminal)
                return
            self.assertEqual(len(told), 1, run.terminal)
            self.assertTrue(told[0].startswith(NAME + ": the update could not be applied"), told[0])
            self.assertIn(cause, told[0])
            # The one line is the only one that speaks of an error.
            self.assertEqual(
                [line for line in lines if "Error" in line or "rrno" in line], told, run.terminal
            )


if __name__ == "__main__":
    unittest.main()
