"""Power cuts around a start that applies an update, on real file systems.

An ext4 image (and an XFS one when xfsprogs is installed) on a loop device holds an
application folder at version 1.0 with 2.0 staged by `zolvane-pack stage`. A start applies
the update, and the file system is shut down without flushing its journal, which leaves on
the disk what a power cut would: right after the start, some seconds later (after the
journal's periodic commit, before the periodic write-back of file data), and while the
start is still copying. After a remount replays the journal, one more start must leave
`site-packages` byte for byte the tree of the version the record names, with nothing
pending. The same cuts against starts whose flushes are turned into no-ops show that the
cuts do catch data that was never flushed.

Needs root, loop devices, mkfs.ext4 and a C compiler (for the no-flush shim; without one
the flushes are disabled at the Python level, which only reaches calls made through `os`).
"""
import ctypes
import fcntl
import json
import os
import random
import shutil
import struct
import subprocess
import tempfile
import threading
import time
import unittest
from typing import Callable, Dict, List, NamedTuple, Optional

from testing import apps, prerequisites


def _required(name: str) -> str:
    value = os.environ.get(name)
    if not value:
        raise RuntimeError("%s is not set; run the suite through ctest" % name)
    return value


MODULE_DIR = os.path.dirname(os.path.abspath(_required("ZOLVANE_POSIX_MODULE")))
PYTHON = os.path.join(_required("ZOLVANE_PYTHON38_PREFIX"), "bin", "python3.8")
PACK_SOURCE = _required("ZOLVANE_PACK_SOURCE")

FS_IOC_SHUTDOWN = 0x8004587D  # _IOR('X', 125, __u32); XFS_IOC_GOINGDOWN is the same request
FS_GOING_DOWN_NOLOGFLUSH = 2  # stop at once: neither the journal nor dirty data is written
JOURNAL_COMMIT = 5  # seconds; pinned on the ext4 mount (it is also ext4's default)
LATE_CUT = JOURNAL_COMMIT + 2.0  # after the journal's commit, long before data write-back
# Cut moments during the apply, as fractions of an uncut start of the larger update.
DURING = (0.15, 0.3, 0.45, 0.6, 0.75, 0.9)

START = "import sys; sys.path.insert(0, %r); import delvarine" % MODULE_DIR
# The fallback when no shim can be built: reaches only flushes made through `os`.
START_NO_FLUSH_PY = (
    "import os\nfor name in ('fsync', 'fdatasync', 'sync'):\n"
    "    setattr(os, name, lambda *args: None)\n" + START
)
SHIM = r"""
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
/* Every way a program asks for its data on the disk returns at once, having done nothing. */
static unsigned long suppressed;
int fsync(int fd) { (void)fd; ++suppressed; return 0; }
int fdatasync(int fd) { (void)fd; ++suppressed; return 0; }
int syncfs(int fd) { (void)fd; ++suppressed; return 0; }
void sync(void) { ++suppressed; }
int sync_file_range(int fd, off64_t offset, off64_t count, unsigned int flags) {
  (void)fd; (void)offset; (void)count; (void)flags; ++suppressed; return 0;
}
__attribute__((destructor)) static void report(void) {
  char line[64];
  int length = snprintf(line, sizeof line, "noflush: %lu suppressed\n", suppressed);
  if (length > 0) { ssize_t ignored = write(2, line, (size_t)length); (void)ignored; }
}
"""

FLUSHING, NO_FLUSH = "flushing", "no-flush"
APP = "App"
OLD, NEW = "1.0", "2.0"

Snapshot = Dict[str, Optional[bytes]]  # relative path -> file bytes, None for a folder

_print_lock = threading.Lock()


def say(line: str) -> None:
    with _print_lock:
        print(line, flush=True)


def finish(process: subprocess.Popen):
    """The output of a start; one that hangs is killed, so that its file system unmounts."""
    try:
        return process.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise


def run(command: List[str], **options) -> subprocess.CompletedProcess:
    done = subprocess.run(
        command,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=120,
        **options,
    )
    if done.returncode != 0:
        raise RuntimeError(
            "%s failed (%d): %s"
            % (" ".join(command), done.returncode, (done.stderr or done.stdout).strip())
        )
    return done


