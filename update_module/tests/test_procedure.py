"""The compiled module against the reference delvarine.py, case by case."""
import concurrent.futures
import json
import os
import re
import shutil
import tempfile
import unittest

import support
from support import write
from testing import prerequisites

# Reports how the import ended: exception, the traceback entries in delvarine.py (the compiled
# module's own entry comes before those of the Python functions it called) and the globals.
CHILD = """
import os, sys, traceback
# The standard error the import finds: the interpreter's, one that fails on what it cannot
# encode, or none at all.
stream = {stderr!r}
if stream == "strict":
    sys.stderr = open(2, "w", encoding="utf-8", errors="strict", closefd=False, buffering=1)
elif stream == "none":
    sys.stderr = None
limit = {file_size_limit!r}
if limit:
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
error = None
try:
    import delvarine
    namespace = vars(delvarine)
except BaseException as raised:
    error = raised
    entries = []
    tb = raised.__traceback__
    while tb:
        entries.append(tb)
        tb = tb.tb_next
    ours = [tb for tb in entries if os.path.basename(tb.tb_frame.f_code.co_filename) == "delvarine.py"]
    namespace = ours[0].tb_frame.f_globals if ours else {{}}
finally:
    if limit:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))

def describe(value):
    if type(value).__name__ == "module":
        return "<module %s>" % value.__name__
    return repr(value)

facts = dict(globals={{k: describe(v) for k, v in namespace.items() if not k.startswith("__")}}, pid=os.getpid())
if error is not None:
    code = lambda tb: tb.tb_frame.f_code
    facts.update(
        error="%s.%s" % (type(error).__module__, type(error).__qualname__),
        message=str(error),
        ours=[[code(tb).co_filename, tb.tb_lineno, code(tb).co_name] for tb in ours])
report(**facts)
"""

SIDES = support.SIDES
VERSION = "__version__"
STAGE = "update/update/"
SITE = "site-packages/"


def version_file(**members):
    return json.dumps(members)


def record(version):
    return json.dumps({"version": version, "need_copy": False}).encode()


OLD = version_file(version="1.0", need_copy=False, old=True)


def pending_with_file(flag):
    return {
        VERSION: version_file(version="1.0", need_copy=flag),
        STAGE + "mod.py": "new",
        SITE + "keep.txt": "kept",
    }


COPY_MOD = ["mod.py", "copy file ./update/update/mod.py ./site-packages/mod.py"]
COPY_PKG = ["pkg", "copy file ./update/update/pkg ./site-packages/pkg"]

