"""Starts and stages at the same time: one applies, none fails, none ever sees a mixed tree,
and no update is applied while another instance runs."""
import fcntl
import json
import os
import subprocess
import sys
import time
import unittest

import support
from support import write
from testing.apps import installed, lay_out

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

# An instance: waits for the go file, imports the module, then runs for a while as an
# application does, looking at its site-packages twice; reports what it saw.
INSTANCE = """
import os, sys, time
sys.path[:0] = {paths!r}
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
time.sleep({run_for!r})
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
        self.app = app
        self.scratch = test.make_dir()
        self.go = os.path.join(self.scratch, "go")
        self.paths = paths_for(module_dir, self.scratch)

    def start(self, count, run_for=0.2):
        code = INSTANCE.format(paths=self.paths, go=self.go, run_for=run_for)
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
        time.sleep(0.05)
        write(self.go, "")
        results = [
            process.communicate(timeout=120) + (process.returncode,) for process in processes
        ]
        os.remove(self.go)
        return results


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
                    ((_, stderr, code),) = Instances(self, app).start(1, run_for=0)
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
                    ((stdout, stderr, code),) = first.start(1, run_for=0)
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
                ((stdout, stderr, code),) = first.start(1, run_for=0)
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
                deadline = time.monotonic() + 60
                while not os.path.exists(lock) and time.monotonic() < deadline:
                    time.sleep(0.005)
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
            ((stdout, stderr, code),) = Instances(self, app).start(1, run_for=0)
        self.assertEqual((code, stderr), (0, ""))
        self.assertEqual(json.loads(stdout.splitlines()[-1])[0], TREES["1.0"])
        self.assertEqual((files(app), record(app)), before)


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
        ((_, stderr, code),) = Instances(self, app).start(1, run_for=0)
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
                ((_, stderr, code),) = Instances(self, app).start(1, run_for=0)
                self.assertEqual((code, stderr), (0, ""))
                self.assertEqual(files(os.path.join(app, "site-packages")), version)


if __name__ == "__main__":
    unittest.main()
