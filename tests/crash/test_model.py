"""The crash-state model on small traced programs whose outcome is known: what each
persistence model keeps of writes, flushes and renames."""
import os
import shutil
import sys
import tempfile
import unittest
from typing import Dict, FrozenSet, Optional

import crashstates as cs  # beside this file: the test runs from its folder

Flat = Dict[str, Optional[bytes]]  # path -> file data, None for a folder


def flat(tree: tuple, prefix: str = "") -> Flat:
    out: Flat = {}
    for name, node in tree[2]:
        path = prefix + name
        if node[0] == "d":
            out[path] = None
            out.update(flat(node, path + "/"))
        else:
            out[path] = node[2] if node[0] == "f" else node[1].encode()
    return out


def frozen(state: Flat) -> FrozenSet:
    return frozenset(state.items())


# The folder before each program: x/f flushed, y empty.
BEFORE: Flat = {"x": None, "x/f": b"old", "y": None}

PRELUDE = """
import os
def put(path, data, flush):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(fd, data)
    if flush:
        os.fsync(fd)
    os.close(fd)
def flush_folder(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    os.fsync(fd)
    os.close(fd)
"""

# program, then what a crash after its last call leaves in each model: a process crash,
# ordered metadata (the set of its states), strict POSIX.
CASES = (
    (
        "new file, nothing flushed",
        "put('a', b'data', False)",
        {"a": b"data"},
        [{"a": b""}, {"a": b"\0\0\0\0"}],
        {},
    ),
    (
        "new file flushed, its folder not",
        "put('a', b'data', True)",
        {"a": b"data"},
        [{"a": b"data"}],
        {},
    ),
    (
        "new file and its folder flushed",
        "put('a', b'data', True); flush_folder('.')",
        {"a": b"data"},
        [{"a": b"data"}],
        {"a": b"data"},
    ),
    (
        "folder flushed, file not",
        "put('a', b'data', False); flush_folder('.')",
        {"a": b"data"},
        [{"a": b""}, {"a": b"\0\0\0\0"}],
        {"a": b""},
    ),
    (
        "rewrite in place, nothing flushed",
        "put('x/f', b'newer', False)",
        {"x/f": b"newer"},
        [{"x/f": b""}, {"x/f": b"\0" * 5}],
        {},
    ),
    (
        "rename between folders, target flushed",
        "os.rename('x/f', 'y/f'); flush_folder('y')",
        {"x/f": "gone", "y/f": b"old"},
        [{"x/f": "gone", "y/f": b"old"}],
        {"y/f": b"old"},
    ),
    (
        "rename between folders, source flushed",
        "os.rename('x/f', 'y/f'); flush_folder('x')",
        {"x/f": "gone", "y/f": b"old"},
        [{"x/f": "gone", "y/f": b"old"}],
        {"x/f": "gone"},
    ),
    (
        "temporary file, flushed, renamed over, folder flushed",
        "put('x/t', b'new', True); os.replace('x/t', 'x/f'); flush_folder('x')",
        {"x/f": b"new"},
        [{"x/f": b"new"}],
        {"x/f": b"new"},
    ),
    (
        "temporary file renamed over unflushed, folder flushed",
        "put('x/t', b'new', False); os.replace('x/t', 'x/f'); flush_folder('x')",
        {"x/f": b"new"},
        [{"x/f": b""}, {"x/f": b"\0\0\0"}],
        {"x/f": b""},
    ),
    (
        "folder made and flushed, its file not linked in durably",
        "os.mkdir('z'); put('z/g', b'g', True); flush_folder('.')",
        {"z": None, "z/g": b"g"},
        [{"z": None, "z/g": b"g"}],
        {"z": None},
    ),
)


def expect(changes: dict) -> Flat:
    """BEFORE with changes applied; "gone" removes an entry."""
    state = dict(BEFORE)
    for path, value in changes.items():
        if value == "gone":
            state.pop(path, None)
        else:
            state[path] = value
    return state