# name, files (None marks a folder), error and line (None: success), expected version file
# afterwards (None: left alone, the same file with the same modification time; otherwise the
# bytes of a new file that replaced it), expected printed lines, child options
CASES = [
    ("flag absent", {VERSION: version_file(version="1.0", other=1)}, None, record("1.0"), [], {}),
    ("record already in place", {VERSION: record("1.0")}, None, None, [], {}),
    (
        "record in place, version an object with escaped text",
        {VERSION: record({"name": "\u00e9\n", "tags": [1.5, None]})},
        None,
        None,
        [],
        {},
    ),
    (
        "record in place, a work folder an earlier start could not remove",
        {VERSION: record("1.0"), "update/work/4242-old/mod.py": "old"},
        None,
        None,
        [],
        {},
    ),
    ("record in place, version with a backslash", {VERSION: record("1\\0")}, None, None, [], {}),
    ("record in place, empty version", {VERSION: record("")}, None, None, [], {}),
    (
        "record in place, temporary name of another process in the way",
        {VERSION: record("1.0"), "__version__.4242.tmp/x": "in the way"},
        None,
        None,
        [],
        {},
    ),
    (
        "record with other members",
        {VERSION: version_file(version="1.0", need_copy=False, x=1)},
        None,
        record("1.0"),
        [],
        {},
    ),
    (
        "record without spaces",
        {VERSION: '{"version":"1.0","need_copy":false}'},
        None,
        record("1.0"),
        [],
        {},
    ),
    ("record and a line feed", {VERSION: record("1.0") + b"\n"}, None, record("1.0"), [], {}),
    (
        "members in the other order",
        {VERSION: version_file(need_copy=False, version="1.0")},
        None,
        record("1.0"),
        [],
        {},
    ),
    (
        "text not escaped",
        {VERSION: '{"version": "\u00e9", "need_copy": false}'},
        None,
        record("\u00e9"),
        [],
        {},
    ),
    (
        "flag null",
        {VERSION: version_file(version="1.0", need_copy=None)},
        None,
        record("1.0"),
        [],
        {},
    ),
    ("flag 0", {VERSION: version_file(version="1.0", need_copy=0)}, None, record("1.0"), [], {}),
    (
        "flag empty string",
        {VERSION: version_file(version="1.0", need_copy="")},
        None,
        record("1.0"),
        [],
        {},
    ),
    ("flag 'false' counts as set", pending_with_file("false"), None, record("1.0"), COPY_MOD, {}),
    ("flag 1", pending_with_file(1), None, record("1.0"), COPY_MOD, {}),
    ("flag a list", pending_with_file(["x"]), None, record("1.0"), COPY_MOD, {}),
    (
        "empty staging folder",
        {VERSION: version_file(version="1.0", need_copy=True), "update/update": None},
        None,
        record("1.0"),
        [],
        {},
    ),
    (
        "staged file over existing file",
        dict(pending_with_file(True), **{SITE + "mod.py": "old"}),
        None,
        record("1.0"),
        COPY_MOD,
        {},
    ),
    (
        "staged folder over folder with extra files",
        {
            VERSION: version_file(version=2, need_copy=True),
            STAGE + "pkg/a.py": "new a",
            STAGE + "pkg/sub/b.py": "new b",
            SITE + "pkg/a.py": "old a",
            SITE + "pkg/extra.py": "gone",
        },
        None,
        record(2),
        COPY_PKG,
        {},
    ),
    (
        "staged folder without destination",
        {
            VERSION: version_file(version=2, need_copy=True),
            STAGE + "pkg/a.py": "a",
            "site-packages": None,
        },
        None,
        record(2),
        COPY_PKG,
        {},
    ),
    (
        "no site-packages, staged folder",
        {VERSION: version_file(version=2, need_copy=True), STAGE + "pkg/a.py": "a"},
        None,
        record(2),
        COPY_PKG,
        {},
    ),
    (
        "no site-packages, staged file",
        {VERSION: version_file(version="1.0", need_copy=True), STAGE + "mod.py": "new"},
        ("FileNotFoundError", 21),
        None,
        COPY_MOD,
        {},
    ),
    (
        "staged folder over a plain file",
        {
            VERSION: version_file(version=2, need_copy=True),
            STAGE + "pkg/a.py": "a",
            SITE + "pkg": "file",
        },
        ("NotADirectoryError", 13),
        None,
        ["pkg"],
        {},
    ),
    ("version a number", {VERSION: version_file(version=7.5)}, None, record(7.5), [], {}),
    (
        "version a string",
        {VERSION: version_file(version="2.0-\u00e9")},
        None,
        record("2.0-\u00e9"),
        [],
        {},
    ),
    (
        "version an object",
        {VERSION: version_file(version={"major": 1, "tags": ["a", None]})},
        None,
        record({"major": 1, "tags": ["a", None]}),
        [],
        {},
    ),
    (
        "version missing after a copy",
        {VERSION: version_file(need_copy=True), STAGE + "mod.py": "new", SITE + "keep.txt": "kept"},
        ("KeyError", 22),
        None,
        COPY_MOD,
        {},
    ),
    (
        "byte-order mark",
        {VERSION: b"\xef\xbb\xbf" + version_file(version="1.0").encode()},
        ("json.decoder.JSONDecodeError", 5),
        None,
        [],
        {},
    ),
    ("invalid JSON", {VERSION: '{"version": '}, ("json.decoder.JSONDecodeError", 5), None, [], {}),
    ("top-level array", {VERSION: '["version"]'}, ("AttributeError", 6), None, [], {}),
    ("no version file", {"site-packages": None}, ("FileNotFoundError", 5), None, [], {}),
    (
        "pending without staging folder",
        {VERSION: version_file(version="1.0", need_copy=True)},
        ("FileNotFoundError", 9),
        None,
        [],
        {},
    ),
    (
        "write fails part-way (file size limit)",
        {VERSION: version_file(version="1.0", old=True)},
        ("OSError", 22),
        None,
        [],
        {"file_size_limit": 8},
    ),
    (
        "temporary name of another process in the way",
        {VERSION: version_file(version="1.0"), "__version__.4242.tmp/x": "in the way"},
        None,
        record("1.0"),
        [],
        {},
    ),
    (
        "temporary file a crashed writer left",
        {VERSION: OLD, "__version__.4242.tmp": record("1.0")},
        None,
        record("1.0"),
        [],
        {},
    ),
    # Nothing of an update is installed before all of it is copied, and nothing is followed.
    (
        "a copy fails part-way (file size limit)",
        {
            VERSION: version_file(version=2, need_copy=True),
            STAGE + "pkg/a.py": "a" * 64,
            STAGE + "pkg/b.py": "b" * 400,
            STAGE + "mod.py": "new",
            SITE + "pkg/a.py": "old a",
            SITE + "mod.py": "old",
        },
        ("OSError", 15),
        None,
        ["mod.py", COPY_MOD[1], "pkg", COPY_PKG[1]],
        {"file_size_limit": 200},
    ),
    (
        "staged file over an installed folder",
        dict(pending_with_file(True), **{SITE + "mod.py/x.py": "installed"}),
        ("IsADirectoryError", 21),
        None,
        COPY_MOD,
        {},
    ),
    (
        "staged link to a file outside",
        {
            VERSION: version_file(version=2, need_copy=True),
            STAGE + "mod.py": ("link", "/etc/passwd"),
        },
        ("OSError", 21),
        None,
        COPY_MOD,
        {},
    ),
    (
        "staged link to a folder outside",
        {
            VERSION: version_file(version=2, need_copy=True),
            STAGE + "pkg": ("link", "/etc"),
            SITE + "pkg/a.py": "old a",
        },
        ("OSError", 21),
        None,
        ["pkg", "copy file ./update/update/pkg ./site-packages/pkg"],
        {},
    ),
    (
        "link inside a staged folder",
        {
            VERSION: version_file(version=2, need_copy=True),
            STAGE + "pkg/a.py": "a",
            STAGE + "pkg/sub/secret": ("link", "/etc/passwd"),
            SITE + "pkg/a.py": "old",
        },
        ("OSError", 15),
        None,
        COPY_PKG,
        {},
    ),
    (
        "staging folder itself a link",
        {VERSION: version_file(version=2, need_copy=True), "update/update": ("link", "/etc")},
        ("OSError", 9),
        None,
        [],
        {},
    ),
    (
        "installed entry a link is replaced, not written through",
        dict(
            pending_with_file(True),
            **{SITE + "mod.py": ("link", "../outside.py"), "outside.py": "outside"},
        ),
        None,
        record("1.0"),
        COPY_MOD,
        {},
    ),
    # Entries the new version no longer has go with the update; the list names entries only.
    (
        "entries the new version no longer has are removed",
        {
            VERSION: version_file(
                version=2,
                need_copy=True,
                remove=["six.py", "demo-1.0.dist-info", "absent.py", "mod.py"],
            ),
            STAGE + "mod.py": "new",
            SITE + "six.py": "six",
            SITE + "demo-1.0.dist-info/METADATA": "1.0",
            SITE + "keep.txt": "kept",
        },
        None,
        record(2),
        COPY_MOD,
        {},
    ),
    (
        "nothing staged, entries removed",
        {
            VERSION: version_file(version=2, need_copy=True, remove=["six.py"]),
            "update/update": None,
            SITE + "six.py": "six",
        },
        None,
        record(2),
        [],
        {},
    ),
    (
        "an entry to remove named by a path",
        {
            VERSION: version_file(version=2, need_copy=True, remove=["../outside.py"]),
            STAGE + "mod.py": "new",
            "outside.py": "outside",
            "site-packages": None,
        },
        ("ValueError", 9),
        None,
        [],
        {},
    ),
    (
        "entries to remove not a list",
        {
            VERSION: version_file(version=2, need_copy=True, remove="six.py"),
            STAGE + "mod.py": "new",
            SITE + "six.py": "six",
        },
        ("ValueError", 9),
        None,
        [],
        {},
    ),
    (
        "name the stream cannot encode",
        {
            VERSION: version_file(version=2, need_copy=True),
            STAGE + "\udcff.py": "new",
            "site-packages": None,
        },
        None,
        record(2),
        ["\\udcff.py", "copy file ./update/update/\\udcff.py ./site-packages/\\udcff.py"],
        {"stderr": "strict"},
    ),
    (
        "no standard error",
        pending_with_file(True),
        None,
        record("1.0"),
        [],
        {"stderr": "none"},
    ),
]