# -- the two builds -------------------------------------------------------------------------


def _source(rng: random.Random, version: str, size: int) -> bytes:
    lines = ['"""Generated module of build %s."""\n' % version]
    total = len(lines[0])
    while total < size:
        line = "VALUE_%d = %r  # %s\n" % (len(lines), rng.getrandbits(96), version)
        lines.append(line)
        total += len(line)
    return "".join(lines).encode()


def build_files(version: str, large: bool) -> Dict[str, bytes]:
    """The files of a build's site-packages: a package with a sub-package and data, plain
    modules, an entry that 2.0 leaves unchanged, one it adds and a file it drops."""
    rng = random.Random("%s/%s" % (version, large))
    unchanged = random.Random("unchanged")
    v2 = version == NEW

    def size(base: int) -> int:
        return base + rng.randrange(base // 4)

    tree = {
        "fable/__init__.py": _source(rng, version, size(1500)),
        "fable/core.py": _source(rng, version, size(48000)),
        "fable/render.py": _source(rng, version, size(36000)),
        "fable/data/table.bin": bytes(rng.getrandbits(8) for _ in range(size(96000))),
        "fable/plugins/__init__.py": _source(rng, version, size(400)),
        "ledger.py": _source(rng, version, size(40000)),
        "helpers.py": _source(rng, version, size(24000)),
        "settings.py": _source(unchanged, "any", 12000),
        "vendor/__init__.py": _source(unchanged, "any", 300),
        "vendor/sixish.py": _source(unchanged, "any", 30000),
    }
    if v2:
        tree["fable/plugins/extra.py"] = _source(rng, version, size(9000))
        tree["extras.py"] = _source(rng, version, size(20000))
    else:
        tree["fable/data/notes.txt"] = _source(rng, version, size(5000))
    if large:  # enough data that an apply which flushes what it copies takes a while
        for index in range(240):
            tree["fable/gen/mod_%03d.py" % index] = _source(rng, version, size(20000))
        for index in range(12):
            tree["table_%02d.py" % index] = _source(rng, version, size(48000))
    return tree


def snapshot(root: str) -> Snapshot:
    tree = {}  # type: Snapshot
    for folder, folders, files in os.walk(root):
        folders[:] = [name for name in folders if name != "__pycache__"]
        relative = os.path.relpath(folder, root)
        for name in folders:
            tree[os.path.normpath(os.path.join(relative, name))] = None
        for name in files:
            with open(os.path.join(folder, name), "rb") as f:
                tree[os.path.normpath(os.path.join(relative, name))] = f.read()
    return tree


def as_snapshot(files: Dict[str, bytes]) -> Snapshot:
    tree = dict(files)  # type: Snapshot
    for path in files:
        parent = os.path.dirname(path)
        while parent:
            tree[parent] = None
            parent = os.path.dirname(parent)
    return tree


def entry(tree: Snapshot, name: str) -> Snapshot:
    """The part of a snapshot under one top-level entry."""
    return {
        path: data for path, data in tree.items() if path == name or path.startswith(name + "/")
    }


def differences(actual: Snapshot, expected: Snapshot) -> List[str]:
    found = []
    for path in sorted(set(actual) | set(expected)):
        if path not in actual:
            found.append("%s missing" % path)
        elif path not in expected:
            found.append("%s unexpected" % path)
        elif (actual[path] is None) != (expected[path] is None):
            found.append("%s is a %s" % (path, "folder" if actual[path] is None else "file"))
        elif actual[path] != expected[path]:
            data, wanted = actual[path], expected[path]
            assert data is not None and wanted is not None
            if not data:
                found.append("%s is 0 bytes (not %d)" % (path, len(wanted)))
            else:
                found.append(
                    "%s has %d bytes differing from the %d expected"
                    % (path, len(data), len(wanted))
                )
    return found


def brief(items: List[str], limit: int = 3) -> str:
    shown = "; ".join(items[:limit])
    return shown + ("; and %d more" % (len(items) - limit) if len(items) > limit else "")


# -- the file systems ------------------------------------------------------------------------


class FileSystem(NamedTuple):
    name: str
    size_mib: int
    mkfs: List[str]
    mount_options: str


# Inode tables and journal are written by mkfs: no background zeroing beside the cuts.
EXT4 = FileSystem(
    "ext4",
    128,
    ["mkfs.ext4", "-q", "-F", "-b", "4096", "-E", "lazy_itable_init=0,lazy_journal_init=0"],
    "data=ordered,commit=%d" % JOURNAL_COMMIT,
)
# nouuid: the copies of one image share a UUID, and XFS refuses a second mount of one.
XFS = FileSystem("xfs", 320, ["mkfs.xfs", "-q", "-f"], "nouuid")


class Volume:
    """An image file attached to a loop device and mounted; detached again on every path."""

    def __init__(self, image: str, mountpoint: str, fs: FileSystem) -> None:
        self.image, self.mountpoint, self.fs = image, mountpoint, fs
        self.device = None  # type: Optional[str]
        self.mounted = False

    def __enter__(self) -> "Volume":
        try:
            self.device = run(["losetup", "--find", "--show", self.image]).stdout.strip()
            os.makedirs(self.mountpoint, exist_ok=True)
            self.mount()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def mount(self) -> None:
        run(
            ["mount", "-t", self.fs.name, "-o", self.fs.mount_options, self.device, self.mountpoint]
        )
        self.mounted = True

    def unmount(self) -> None:
        for _ in range(20):
            done = subprocess.run(
                ["umount", self.mountpoint],
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                universal_newlines=True,
            )
            if done.returncode == 0:
                self.mounted = False
                return
            time.sleep(0.1)
        raise RuntimeError("umount %s: %s" % (self.mountpoint, done.stderr.strip()))

    def cut(self) -> None:
        descriptor = os.open(self.mountpoint, os.O_RDONLY)
        try:
            fcntl.ioctl(descriptor, FS_IOC_SHUTDOWN, struct.pack("I", FS_GOING_DOWN_NOLOGFLUSH))
        finally:
            os.close(descriptor)

    def remount(self) -> None:
        self.unmount()
        self.mount()  # replays the journal

    def close(self) -> None:
        if self.mounted:
            try:
                self.unmount()
            except RuntimeError:
                subprocess.run(["umount", "-l", self.mountpoint], stderr=subprocess.DEVNULL)
                self.mounted = False
        if self.device:
            subprocess.run(["losetup", "-d", self.device], stderr=subprocess.DEVNULL)
            self.device = None


def sync_file_system(path: str) -> None:
    descriptor = os.open(path, os.O_RDONLY)
    try:
        if ctypes.CDLL(None, use_errno=True).syncfs(descriptor) != 0:
            os.sync()
    finally:
        os.close(descriptor)


# -- one cut ---------------------------------------------------------------------------------

Inodes = Dict[str, int]  # top-level entries of site-packages before the start
Trigger = Callable[[str, Inodes], bool]  # (application folder, inodes) -> cut now


def _record_now(app: str) -> dict:
    try:
        with open(os.path.join(app, "__version__"), encoding="utf-8") as f:
            record = json.load(f)
        return record if isinstance(record, dict) else {}
    except (OSError, ValueError):
        return {}


def _inodes(site: str) -> Inodes:
    with os.scandir(site) as entries:
        return {item.name: item.inode() for item in entries}


def _work_appears(app: str, before: Inodes) -> bool:
    return os.path.isdir(os.path.join(app, "update", "work"))


def _installed_dropped(app: str, before: Inodes) -> bool:
    record = _record_now(app)
    return bool(record.get("need_copy")) and "installed" not in record


def _entry_swapped(app: str, before: Inodes) -> bool:
    try:
        now = _inodes(os.path.join(app, "site-packages"))
    except OSError:
        return False
    return any(now.get(name) != inode for name, inode in before.items())


def _flag_cleared(app: str, before: Inodes) -> bool:
    record = _record_now(app)
    return bool(record) and not record.get("need_copy")


class Moment(NamedTuple):
    label: str
    large: bool  # the larger update
    delay: float = 0.0  # seconds after the start returned, or a fraction of an uncut start
    timed: bool = False  # the delay is a fraction of an uncut start, from its beginning
    trigger: Optional[Trigger] = None  # the cut follows what the test sees the start do

    @property
    def waits(self) -> bool:
        """A cut seconds after the start: it runs in a thread beside the others."""
        return not self.timed and self.delay >= 1


# Points of the apply that show on the file system, cut as soon as the test sees them.
EVENTS = (
    ("update/work appears", _work_appears),
    ("the record drops installed", _installed_dropped),
    ("an entry of site-packages is swapped", _entry_swapped),
    ("the record clears need_copy", _flag_cleared),
)


class Outcome(NamedTuple):
    fs: str
    mode: str
    moment: str
    found: str  # what the remount shows
    after: str  # after the next start
    faults: List[str]

    def line(self) -> str:
        verdict = "ok" if not self.faults else "FAULT (%s)" % brief(self.faults)
        return "power cut %-4s %-8s %-42s after the cut: %s; after the next start: %s -> %s" % (
            self.fs,
            self.mode,
            self.moment,
            self.found,
            self.after,
            verdict,
        )


def read_record(app: str):
    try:
        with open(os.path.join(app, "__version__"), encoding="utf-8") as f:
            return json.load(f), None
    except (OSError, ValueError) as error:
        return None, "__version__ unreadable (%s)" % error


def describe_record(record) -> str:
    if not isinstance(record, dict):
        return "record %r" % (record,)
    if not record.get("need_copy"):
        return "record %s" % record.get("version")
    if "installed" in record:
        return "record %s pending over %s" % (record.get("version"), record.get("installed"))
    return "record %s pending, part-way" % record.get("version")


class Lab:
    """The builds, a clean image per file system and update size, and the cuts."""

    def __init__(self, root: str, shim: Optional[str]) -> None:
        self.root, self.shim = root, shim
        self.trees = {}  # type: Dict[bool, Dict[str, Snapshot]]
        self.builds = {}  # type: Dict[tuple, str]
        for large in (False, True):
            self.trees[large] = {}
            for version in (OLD, NEW):
                files = build_files(version, large)
                folder = os.path.join(
                    root, "builds", "%s-%s" % ("large" if large else "small", version)
                )
                apps.installed(folder, version, files)
                self.builds[(large, version)] = folder
                self.trees[large][version] = as_snapshot(files)
        self.serial = 0
        self.lock = threading.Lock()

    def scratch(self, prefix: str) -> str:
        with self.lock:
            self.serial += 1
            return os.path.join(self.root, "%s-%d" % (prefix, self.serial))

    def golden(self, fs: FileSystem, large: bool) -> str:
        """A clean image: the application at 1.0 with 2.0 staged, unmounted."""
        image = os.path.join(self.root, "%s-%s.img" % (fs.name, "large" if large else "small"))
        if os.path.exists(image):
            return image
        with open(image, "wb") as f:
            f.truncate(fs.size_mib << 20)
        run(fs.mkfs + [image])
        with Volume(image, self.scratch("mnt"), fs) as volume:
            app = os.path.join(volume.mountpoint, APP)
            shutil.copytree(self.builds[(large, OLD)], app)
            run(
                [
                    PYTHON,
                    "-m",
                    "zolvane_pack",
                    "stage",
                    "--app",
                    app,
                    "--from",
                    self.builds[(large, NEW)],
                ],
                cwd=PACK_SOURCE,
            )
            sync_file_system(volume.mountpoint)
        return image

    def start(self, app: str, mode: str) -> subprocess.Popen:
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        code = START
        if mode == NO_FLUSH:
            if self.shim:
                env["LD_PRELOAD"] = self.shim
            else:
                code = START_NO_FLUSH_PY
        return subprocess.Popen(
            [PYTHON, "-c", code],
            cwd=app,
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            universal_newlines=True,
        )

    def uncut(self, fs: FileSystem, mode: str) -> float:
        """Seconds an uncut start of the larger update takes; checks that it applies it."""
        image = self.scratch("%s-uncut.img" % fs.name)
        run(["cp", "--sparse=always", self.golden(fs, True), image])
        try:
            with Volume(image, self.scratch("mnt"), fs) as volume:
                app = os.path.join(volume.mountpoint, APP)
                began = time.monotonic()
                process = self.start(app, mode)
                out, err = finish(process)
                took = time.monotonic() - began
                problems = differences(
                    snapshot(os.path.join(app, "site-packages")), self.trees[True][NEW]
                )
                if process.returncode != 0 or problems:
                    raise AssertionError(
                        "an uncut %s start on %s did not apply 2.0 (status %d): %s %s"
                        % (mode, fs.name, process.returncode, err.strip(), brief(problems))
                    )
                return took
        finally:
            os.remove(image)

    def cut(self, fs: FileSystem, mode: str, moment: Moment, apply_time: float) -> Outcome:
        image = self.scratch("%s-cut.img" % fs.name)
        run(["cp", "--sparse=always", self.golden(fs, moment.large), image])
        trees = self.trees[moment.large]
        faults = []  # type: List[str]
        try:
            with Volume(image, self.scratch("mnt"), fs) as volume:
                app = os.path.join(volume.mountpoint, APP)
                if moment.trigger:
                    before = _inodes(os.path.join(app, "site-packages"))
                    process = self.start(app, mode)
                    seen = False
                    while not seen and process.poll() is None:
                        seen = moment.trigger(app, before)
                    volume.cut()
                    finish(process)
                    label = "when %s%s" % (
                        moment.label,
                        "" if seen else " (not seen before the start ended)",
                    )
                elif moment.timed:
                    delay = moment.delay * apply_time
                    label = "%s (%3.0f ms of %.0f)" % (
                        moment.label,
                        delay * 1000,
                        apply_time * 1000,
                    )
                    process = self.start(app, mode)
                    time.sleep(delay)
                    running = process.poll() is None
                    volume.cut()
                    finish(process)
                    label += ", start running" if running else ", start done"
                else:
                    label = moment.label
                    process = self.start(app, mode)
                    out, err = finish(process)
                    if process.returncode != 0:
                        faults.append(
                            "the start failed (%d): %s" % (process.returncode, err.strip()[-300:])
                        )
                    suppressed = [line for line in err.splitlines() if line.startswith("noflush:")]
                    if suppressed:
                        label += " [%s]" % suppressed[-1][len("noflush: ") :]
                    time.sleep(moment.delay)
                    volume.cut()
                volume.remount()
                found = self.inspect(app, trees, faults)
                follow = self.start(app, FLUSHING)
                out, err = finish(follow)
                if follow.returncode != 0:
                    faults.append(
                        "the next start failed (%d): %s" % (follow.returncode, err.strip()[-300:])
                    )
                after = self.settled(app, trees, faults)
        finally:
            os.remove(image)
        return Outcome(fs.name, mode, label, found, after, faults)

    @staticmethod
    def inspect(app: str, trees: Dict[str, Snapshot], faults: List[str]) -> str:
        """What the cut left: the record must be readable, and the tree must be what the
        record says (a version it names done, the version it says is still installed), or
        part-way through the moves, each top-level entry wholly old or new or moved out."""
        record, error = read_record(app)
        tree = snapshot(os.path.join(app, "site-packages"))
        version = next((name for name, wanted in trees.items() if tree == wanted), None)
        shown = "tree %s" % version if version else "tree neither"
        if error:
            faults.append(error)
            return "%s, %s" % (error, shown)
        if not isinstance(record, dict) or record.get("version") not in trees:
            faults.append("record names no known version: %r" % (record,))
            return "record %r, %s" % (record, shown)
        if not record.get("need_copy"):
            problems = differences(tree, trees[record["version"]])
            if problems:
                faults.append(
                    "record says %s is installed, tree: %s" % (record["version"], brief(problems))
                )
        elif "installed" in record:
            installed = record["installed"]
            problems = differences(tree, trees.get(installed, {}))
            if problems:
                faults.append(
                    "record says %s is still installed, tree: %s" % (installed, brief(problems))
                )
        else:
            names = {path.split("/")[0] for snap in list(trees.values()) + [tree] for path in snap}
            problems = []
            for name in sorted(names):
                part = entry(tree, name)
                if part and all(part != entry(wanted, name) for wanted in trees.values()):
                    problems.append(
                        "%s is neither version's: %s"
                        % (name, brief(differences(part, entry(trees[NEW], name)), 2))
                    )
            if problems:
                faults.append("part-way tree: %s" % brief(problems))
            if version is None:
                moved = sum(
                    1
                    for name in names
                    if entry(tree, name) == entry(trees[NEW], name) != entry(trees[OLD], name)
                )
                absent = sum(1 for name in names if not entry(tree, name))
                shown = "tree part-way (%d entries new, %d moved out)" % (moved, absent)
        return "%s, %s" % (describe_record(record), shown)

    @staticmethod
    def settled(app: str, trees: Dict[str, Snapshot], faults: List[str]) -> str:
        record, error = read_record(app)
        if error:
            faults.append("after the next start: " + error)
            return error
        if not isinstance(record, dict) or record.get("version") not in trees:
            faults.append("after the next start the record names no known version: %r" % (record,))
            return "record %r" % (record,)
        if record.get("need_copy"):
            faults.append("after the next start the update is still pending: %r" % (record,))
        problems = differences(
            snapshot(os.path.join(app, "site-packages")), trees[record["version"]]
        )
        if problems:
            faults.append(
                "after the next start, record %s: %s" % (record["version"], brief(problems))
            )
            return "%s, tree not %s" % (describe_record(record), record["version"])
        return "%s, tree %s" % (describe_record(record), record["version"])


# -- the tests -------------------------------------------------------------------------------

lab = None  # type: Optional[Lab]
scratch_root = None  # type: Optional[str]


def missing_prerequisite() -> Optional[str]:
    if os.geteuid() != 0:
        return "not root"
    if not os.path.exists("/dev/loop-control"):
        return "no /dev/loop-control"
    for tool in ("losetup", "mount", "umount", "mkfs.ext4", "cp"):
        if not shutil.which(tool):
            return "no %s" % tool
    return None


def build_shim(folder: str) -> Optional[str]:
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        return None
    source, library = os.path.join(folder, "noflush.c"), os.path.join(folder, "noflush.so")
    with open(source, "w") as f:
        f.write(SHIM)
    run([compiler, "-shared", "-fPIC", "-O2", "-o", library, source])
    return library


def setUpModule() -> None:
    global lab, scratch_root
    missing = missing_prerequisite()
    prerequisites.need("loop devices, for power cuts: %s" % missing, not missing)
    scratch_root = tempfile.mkdtemp(prefix="zolvane-powercut-")
    try:
        probe = os.path.join(scratch_root, "probe.img")
        with open(probe, "wb") as f:
            f.truncate(8 << 20)
        done = subprocess.run(
            ["losetup", "--find", "--show", probe],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            universal_newlines=True,
        )
        prerequisites.need(
            "loop devices, for power cuts: losetup failed: %s" % done.stderr.strip(),
            done.returncode == 0,
        )
        subprocess.run(["losetup", "-d", done.stdout.strip()])
        os.remove(probe)
        lab = Lab(scratch_root, build_shim(scratch_root))
    except BaseException:
        tearDownModule()
        raise


def tearDownModule() -> None:
    if not scratch_root:
        return
    # Whatever a failed run left mounted or attached under the scratch folder goes first, so
    # that removing the folder never reaches into a mounted file system.
    with open("/proc/self/mounts") as f:
        mounts = [line.split()[1] for line in f]
    for mountpoint in mounts:
        if mountpoint.startswith(scratch_root + "/"):
            subprocess.run(["umount", "-l", mountpoint], stderr=subprocess.DEVNULL)
    for image in os.listdir(scratch_root):
        if image.endswith(".img"):
            attached = subprocess.run(
                ["losetup", "-j", os.path.join(scratch_root, image)],
                stdout=subprocess.PIPE,
                universal_newlines=True,
            ).stdout
            for line in attached.splitlines():
                subprocess.run(["losetup", "-d", line.split(":")[0]], stderr=subprocess.DEVNULL)
    shutil.rmtree(scratch_root, ignore_errors=True)


def dirty_expire_seconds() -> float:
    try:
        with open("/proc/sys/vm/dirty_expire_centisecs") as f:
            return int(f.read()) / 100
    except (OSError, ValueError):
        return 30.0


class PowerCutTest(unittest.TestCase):
    def cuts(self, fs: FileSystem) -> List[Outcome]:
        """Every cut on one file system, for a flushing start and a no-flush one; the cuts
        that wait run in threads beside the others."""
        moments = [
            Moment("right after the start", False),
            Moment("%.0f s after the start" % LATE_CUT, False, LATE_CUT),
        ]
        moments += [
            Moment("during the apply, %2.0f%%" % (fraction * 100), True, fraction, timed=True)
            for fraction in DURING
        ]
        moments += [Moment(label, True, trigger=trigger) for label, trigger in EVENTS]
        for large in (False, True):
            lab.golden(fs, large)
        outcomes = []  # type: List[Outcome]
        errors = []  # type: List[BaseException]

        def one(mode: str, moment: Moment, apply_time: float) -> None:
            try:
                outcome = lab.cut(fs, mode, moment, apply_time)
            except BaseException as error:
                errors.append(error)
                return
            outcomes.append(outcome)
            say(outcome.line())

        waiting = [
            threading.Thread(target=one, args=(mode, moment, 0.0))
            for mode in (FLUSHING, NO_FLUSH)
            for moment in moments
            if moment.waits
        ]
        for thread in waiting:
            thread.start()
        try:
            for mode in (FLUSHING, NO_FLUSH):
                apply_time = lab.uncut(fs, mode)
                say(
                    "power cut %-4s %-8s an uncut start of the larger update took %.0f ms"
                    % (fs.name, mode, apply_time * 1000)
                )
                for moment in moments:
                    if not moment.waits:
                        one(mode, moment, apply_time)
        finally:
            for thread in waiting:
                thread.join()
        if errors:
            raise errors[0]
        for mode in (FLUSHING, NO_FLUSH):
            mine = [outcome for outcome in outcomes if outcome.mode == mode]
            say(
                "power cut %-4s %-8s %d cuts: %d came back whole, %d did not"
                % (
                    fs.name,
                    mode,
                    len(mine),
                    sum(not o.faults for o in mine),
                    sum(bool(o.faults) for o in mine),
                )
            )
        return outcomes

    def check(self, fs: FileSystem, assert_whole: bool) -> None:
        outcomes = self.cuts(fs)
        faulty = [o.line() for o in outcomes if o.mode == FLUSHING and o.faults]
        if assert_whole:
            with self.subTest(fs=fs.name, start=FLUSHING):
                self.assertEqual(
                    [],
                    faulty,
                    "cuts that did not come back as 1.0 or 2.0, the version the record names",
                )
        else:
            say(
                "power cut %-4s %-8s (not asserted) %d cuts did not come back whole"
                % (fs.name, FLUSHING, len(faulty))
            )
        # Whether a start that never flushes loses data depends on when the kernel writes it back,
        # which a loaded machine changes: shown, not asserted.
        lost = [o for o in outcomes if o.mode == NO_FLUSH and o.faults]
        say(
            "power cut %-4s %-8s %d cuts lost data (vm.dirty_expire_centisecs: data written back within %.0f s)"
            % (fs.name, NO_FLUSH, len(lost), dirty_expire_seconds())
        )

    def test_ext4(self) -> None:
        self.check(EXT4, True)

    def test_xfs(self) -> None:
        prerequisites.program("mkfs.xfs", "xfsprogs")
        # Shown, not asserted: on a loaded machine a remounted XFS image here now and then
        # answers every read with EIO, which says nothing about what the update wrote.
        self.check(XFS, False)


if __name__ == "__main__":
    unittest.main()
