"""Starts and stages at the same time: one applies, none fails, none ever sees a mixed tree,
and no update is applied while another instance runs."""
import fcntl
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

import support
from support import write
from testing import prerequisites
from testing.apps import installed, lay_out
from testing.sync import wait_until

PACK = os.path.dirname(os.path.abspath(support.STAGE))
TREES = {
    "1.0": {
        "pkg/__init__.py": "VERSION = '1.0'\n",
        "pkg/old.py": "OLD = 1\n",
        "mod.py": "M = 1\n",
        "keep.py": "KEEP = 1\n",
        "gone.py": "GONE = 1\n",
    },
    "2.0": {
        "pkg/__init__.py": "VERSION = '2.0'\n",
        "pkg/new.py": "NEW = 2\n",
        "mod.py": "M = 2\n",
        "added.py": "A = 2\n",
        "keep.py": "KEEP = 1\n",
    },
    "3.0": {
        "pkg/__init__.py": "VERSION = '3.0'\n",
        "pkg/new.py": "NEW = 3\n",
        "mod.py": "M = 2\n",
        "added.py": "A = 3\n",
        "keep.py": "KEEP = 1\n",
    },
}

# An instance: says it is ready, waits for the go file, imports the module, then runs as an
# application does, looking at its site-packages before and after every instance released
# with it has imported the module (a file each in `imported`); reports what it saw.
INSTANCE = """
import os, sys, time
sys.path[:0] = {paths!r}
print("ready", flush=True)
while not os.path.exists({go!r}):
    time.sleep(0.001)
import delvarine
def tree():
    found = {{}}
    for top, _, names in os.walk("site-packages"):
        for name in names:
            path = os.path.join(top, name)
            with open(path) as f:
                found[os.path.relpath(path, "site-packages")] = f.read()
    return found
seen = [tree()]
open(os.path.join({imported!r}, str(os.getpid())), "w").close()
deadline = time.monotonic() + 120
while len(os.listdir({imported!r})) < {count} and time.monotonic() < deadline:
    time.sleep(0.001)
seen.append(tree())
print(__import__("json").dumps(seen))
"""


def files(root):
    found = {}
    for top, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        for name in names:
            path = os.path.join(top, name)
            with open(path) as f:
                found[os.path.relpath(path, root)] = f.read()
    return found


def build(root, version):
    """A build of `version` as zolvane-pack stage takes it: site-packages and __version__."""
    return installed(os.path.join(root, "build-" + version), version, TREES[version])


def record(app):
    with open(os.path.join(app, "__version__")) as f:
        return json.load(f)


def stage(app, new):
    return subprocess.run(
        [sys.executable, "-m", "zolvane_pack", "stage", "--app", app, "--from", new],
        cwd=PACK,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=120,
    )


def paths_for(module_dir, scratch):
    paths = [module_dir]
    if module_dir == support.REFERENCE_DIR:
        paths.append(support.place_staging(os.path.join(scratch, "stage")))
    return paths


class Instances:
    """Starts of one application folder, released together."""

    def __init__(self, test, app, module_dir=support.COMPILED_DIR):
        self.test = test
        self.app = app
        self.scratch = test.make_dir()
        self.go = os.path.join(self.scratch, "go")
        self.imported = os.path.join(self.scratch, "imported")
        self.paths = paths_for(module_dir, self.scratch)

    def start(self, count):
        os.mkdir(self.imported)
        code = INSTANCE.format(paths=self.paths, go=self.go, imported=self.imported, count=count)
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        processes = [
            subprocess.Popen(
                [support.PYTHON, "-c", code],
                cwd=self.app,
                env=env,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                universal_newlines=True,
            )
            for _ in range(count)
        ]
        # Released once every instance is up, so that their imports can overlap (and in any
        # case, so that none is left waiting).
        try:
            for process in processes:
                self.test.assertEqual(process.stdout.readline(), "ready\n")
        finally:
            write(self.go, "")
        results = [
            process.communicate(timeout=120) + (process.returncode,) for process in processes
        ]
        os.remove(self.go)
        shutil.rmtree(self.imported)
        return [(stdout, errors(stderr), code) for stdout, stderr, code in results]