def lay_out(root, files):
    """Lays out {path: content}: None makes a folder, ("link", target) a symbolic link."""
    for path, content in files.items():
        path = os.fsencode(os.path.join(root, path))
        if content is None:
            os.makedirs(path, exist_ok=True)
        elif isinstance(content, tuple):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            os.symlink(content[1], path)
        else:
            write(path, content)


def identity(path):
    """What a replacement or a write in place changes: the inode and the modification time."""
    if not os.path.exists(path):
        return None
    status = os.stat(path)
    return status.st_ino, status.st_mtime_ns


def snapshot(root):
    """Every folder, file and link under root: files with their bytes and permission bits,
    links with their targets (never followed)."""
    tree = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                tree[os.path.relpath(path, root)] = ("link", os.readlink(path))
            elif name in dirs:
                tree[os.path.relpath(path, root)] = "folder"
            else:
                with open(path, "rb") as data:
                    held = data.read()
                if name == "last-failure.txt":  # the moment of the failure: seconds apart
                    held = re.sub(rb"^time: .*\n", b"time: T\n", held)
                tree[os.path.relpath(path, root)] = (held, os.stat(path).st_mode & 0o777)
    return tree


def contents(root):
    return {path: entry[0] for path, entry in snapshot(root).items()}


class ProcedureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = []
        jobs = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            for case in CASES:
                for side, module_dir in SIDES:
                    root = tempfile.mkdtemp(prefix="delvarine-case-")
                    cls.scratch.append(root)
                    lay_out(root, case[1])
                    before = identity(os.path.join(root, VERSION))
                    code = CHILD.format(
                        file_size_limit=case[5].get("file_size_limit", 0),
                        stderr=case[5].get("stderr"),
                    )
                    future = pool.submit(support.run, code, root, module_dir)
                    jobs[case[0], side] = (root, before, future)
        cls.results = {
            key: (root, before, future.result()) for key, (root, before, future) in jobs.items()
        }

    @classmethod
    def tearDownClass(cls):
        for root in cls.scratch:
            shutil.rmtree(root, True)

    def test_compiled_matches_reference(self):
        for name, files, error, version_after, printed, _ in CASES:
            with self.subTest(name):
                c_root, c_before, compiled = self.results[name, "compiled"]
                r_root, r_before, reference = self.results[name, "reference"]
                for result in (compiled, reference):
                    self.assertIsNotNone(result.facts, result.stderr)
                # Standard output is the application's: the lines go to standard error.
                self.assertEqual((compiled.stdout, reference.stdout), ("", ""))
                self.assertEqual(compiled.stderr, reference.stderr)
                self.assertEqual(compiled.stderr.splitlines(), printed)
                after = snapshot(c_root)
                self.assertEqual(after, snapshot(r_root))
                self.assertEqual(
                    [p for p in after if p.endswith(".tmp") and after[p] != "folder"], []
                )
                self.assertNotIn(
                    os.path.join("update", "work"), after
                )  # the copies and old entries go
                before = (
                    files[VERSION].encode()
                    if isinstance(files.get(VERSION), str)
                    else files.get(VERSION)
                )
                self.assertEqual(after.get(VERSION, (None,))[0], version_after or before)
                for root, identity_before in ((c_root, c_before), (r_root, r_before)):
                    identity_after = identity(os.path.join(root, VERSION))
                    if version_after is None:
                        self.assertEqual(identity_after, identity_before)
                    else:
                        self.assertNotEqual(identity_after[0], identity_before[0])
                self.assertEqual(compiled.facts["globals"], reference.facts["globals"])
                if error is None:
                    self.assertNotIn("error", compiled.facts, compiled.stderr)
                    self.assertNotIn("error", reference.facts, reference.stderr)
                    # Alone in its folder, a start applies whatever is pending, and says so.
                    pending = bool(json.loads(before).get("need_copy"))
                    self.assertEqual(compiled.facts["globals"]["applied"], repr(pending))
                    continue
                kind, line = error
                kind = kind if "." in kind else "builtins." + kind
                for facts in (compiled.facts, reference.facts):
                    self.assertEqual(facts.get("error"), kind)
                self.assertEqual(
                    compiled.facts["message"].replace(str(compiled.facts["pid"]), "<pid>"),
                    reference.facts["message"].replace(str(reference.facts["pid"]), "<pid>"),
                )
                self.assertEqual(compiled.facts["ours"], [["delvarine.py", line, "init delvarine"]])
                self.assertEqual(reference.facts["ours"][0][1:], [line, "<module>"])


