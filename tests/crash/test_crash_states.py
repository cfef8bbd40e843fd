"""The update path under crashes and power cuts, state by state.

Each scenario runs an operation on a small application folder under strace; crashstates
builds every state a crash may leave after each of its file-system calls (process crash,
ordered metadata with lost data, strict POSIX), and each distinct state gets one start, the
application's `import delvarine`. After it the import has succeeded, `__version__` is
valid JSON with nothing pending, and `site-packages` is exactly the tree of the version it
names, one the scenario allows.

Environment (CTest sets it): ZOLVANE_POSIX_MODULE (the built update module),
ZOLVANE_PYTHON38_PREFIX (CPython 3.8's prefix), ZOLVANE_PACK_SOURCE (the pack/ folder).
By hand, from tests/crash of a built tree:

    ZOLVANE_POSIX_MODULE=$(ls ../../dist/posix/delvarine.cpython-38-*.so) \
    ZOLVANE_PYTHON38_PREFIX=$(pyenv prefix 3.8.18) ZOLVANE_PACK_SOURCE=$(cd ../../pack && pwd) \
    PYTHONPATH=../..:../../pack $(pyenv prefix 3.8.18)/bin/python3.8 -m unittest -v
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from typing import Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple

import crashstates as cs  # beside this file: the test runs from its folder
from testing import apps, prerequisites

CACHE = "__pycache__"

# The application's site-packages in each version: a package whose files change (and come
# and go), a plain module that changes, one entry no version changes, and one entry that only
# 1.0 has, which the update removes.
TREES: Dict[str, Dict[str, bytes]] = {
    "1.0": {
        "greeting/__init__.py": b"from .words import HELLO\nVERSION = '1.0'\n",
        "greeting/words.py": b"HELLO = 'hello'\n",
        "helper.py": b"def shout(text):\n    return text.upper()\n",
        "stable.py": b"STABLE = 'the same in every version'\n",
        "legacy-1.0.dist-info/METADATA": b"Name: legacy\nVersion: 1.0\n",
    },
    "2.0": {
        "greeting/__init__.py": b"from .words import HELLO\nVERSION = '2.0'\nTONE = 'tone.txt'\n",
        "greeting/words.py": b"HELLO = 'hello again, and welcome'\n",
        "greeting/tone.txt": b"warm\n",
        "helper.py": b"def shout(text):\n    return text.upper() + '!'\n",
        "stable.py": b"STABLE = 'the same in every version'\n",
    },
    "3.0": {
        "greeting/__init__.py": b"from .phrases import HELLO\nVERSION = '3.0'\n",
        "greeting/phrases.py": b"HELLO = 'good day'\n",
        "greeting/tone.txt": b"bright and clear\n",
        "helper.py": b"def shout(text):\n    return text.upper() + '!!!'\n",
        "stable.py": b"STABLE = 'the same in every version'\n",
    },
}


class Scenario(NamedTuple):
    key: str
    title: str
    allowed: Tuple[str, ...]  # the versions a restart may end in


SCENARIOS = {
    s.key: s
    for s in (
        Scenario("a", "(a) start applies a pending 2.0", ("2.0",)),
        Scenario("b", "(b) stage 2.0 over 1.0", ("1.0", "2.0")),
        Scenario("c", "(c) stage 3.0 over a pending 2.0", ("1.0", "2.0", "3.0")),
        Scenario("d", "(d) stage 3.0 over a half-applied 2.0", ("2.0", "3.0")),
        Scenario("e", "(e) stage 2.0 over 1.0, then a start", ("1.0", "2.0")),
    )
}

_env: Dict[str, str] = {}
_work = ""
_recordings: Dict[str, cs.Recording] = {}
_table: List[Tuple[int, str, List[cs.Summary]]] = []  # (0 scenario / 1 fault, title, summaries)
_notes: List[str] = []


@cs.needs_strace
def setUpModule() -> None:
    global _work
    missing = [
        name
        for name in ("ZOLVANE_POSIX_MODULE", "ZOLVANE_PYTHON38_PREFIX", "ZOLVANE_PACK_SOURCE")
        if not os.environ.get(name)
    ]
    prerequisites.need(
        "%s, which CTest sets (see the module docstring)" % ", ".join(missing), not missing
    )
    _env.update(os.environ)
    _env["PYTHONDONTWRITEBYTECODE"] = "1"  # no __pycache__ in the folders compared
    _work = tempfile.mkdtemp(prefix="zolvane-crash-")
    for version, files in TREES.items():
        apps.installed(build(version), version, files)


def tearDownModule() -> None:
    if _table:
        print_table(sys.stderr)
    if _work:
        shutil.rmtree(_work, ignore_errors=True)


def python() -> str:
    return os.path.join(os.environ["ZOLVANE_PYTHON38_PREFIX"], "bin", "python3.8")


def start_code() -> str:
    return "import sys; sys.path.insert(0, %r); import delvarine" % os.path.dirname(
        os.environ["ZOLVANE_POSIX_MODULE"]
    )


def build(version: str) -> str:
    return os.path.join(_work, "builds", version)


def expected_tree(version: str) -> tuple:
    return cs.snapshot(os.path.join(build(version), "site-packages"), ignore=[CACHE])


def stage_step(app: str, version: str) -> cs.Step:
    return cs.Step(
        [python(), "-m", "zolvane_pack", "stage", "--app", app, "--from", build(version)],
        os.environ["ZOLVANE_PACK_SOURCE"],
        _env,
    )


def start_step(app: str) -> cs.Step:
    return cs.Step([python(), "-c", start_code()], app, _env)


def run_untraced(step: cs.Step) -> None:
    done = subprocess.run(
        step.argv,
        cwd=step.cwd,
        env=step.env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
    )
    if done.returncode != 0:
        raise AssertionError(
            "%s failed (%d): %s" % (" ".join(step.argv[:4]), done.returncode, done.stderr)
        )


def new_app(name: str) -> str:
    """A fresh application folder with 1.0 installed."""
    return apps.installed(os.path.join(_work, "apps", name), "1.0", TREES["1.0"])


# --- the scenarios ---------------------------------------------------------------------------


def recording(key: str) -> cs.Recording:
    """The traced operation of a scenario, recorded once per run."""
    if key in _recordings:
        return _recordings[key]
    app = new_app(key)
    if key == "a":
        run_untraced(stage_step(app, "2.0"))
        steps = [start_step(app)]
    elif key == "b":
        steps = [stage_step(app, "2.0")]
    elif key == "c":
        run_untraced(stage_step(app, "2.0"))
        steps = [stage_step(app, "3.0")]
    elif key == "d":
        shutil.rmtree(app)
        os.makedirs(app)
        state = half_applied(recording("a"))
        _notes.append(
            "(d) starts from the process-crash state of (a) after its call %d: %s"
            % (state.index, state.call.show(recording("a").root))
        )
        cs.materialise(state.tree, app)
        steps = [stage_step(app, "3.0")]
    else:
        steps = [stage_step(app, "2.0"), start_step(app)]
    traced = cs.record(app, steps, _work)
    for step, done in zip(steps, traced.outputs):
        if done.returncode != 0:
            raise AssertionError(
                "the traced %s failed (%d):\n%s" % (step.argv[1:4], done.returncode, done.stderr)
            )
    _recordings[key] = traced
    return traced


def half_applied(start: cs.Recording) -> cs.State:
    """A process-crash state of a start in the middle of its swap: the record still has the
    update pending, at least one changed entry of site-packages is already the new one,
    and (when such a state exists) another is not yet."""
    old, new = expected_tree("1.0"), expected_tree("2.0")
    changed = [
        name
        for name, _ in new[2]
        if cs.describe_difference(cs.child(old, name), cs.child(new, name))
    ]
    mixed, replaced = [], []
    for state in cs.crash_states(start):
        if state.model != cs.PROCESS:
            continue
        record = cs.child(state.tree, "__version__")
        try:
            pending = (
                record is not None
                and json.loads(record[2].decode("utf-8")).get("need_copy") is True
            )
        except ValueError:
            pending = False
        if not pending:
            continue
        done = [
            name
            for name in changed
            if cs.describe_difference(
                cs.child(state.tree, "site-packages/" + name), cs.child(new, name)
            )
            is None
        ]
        if done:
            (mixed if len(done) < len(changed) else replaced).append(state)
    if not (mixed or replaced):
        raise AssertionError(
            "the start's trace has no state with an entry replaced before the record is written"
        )
    return (mixed or replaced)[0]


def restart_check(allowed: Sequence[str]) -> Callable[[str], Optional[str]]:
    """One start in the folder, then the invariant; None when it holds, else what the start saw."""
    trees = {version: expected_tree(version) for version in allowed}
    code = start_code()

    def check(folder: str) -> Optional[str]:
        try:
            done = subprocess.run(
                [python(), "-c", code],
                cwd=folder,
                env=_env,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                universal_newlines=True,
                timeout=120,
            )
        except subprocess.TimeoutExpired:
            return "restart hung: no end after 120 s"
        if done.returncode != 0:
            lines = done.stderr.strip().splitlines()
            return "import failed: %s" % (lines[-1] if lines else "status %d" % done.returncode)
        try:
            with open(os.path.join(folder, "__version__"), "rb") as f:
                raw = f.read()
        except OSError as error:
            return "record unreadable: %s" % error.strerror
        try:
            record = json.loads(raw.decode("utf-8"))
        except ValueError:
            return "record not JSON: %r" % raw[:60]
        if not isinstance(record, dict) or not isinstance(record.get("version"), str):
            return "record holds no version: %r" % raw[:60]
        version = record["version"]
        if version not in trees:
            return "wrong version: the record names %s" % version
        if record.get("need_copy") is not False:
            return "update still pending: %r" % raw[:80]
        difference = cs.describe_difference(
            cs.snapshot(os.path.join(folder, "site-packages"), ignore=[CACHE])
            if os.path.isdir(os.path.join(folder, "site-packages"))
            else None,
            trees[version],
        )
        if difference:
            return "site-packages is not %s: %s" % (version, difference)
        return None

    return check


def run_checker(
    recording_: cs.Recording,
    allowed: Sequence[str],
    drop: Optional[Callable[[cs.Call, cs.Model], bool]] = None,
) -> List[cs.Summary]:
    states = cs.crash_states(recording_, drop)
    verdicts = cs.check_states(states, restart_check(allowed), _work)
    return cs.summarise(states, verdicts)


def explain(summaries: Sequence[cs.Summary], root: str) -> str:
    """Each kind of violation in each model, with its earliest example."""
    lines = []
    for summary in summaries:
        kinds: Dict[str, Tuple[cs.State, str, int]] = {}
        for state, verdict in summary.violations:
            kind = cs.kind_of(verdict)
            first = kinds.get(kind)
            kinds[kind] = (first[0], first[1], first[2] + 1) if first else (state, verdict, 1)
        for kind, (state, verdict, count) in kinds.items():
            where = (
                "after call %d (trace %d, line %d)"
                % (state.index, state.call.step + 1, state.call.line + 1)
                if state.call
                else "before the first call"
            )
            lines.append(
                "%s: %d state(s) with '%s', e.g. %s%s: %s\n    restart saw: %s"
                % (
                    summary.model,
                    count,
                    kind,
                    where,
                    " (%s)" % state.variant if state.variant else "",
                    state.call.show(root) if state.call else "the folder as it was",
                    verdict,
                )
            )
    return "\n".join(lines)


def print_table(stream) -> None:
    header = "%-50s" % "scenario" + "".join("%22s" % model for model in cs.MODELS)
    print(
        "\nCrash states: distinct states restarted (crash points built) / violated states",
        file=stream,
    )
    print(header, file=stream)
    print("-" * len(header), file=stream)
    for _, title, summaries in sorted(_table, key=lambda row: row[:2]):
        cells = "".join(
            "%22s" % ("%d (%d) / %d" % (s.distinct, s.points, len(s.violations))) for s in summaries
        )
        print("%-50s%s" % (title, cells), file=stream)
    for note in _notes:
        print(note, file=stream)
    stream.flush()


class CrashStates(unittest.TestCase):
    """Zero violated states, in every model and every scenario."""

    def check_scenario(self, key: str) -> None:
        scenario = SCENARIOS[key]
        traced = recording(key)
        summaries = run_checker(traced, scenario.allowed)
        _table.append((0, scenario.title, summaries))
        process = next(s for s in summaries if s.model == cs.PROCESS)
        self.assertGreater(
            process.distinct, 1, "the traced operation changed nothing in the folder"
        )
        for summary in summaries:
            with self.subTest(model=summary.model):
                if summary.violations:
                    self.fail(
                        "%d violated state(s)\n%s"
                        % (len(summary.violations), explain([summary], traced.root))
                    )

    def test_a_start_applies_pending_update(self):
        self.check_scenario("a")

    def test_b_stage_over_installed(self):
        self.check_scenario("b")

    def test_c_stage_over_pending_update(self):
        self.check_scenario("c")

    def test_d_stage_over_half_applied_update(self):
        self.check_scenario("d")

    def test_e_stage_then_start(self):
        self.check_scenario("e")


class CheckerCatchesMissingFlushes(unittest.TestCase):
    """The same checker on a trace with some of its flushes taken out reports violations:
    without them what the operation wrote is not known to be on disk."""

    # Without any flush a strict POSIX disk keeps only the state before the start, which is
    # sound; with the folders' flushes kept, entries become durable over lost data. A stage
    # that does not flush update/ can commit a pending record whose staging folder is lost.
    CASES = (
        ("(a) without any flush", "a", "all", (cs.WRITEBACK,)),
        ("(a) without the fsyncs of files", "a", "files", (cs.WRITEBACK, cs.POSIX)),
        ("(b) without the flush of update/", "b", "update", (cs.POSIX,)),
    )

    def test_flushes_removed(self):
        for title, key, which, models in self.CASES:
            with self.subTest(title):
                flushes = cs.drop_flushes(which)
                dropped = []

                def drop(call: cs.Call, model: cs.Model) -> bool:
                    if flushes(call, model):
                        dropped.append(call)
                        return True
                    return False

                summaries = run_checker(recording(key), SCENARIOS[key].allowed, drop)
                _table.append((1, title, summaries))
                self.assertTrue(dropped, "nothing to take out: the operation has no such flush")
                for summary in summaries:
                    if summary.model in models:
                        self.assertTrue(
                            summary.violations,
                            "%s: no violation without the flushes" % summary.model,
                        )


if __name__ == "__main__":
    unittest.main()