def errors(stderr):
    """Standard error less what an update prints there: each entry's name, then its copy line."""
    lines = stderr.splitlines(keepends=True)
    kept, at = [], 0
    while at < len(lines):
        name = lines[at].rstrip("\n")
        copy = "copy file ./update/update/%s ./site-packages/%s\n" % (name, name)
        if lines[at + 1 : at + 2] == [copy]:
            at += 2
            continue
        kept.append(lines[at])
        at += 1
    return "".join(kept)


def entries(tree):
    """Top-level entry -> {path: text} of what it holds."""
    found = {}
    for path, text in tree.items():
        found.setdefault(path.split("/")[0], {})[path] = text
    return found


class ConcurrentStartsTest(support.CaseDirTest):
    def installed_app(self):
        return installed(self.make_dir(), "1.0", TREES["1.0"])

    def pending_app(self):
        app = self.installed_app()
        done = stage(app, build(self.make_dir(), "2.0"))
        self.assertEqual(done.returncode, 0, done.stderr)
        return app

    def test_starts_released_together_never_fail_and_never_see_a_mixed_tree(self):
        trees = [TREES["1.0"], TREES["2.0"]]
        for count, rounds in ((2, 12), (4, 8), (8, 6)):
            applied = 0
            for round_ in range(rounds):
                with self.subTest(instances=count, round=round_):
                    app = self.pending_app()
                    for stdout, stderr, code in Instances(self, app).start(count):
                        self.assertEqual((code, stderr), (0, ""))
                        for seen in json.loads(stdout.splitlines()[-1]):
                            self.assertIn(seen, trees)
                    now = files(os.path.join(app, "site-packages"))
                    if record(app)[
                        "need_copy"
                    ]:  # every instance saw another running, so none applied
                        self.assertEqual((now, record(app)["installed"]), (TREES["1.0"], "1.0"))
                    else:
                        applied += 1
                        self.assertEqual(
                            (now, record(app)),
                            (TREES["2.0"], {"version": "2.0", "need_copy": False}),
                        )
                    ((_, stderr, code),) = Instances(self, app).start(1)
                    self.assertEqual((code, stderr), (0, ""))
                    self.assertEqual(files(os.path.join(app, "site-packages")), TREES["2.0"])
                    self.assertEqual(record(app), {"version": "2.0", "need_copy": False})
                    self.assertEqual(sorted(os.listdir(os.path.join(app, "update"))), ["update"])
            print(
                "%d instances at once: %d of %d rounds applied the update at once, the others on the next start"
                % (count, applied, rounds)
            )

    def test_no_update_is_applied_while_another_instance_runs(self):
        for side, module_dir in support.SIDES:
            with self.subTest(side):
                app = self.installed_app()
                first = Instances(self, app, module_dir)
                running = subprocess.Popen(
                    [
                        support.PYTHON,
                        "-c",
                        "import sys; sys.path[:0] = %r; import delvarine; print('running', flush=True);"
                        " sys.stdin.read()" % first.paths,
                    ],
                    cwd=app,
                    stdin=subprocess.PIPE,
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                )
                try:
                    self.assertEqual(running.stdout.readline(), b"running\n")  # instance 1 runs 1.0
                    done = stage(app, build(self.make_dir(), "2.0"))  # from outside, while it runs
                    self.assertEqual(done.returncode, 0, done.stderr)
                    ((stdout, stderr, code),) = first.start(1)
                    self.assertEqual((code, stderr), (0, ""))
                    self.assertEqual(json.loads(stdout.splitlines()[-1])[0], TREES["1.0"])
                    self.assertEqual(
                        record(app),
                        {
                            "version": "2.0",
                            "need_copy": True,
                            "installed": "1.0",
                            "remove": ["gone.py"],
                        },
                    )
                finally:
                    running.communicate(b"", timeout=60)
                ((stdout, stderr, code),) = first.start(1)
                self.assertEqual((code, stderr), (0, ""))
                self.assertEqual(json.loads(stdout.splitlines()[-1])[0], TREES["2.0"])
                self.assertEqual(record(app), {"version": "2.0", "need_copy": False})

    def test_an_idle_start_holds_the_instances_lock_shared_and_no_other(self):
        for side, module_dir in support.SIDES:
            with self.subTest(side):
                app = self.installed_app()
                paths = paths_for(module_dir, self.make_dir())
                running = subprocess.Popen(
                    [
                        support.PYTHON,
                        "-c",
                        "import sys; sys.path[:0] = %r; import delvarine; print('running', flush=True);"
                        " sys.stdin.read()" % paths,
                    ],
                    cwd=app,
                    stdin=subprocess.PIPE,
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                )
                try:
                    self.assertEqual(running.stdout.readline(), b"running\n")
                    self.assertFalse(os.path.exists(os.path.join(app, "__version__.lock")))
                    with open(os.path.join(app, "__instances__.lock"), "a") as lock:
                        fcntl.flock(
                            lock.fileno(), fcntl.LOCK_SH | fcntl.LOCK_NB
                        )  # shared by others too
                        fcntl.flock(lock.fileno(), fcntl.LOCK_UN)
                        with self.assertRaises(BlockingIOError):
                            fcntl.flock(lock.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
                finally:
                    running.communicate(b"", timeout=60)
                with open(os.path.join(app, "__instances__.lock"), "a") as lock:
                    fcntl.flock(
                        lock.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB
                    )  # released with the process

    def test_an_idle_start_sees_a_record_replaced_between_its_read_and_its_lock(self):
        # strace holds the start's first flock (the idle check's try of the instances lock)
        # for two seconds, right after the lock file is made: the record replaced then is
        # what another start leaves that applied 2.0 meanwhile.
        for side, module_dir in support.SIDES:
            with self.subTest(side):
                app = self.installed_app()
                paths = paths_for(module_dir, self.make_dir())
                lock = os.path.join(app, "__instances__.lock")
                start = subprocess.Popen(
                    ["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=flock"]
                    + ["-e", "inject=flock:delay_enter=2000000:when=1", support.PYTHON, "-c"]
                    + [
                        "import sys; sys.path[:0] = %r; import delvarine;"
                        " print(delvarine.now_version_data['version'])" % paths
                    ],
                    cwd=app,
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                    universal_newlines=True,
                )
                wait_until(lambda: os.path.exists(lock), "the start's lock file", process=start)
                write(
                    os.path.join(app, "__version__.new"), '{"version": "2.0", "need_copy": false}'
                )
                os.replace(os.path.join(app, "__version__.new"), os.path.join(app, "__version__"))
                stdout, stderr = start.communicate(timeout=60)
                self.assertEqual((start.returncode, stderr), (0, ""))
                self.assertEqual(stdout, "2.0\n")

    def test_a_start_that_cannot_have_the_lock_goes_on_without_applying(self):
        app = self.pending_app()
        before = files(app), record(app)
        with open(os.path.join(app, "__version__.lock"), "a") as lock:
            fcntl.flock(
                lock.fileno(), fcntl.LOCK_EX
            )  # a stage that takes longer than a start waits
            ((stdout, stderr, code),) = Instances(self, app).start(1)
        self.assertEqual((code, stderr), (0, ""))
        self.assertEqual(json.loads(stdout.splitlines()[-1])[0], TREES["1.0"])
        self.assertEqual((files(app), record(app)), before)


SIDES = (("compiled", support.COMPILED_DIR), ("reference", support.REFERENCE_DIR))
FLOCK_FAILS = os.environ.get("DELVARINE_FLOCK_FAILS", "")
FAILURE = os.path.join("update", "last-failure.txt")

# A start that reports how long its import took and how it failed, if it did, then which
# versions of two modules it imported, one at once and one once the file `later` exists
# (when one is named).
REPORTING = """
import json, os, sys, time
sys.path[:0] = {paths!r}
began = time.monotonic()
try:
    import delvarine
except Exception as error:
    failed = "%s: %s" % (type(error).__name__, error)
else:
    failed = None
took = time.monotonic() - began
seen = {{"failed": failed, "took": took}}
if failed is None or "TimeoutError" not in failed:
    sys.path.insert(0, "site-packages")
    import mod
    deadline = time.monotonic() + 120
    while {later!r} and not os.path.exists({later!r}) and time.monotonic() < deadline:
        time.sleep(0.005)
    import mod_late
    seen.update(early=mod.V, late=mod_late.V)
print(json.dumps(seen))
"""


def versioned(version):
    return {"mod.py": "V = %r\n" % version, "mod_late.py": "V = %r\n" % version}


class Reporting:
    """A start of `app` that runs REPORTING, with the environment `env` adds to."""

    def __init__(self, test, app, module_dir, later="", **env):
        self.command = [
            support.PYTHON,
            "-c",
            REPORTING.format(paths=paths_for(module_dir, test.make_dir()), later=later),
        ]
        self.app = app
        self.env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", **env)

    def popen(self):
        return subprocess.Popen(
            self.command,
            cwd=self.app,
            env=self.env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            universal_newlines=True,
        )

    def run(self):
        return self.finish(self.popen())

    def finish(self, process):
        stdout, stderr = process.communicate(timeout=120)
        if process.returncode != 0:
            raise AssertionError(stderr)
        return json.loads(stdout.splitlines()[-1])  # after what an update prints


def unlocked(tree):
    """The tree less the lock files, which any start makes."""
    return {path: text for path, text in tree.items() if not path.endswith(".lock")}


def failure_lines(app):
    with open(os.path.join(app, FAILURE), encoding="utf-8") as f:
        return f.read().splitlines()


class LocksThatCannotWorkTest(support.CaseDirTest):
    def folder(self, pending):
        app = installed(self.make_dir(), "1.0", versioned("1.0"))
        if pending:
            done = stage(app, installed(self.make_dir(), "2.0", versioned("2.0")))
            self.assertEqual(done.returncode, 0, done.stderr)
        return app

    @prerequisites.needs("DELVARINE_FLOCK_FAILS, which CTest sets", FLOCK_FAILS)
    def test_a_start_where_no_lock_works_waits_for_nothing_and_the_record_says_why(self):
        for side, module_dir in SIDES:
            for pending in (False, True):
                with self.subTest(side, pending=pending):
                    apps = [self.folder(pending) for _ in range(2)]
                    working = Reporting(self, apps[0], module_dir).run()
                    self.assertEqual(working["early"], "2.0" if pending else "1.0")
                    app = apps[1]
                    before = unlocked(files(app)), record(app)
                    seen = Reporting(self, app, module_dir, LD_PRELOAD=FLOCK_FAILS).run()
                    # No wait: it costs what a start costs where locks work (here a few
                    # hundredths of a second against the ten seconds of a wait).
                    self.assertLess(seen["took"], working["took"] + 2.0, seen)
                    self.assertEqual((seen["early"], seen["late"]), ("1.0", "1.0"))
                    after = unlocked(files(app))
                    kept = after.pop(FAILURE, None)
                    self.assertEqual((after, record(app)), before)
                    if not pending:
                        self.assertEqual((seen["failed"], kept), (None, None))
                        continue
                    self.assertTrue(seen["failed"].startswith("OSError: [Errno 37] "), seen)
                    self.assertIn("cannot lock", seen["failed"])
                    lines = failure_lines(app)
                    self.assertEqual(lines[1:], ["version: 2.0", "error: " + seen["failed"]])


# A stage of `new` over the pending update of `app`, which it completes first; its swap holds
# the instances lock exclusively until `release` exists or `hold` seconds have passed.
HELD_STAGE = """
import os, sys, time
sys.path.insert(0, {pack!r})
import zolvane_stage
def step(name):
    if name == "swap":
        open({at_swap!r}, "w").close()
        deadline = time.monotonic() + {hold!r}
        while time.monotonic() < deadline and not os.path.exists({release!r}):
            time.sleep(0.01)
zolvane_stage.stage({app!r}, {new!r}, checkpoint=step)
"""


class OneVersionPerProcessTest(support.CaseDirTest):
    def test_a_start_behind_a_long_exclusive_hold_never_runs_two_versions(self):
        # (hold: seconds the swap holds the lock, or None: until the start has ended)
        for side, module_dir in SIDES:
            for hold in (1.0, None):
                with self.subTest(side, hold=hold):
                    app = installed(self.make_dir(), "1.0", versioned("1.0"))
                    done = stage(app, installed(self.make_dir(), "2.0", versioned("2.0")))
                    self.assertEqual(done.returncode, 0, done.stderr)
                    scratch = self.make_dir()
                    at_swap, release, later = (
                        os.path.join(scratch, n) for n in ("at-swap", "release", "later")
                    )
                    code = HELD_STAGE.format(
                        pack=PACK,
                        at_swap=at_swap,
                        release=release,
                        hold=hold or 120.0,
                        app=app,
                        new=installed(self.make_dir(), "3.0", versioned("3.0")),
                    )
                    holder = subprocess.Popen([sys.executable, "-c", code], stderr=subprocess.PIPE)
                    try:
                        wait_until(
                            lambda: os.path.exists(at_swap), "the stage's swap", process=holder
                        )
                        start = Reporting(self, app, module_dir, later=later)
                        process = start.popen()
                        if hold:
                            # The later import once the stage is over (it ends the hold).
                            _, stderr = holder.communicate(timeout=120)
                        write(later, "")
                        seen = start.finish(process)
                    finally:
                        write(release, "")
                        if holder.returncode is None:
                            _, stderr = holder.communicate(timeout=120)
                    self.assertEqual(holder.returncode, 0, stderr)
                    if hold is None:
                        # Registered in no time it could wait: it ran nothing, and said so.
                        self.assertNotIn("early", seen)
                        self.assertTrue(seen["failed"].startswith("TimeoutError: "), seen)
                        self.assertIn("nothing of the application ran", seen["failed"])
                        seen = Reporting(self, app, module_dir).run()
                    # One version: 2.0, when the stage still held __version__.lock after the
                    # start's wait, or 3.0, which the start applied once the stage was done.
                    self.assertIsNone(seen["failed"])
                    self.assertIn(seen["early"], ("2.0", "3.0") if hold else ("3.0",))
                    self.assertEqual(seen["late"], seen["early"])


class FailureRecordTest(support.CaseDirTest):
    def test_a_failed_update_is_kept_until_an_update_applies(self):
        import zolvane_stage

        for side, module_dir in SIDES:
            with self.subTest(side):
                app = installed(
                    self.make_dir(), "1.0", dict(versioned("1.0"), **{"clash.py": None})
                )
                self.assertIsNone(zolvane_stage.last_failure(app))
                # A staged file over an installed folder of its name: it cannot apply.
                write(os.path.join(app, "update", "update", "clash.py"), "C = 2\n")
                write(os.path.join(app, "update", "update", "mod.py"), "V = '2.0'\n")
                write(
                    os.path.join(app, "__version__"),
                    json.dumps({"version": "2.0", "need_copy": True, "installed": "1.0"}),
                )
                for _ in range(2):  # the newest failure replaces the one before
                    seen = Reporting(self, app, module_dir).run()
                    self.assertTrue(seen["failed"].startswith("IsADirectoryError: "), seen)
                    self.assertEqual(seen["early"], "1.0")
                    kept = zolvane_stage.last_failure(app)
                    lines = kept.splitlines()
                    self.assertRegex(lines[0], r"^time: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
                    self.assertEqual(lines[1:], ["version: 2.0", "error: " + seen["failed"]])
                os.rmdir(os.path.join(app, "site-packages", "clash.py"))
                seen = Reporting(self, app, module_dir).run()
                self.assertEqual((seen["failed"], seen["early"]), (None, "2.0"))
                self.assertIsNone(zolvane_stage.last_failure(app))
                self.assertFalse(os.path.lexists(os.path.join(app, FAILURE)))

    def test_the_record_is_on_disk_before_it_takes_the_place_of_the_last(self):
        # Each twin's writes of the record, as strace shows them: its temporary file flushed,
        # then renamed over the record.
        prerequisites.program("strace", "strace")
        for side, module_dir in SIDES:
            with self.subTest(side):
                app = installed(
                    self.make_dir(), "1.0", dict(versioned("1.0"), **{"clash.py": None})
                )
                write(os.path.join(app, "update", "update", "clash.py"), "C = 2\n")
                write(
                    os.path.join(app, "__version__"),
                    json.dumps({"version": "2.0", "need_copy": True, "installed": "1.0"}),
                )
                reporting = Reporting(self, app, module_dir)
                trace = os.path.join(self.make_dir(), "trace")
                reporting.command = [
                    "strace", "-f", "-qq", "-y", "-o", trace,
                    "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
                ] + reporting.command  # fmt: skip
                seen = reporting.run()
                self.assertTrue(seen["failed"].startswith("IsADirectoryError: "), seen)
                with open(trace) as f:
                    calls = [line.split(None, 1)[1] for line in f if "last-failure.txt" in line]
                temporary = r"update/last-failure\.txt\.\d+\.tmp"
                flushed = [
                    n
                    for n, c in enumerate(calls)
                    if re.match(r"f(data)?sync\(\d+<[^>]*%s>" % temporary, c)
                ]
                renamed = [
                    n
                    for n, c in enumerate(calls)
                    if re.match(r"rename", c) and re.search(temporary, c)
                ]
                self.assertEqual(len(renamed), 1, calls)
                self.assertTrue(flushed and flushed[0] < renamed[0], calls)

    def test_a_long_error_is_cut_to_the_bound_at_a_character_and_says_so(self):
        from zolvane_stage import failure

        for error in ("é" * 5000, "x" * 4090, "é\n\n  é " * 900):
            with self.subTest(length=len(error)):
                data = failure.text("2.0", error)
                self.assertLessEqual(len(data), failure.LIMIT)
                text = data.decode("utf-8")  # whole characters only
                self.assertTrue(text.endswith(failure.CUT + "\n"), text[-40:])
                self.assertEqual(text.count("\n"), 3)


# Names of `remove` that Windows would take for an installed entry (its trailing dots and
# spaces dropped) or for site-packages itself.
NORMALISED = ["mod.py.", "pkg ", "pkg.", "...", ". .", "  "]
# Names Windows cannot hold at all (zolvane_stage/windows_names.py), which no release holds.
UNHELD = ["CONIN$", "nul.txt", "Com\u00b9.py", "lpt3 .py", "a|b", "a\x01b", 'a"b']


class RemoveNamesTest(support.CaseDirTest):
    def test_a_name_the_system_would_rewrite_refuses_the_record_with_nothing_moved(self):
        tree = dict(versioned("1.0"), **{"pkg/__init__.py": "P = 1\n"})
        for side, module_dir in SIDES:
            for name in NORMALISED + UNHELD:
                with self.subTest(side, name=name):
                    app = installed(self.make_dir(), "1.0", tree)
                    write(os.path.join(app, "update", "update", "mod_late.py"), "V = '2.0'\n")
                    pending = {"version": "2.0", "need_copy": True, "installed": "1.0"}
                    write(
                        os.path.join(app, "__version__"), json.dumps(dict(pending, remove=[name]))
                    )
                    seen = Reporting(self, app, module_dir).run()
                    self.assertEqual(
                        seen["failed"],
                        "ValueError: an update removes only names of site-packages entries: %r"
                        % name,
                    )
                    self.assertEqual(files(os.path.join(app, "site-packages")), tree)
                    self.assertEqual(record(app), dict(pending, remove=[name]))


# Permission bits of a build's files and folders, which the stage and both apply twins keep.
MODES = {
    "tool": 0o750,
    "tool/run.sh": 0o755,
    "tool/data.txt": 0o644,
    "tool/secret.txt": 0o600,
    "tool/fixed.txt": 0o444,
}


class ModesTest(support.CaseDirTest):
    def test_each_file_keeps_its_mode_from_the_build_to_the_installed_tree(self):
        for side, module_dir in SIDES:
            with self.subTest(side):
                app = installed(self.make_dir(), "1.0", versioned("1.0"))
                new = installed(
                    self.make_dir(),
                    "2.0",
                    dict(versioned("2.0"), **{p: p for p in MODES if p != "tool"}),
                )
                for path, mode in sorted(MODES.items(), reverse=True):
                    os.chmod(os.path.join(new, "site-packages", path), mode)
                done = stage(app, new)
                self.assertEqual(done.returncode, 0, done.stderr)
                seen = Reporting(self, app, module_dir).run()
                self.assertEqual((seen["failed"], seen["early"]), (None, "2.0"))
                site = os.path.join(app, "site-packages")
                kept = {p: os.lstat(os.path.join(site, p)).st_mode & 0o7777 for p in MODES}
                self.assertEqual(kept, MODES)


class UpgradeTest(support.CaseDirTest):
    def test_an_upgraded_distribution_leaves_no_metadata_or_module_of_the_old_one(self):
        app = ConcurrentStartsTest.installed_app(self)
        lay_out(
            os.path.join(app, "site-packages"),
            {
                "demo/__init__.py": "",
                "demo-1.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: demo\nVersion: 1.0\n",
                "six.py": "",
            },
        )
        new = build(self.make_dir(), "2.0")
        lay_out(
            os.path.join(new, "site-packages"),
            {
                "demo/__init__.py": "",
                "demo-2.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: demo\nVersion: 2.0\n",
            },
        )
        done = stage(app, new)
        self.assertEqual(done.returncode, 0, done.stderr)
        ((_, stderr, code),) = Instances(self, app).start(1)
        self.assertEqual((code, stderr), (0, ""))
        seen = subprocess.run(
            [
                sys.executable,
                "-c",
                "import sys; sys.path.insert(0, 'site-packages')\n"
                "import importlib.metadata, importlib.util\n"
                "print(importlib.metadata.version('demo'), importlib.util.find_spec('six'))",
            ],
            cwd=app,
            stdout=subprocess.PIPE,
            universal_newlines=True,
            check=True,
        )
        self.assertEqual(seen.stdout, "2.0 None\n")
        self.assertEqual(
            files(os.path.join(app, "site-packages")), files(os.path.join(new, "site-packages"))
        )


class ConcurrentStagesTest(support.CaseDirTest):
    def test_the_flag_never_stands_over_an_incomplete_or_foreign_staging_folder(self):
        builds = self.make_dir()
        new = {version: build(builds, version) for version in ("2.0", "3.0")}
        for round_ in range(10):
            with self.subTest(round=round_):
                app = ConcurrentStartsTest.installed_app(self)
                command = [sys.executable, "-m", "zolvane_pack", "stage", "--app", app, "--from"]
                stages = [
                    subprocess.Popen(
                        command + [new[version]],
                        cwd=PACK,
                        stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE,
                        universal_newlines=True,
                    )
                    for version in ("2.0", "3.0")
                ]
                outcomes = []
                for process in stages:
                    _, stderr = process.communicate(timeout=120)
                    outcomes.append((process.returncode, stderr))
                # When 3.0 came first, 2.0 is older than what is then installed, and refused.
                if outcomes[0][0] == 2:
                    self.assertIn("holds version 2.0, older than the installed 3.0", outcomes[0][1])
                    outcomes[0] = (0, "")
                self.assertEqual(outcomes, [(0, ""), (0, "")])
                # The later stage completed the earlier one's update, then staged its own over it.
                pending = record(app)
                self.assertTrue(pending["need_copy"])
                installed, version = TREES[pending["installed"]], TREES[pending["version"]]
                self.assertEqual(files(os.path.join(app, "site-packages")), installed)
                old, wanted = entries(installed), entries(version)
                expected = {
                    path: text
                    for name, held in wanted.items()
                    if held != old.get(name)
                    for path, text in held.items()
                }
                self.assertEqual(files(os.path.join(app, "update", "update")), expected)
                ((_, stderr, code),) = Instances(self, app).start(1)
                self.assertEqual((code, stderr), (0, ""))
                self.assertEqual(files(os.path.join(app, "site-packages")), version)


if __name__ == "__main__":
    unittest.main()