# Runs the rest of the command line with the folder given first bind-mounted read-only over
# itself, in a mount namespace of its own, so that nothing outside the case sees the mount. The
# shell changes into the folder again, since its working folder still refers to the one beneath.
READ_ONLY = [
    "unshare",
    "--mount",
    "sh",
    "-c",
    'mount --bind -o ro "$0" "$0" && cd "$0" && exec "$@"',
]

# name, files, line at which the import fails for want of write access (None: success),
# expected printed lines
READ_ONLY_CASES = [
    (
        "nothing pending, record in place",
        {VERSION: record("1.0"), SITE + "keep.txt": "kept"},
        None,
        [],
    ),
    (
        "nothing pending, record with other members",
        {VERSION: version_file(version="1.0", need_copy=False, x=1)},
        22,
        [],
    ),
    # No lock file can be made, so nothing may be applied: the error says why.
    ("pending, staged file", pending_with_file(True), 6, []),
    (
        "pending, staged folder over an installed one",
        {
            VERSION: version_file(version=2, need_copy=True),
            STAGE + "pkg/a.py": "new a",
            SITE + "pkg/a.py": "old a",
            SITE + "pkg/sub/b.py": "old b",
        },
        6,
        [],
    ),
]


@prerequisites.needs_read_only_mounts
class ReadOnlyFolderTest(support.CaseDirTest):
    """An application folder its user cannot write, such as a per-machine install."""

    def test_import_in_a_read_only_folder(self):
        for name, files, line, printed in READ_ONLY_CASES:
            for side, module_dir in SIDES:
                with self.subTest(name, side=side):
                    root = self.make_dir()
                    lay_out(root, files)
                    before = snapshot(root), identity(os.path.join(root, VERSION))
                    result = support.run(
                        CHILD.format(file_size_limit=0, stderr=None),
                        root,
                        module_dir,
                        wrapper=READ_ONLY + [root],
                    )
                    self.assertIsNotNone(result.facts, result.stderr)
                    self.assertEqual((result.stdout, result.stderr.splitlines()), ("", printed))
                    self.assertEqual(
                        (snapshot(root), identity(os.path.join(root, VERSION))), before
                    )
                    if line is None:
                        self.assertNotIn("error", result.facts, result.stderr)
                        self.assertEqual(
                            result.facts["globals"]["now_version_data"],
                            repr(json.loads(files[VERSION])),
                        )
                        continue
                    self.assertEqual(result.facts.get("error"), "builtins.OSError", result.stderr)
                    self.assertRegex(
                        result.facts["message"], r"^\[Errno 30\] Read-only file system"
                    )
                    self.assertEqual(result.facts["ours"][0][1], line)


if __name__ == "__main__":
    unittest.main()