@cs.needs_strace
class Model(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zolvane-model-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def run_case(self, program: str):
        app = os.path.join(self.work, "app")
        shutil.rmtree(app, ignore_errors=True)
        os.makedirs(os.path.join(app, "x"))
        os.makedirs(os.path.join(app, "y"))
        with open(os.path.join(app, "x", "f"), "wb") as f:
            f.write(b"old")
        recording = cs.record(
            app, [cs.Step([sys.executable, "-c", PRELUDE + program], app)], self.work
        )
        self.assertEqual(recording.outputs[0].returncode, 0, recording.outputs[0].stderr)
        return cs.crash_states(recording)

    def test_models_keep_what_they_should(self):
        for title, program, process, writeback, posix in CASES:
            with self.subTest(title):
                states = self.run_case(program)
                last = max(state.index for state in states)
                final = {
                    model: {
                        frozen(flat(s.tree)) for s in states if s.model == model and s.index == last
                    }
                    for model in cs.MODELS
                }
                self.assertEqual(final[cs.PROCESS], {frozen(expect(process))})
                self.assertEqual(
                    final[cs.WRITEBACK], {frozen(expect(state)) for state in writeback}
                )
                self.assertEqual(final[cs.POSIX], {frozen(expect(posix))})

    def test_every_state_of_an_unflushed_replace(self):
        # The states in order, after each call that changes the folder.
        states = self.run_case("put('x/t', b'new', False); os.replace('x/t', 'x/f')")
        seen = []
        for state in states:
            if state.model == cs.PROCESS and (not seen or seen[-1] != flat(state.tree)):
                seen.append(flat(state.tree))
        self.assertEqual(
            seen,
            [
                expect({}),
                expect({"x/t": b""}),
                expect({"x/t": b"new"}),
                expect({"x/t": "gone", "x/f": b"new"}),
            ],
        )
        posix = {frozen(flat(state.tree)) for state in states if state.model == cs.POSIX}
        self.assertEqual(posix, {frozen(expect({}))})


class ThreadsPrintedOutOfOrder(unittest.TestCase):
    """Threads share descriptors, and strace may print one thread's close of fd 5 after
    another thread's open that got fd 5. A flush through that fd still reaches the file the
    kernel flushed: the path strace shows with it."""

    TRACE = """\
100 openat(AT_FDCWD</R>, "\\x61", O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC, 0644) = 3</R/a>
100 write(3</R/a>, "\\x6e\\x65\\x77", 3) = 3
100 close(3</R/a>) = 0
100 clone3({flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_THREAD}, 88) = 101
100 clone3({flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_THREAD}, 88) = 102
101 openat(AT_FDCWD</R>, "\\x78\\x2f\\x66", O_RDONLY|O_CLOEXEC) = 5</R/x/f>
101 fdatasync(5</R/x/f>) = 0
102 openat(AT_FDCWD</R>, "\\x61", O_RDONLY|O_CLOEXEC) = 5</R/a>
101 close(5</R/x/f>) = 0
102 fdatasync(5</R/a>) = 0
102 close(5</R/a>) = 0
100 openat(AT_FDCWD</R>, "\\x2e", O_RDONLY|O_CLOEXEC) = 3</R>
100 fsync(3</R>) = 0
"""

    def test_flush_counts_for_the_file_strace_shows(self):
        before = ("d", 0o755, (("x", ("d", 0o755, (("f", ("f", 0o644, b"old")),))),))
        after = ("d", 0o755, (("a", ("f", 0o644, b"new")),) + before[2])
        calls = cs.parse(self.TRACE.splitlines())
        recording = cs.Recording("/R", before, after, calls, [cs.Step(["traced"], "/R")], [])
        last = [s for s in cs.crash_states(recording) if s.model == cs.POSIX][-1]
        self.assertEqual(flat(last.tree).get("a"), b"new")


if __name__ == "__main__":
    unittest.main()
