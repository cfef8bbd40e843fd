"""Crash states of a traced file-system operation.

An operation on an application folder is run under `strace -f`; the calls that change or
flush files inside the folder are replayed on a model of it, which starts from a snapshot
taken before the operation. After each call that changes something, the model yields the
states a crash may leave, under three persistence models:

- PROCESS: the process dies, the page cache survives: everything done so far is there.
- WRITEBACK: a file system that keeps metadata in order but loses data not yet flushed:
  every metadata change so far is there, and each file written since its last fsync is
  either empty or holds NUL bytes of its current size (one state each).
- POSIX: only what an fsync made durable: a file's data and attributes by an fsync of the
  file, a folder's entries by an fsync of the folder. Entries point at inodes, so a file
  renamed between two folders may be durable in both or in neither.

Each distinct state is materialised into a temporary folder, where a caller-given check
(a restart, then the invariant) runs; checks run in parallel.

Trees are plain tuples, so that states compare and hash by value:
  ("f", mode, data) a file, ("d", mode, ((name, tree), ...)) a folder, ("l", target) a link.
"""
import concurrent.futures
import os
import re
import shutil
import stat
import subprocess
import tempfile
from typing import Callable, Dict, Iterable, Iterator, List, NamedTuple, Optional, Sequence, Tuple

from testing import prerequisites

PROCESS = "process crash"
WRITEBACK = "ordered metadata"
POSIX = "strict POSIX"
MODELS = (PROCESS, WRITEBACK, POSIX)

# Every call that creates, changes, moves, removes or flushes a file, plus what is needed to
# follow descriptors (opens, dups, closes, seeks, forks) and working folders.
TRACED_CALLS = (
    "open",
    "openat",
    "openat2",
    "creat",
    "close",
    "dup",
    "dup2",
    "dup3",
    "fcntl",
    "lseek",
    "write",
    "pwrite64",
    "writev",
    "pwritev",
    "pwritev2",
    "sendfile",
    "copy_file_range",
    "ftruncate",
    "truncate",
    "fallocate",
    "mmap",
    "fsync",
    "fdatasync",
    "syncfs",
    "sync",
    "rename",
    "renameat",
    "renameat2",
    "link",
    "linkat",
    "symlink",
    "symlinkat",
    "mkdir",
    "mkdirat",
    "unlink",
    "unlinkat",
    "rmdir",
    "chmod",
    "fchmod",
    "fchmodat",
    "chdir",
    "fchdir",
    "clone",
    "clone3",
    "fork",
    "vfork",
)
FORKS = ("clone", "clone3", "fork", "vfork")
FLUSHES = ("fsync", "fdatasync")
# Big enough for any single write of the traced programs (Python copies in 64 KiB blocks);
# a longer one is refused rather than replayed short.
STRING_LIMIT = 1 << 20

_UMASK = os.umask(0o022)
os.umask(_UMASK)


class ModelError(Exception):
    """The trace holds something the model cannot replay, or that contradicts it."""


class Call(NamedTuple):
    line: int  # position in the trace file
    pid: int
    name: str
    args: str  # the raw argument text, as strace printed it (with -xx: strings in hex)
    result: str  # the raw text after " = "
    step: int  # which command of a traced sequence

    @property
    def ok(self) -> bool:
        return not self.result.startswith("-1 ") and not self.result.startswith("?")

    @property
    def error(self) -> str:
        """The errno name of a failed call, else ""."""
        parts = self.result.split(" ")
        return parts[1] if not self.ok and len(parts) > 1 else ""

    @property
    def value(self) -> int:
        return _number(self.result.split(" ", 1)[0])

    def show(self, root: str) -> str:
        """The call in readable form, with the application folder shown as APP."""

        def text(raw: str) -> str:
            shown = _unescape(raw).decode("utf-8", "backslashreplace")
            shown = shown.replace(root, "APP")
            return shown if len(shown) <= 60 else shown[:57] + "..."

        body = re.sub(r'"((?:[^"\\]|\\.)*)"', lambda m: repr(text(m.group(1))), self.args)
        body = re.sub(r"<((?:[^<>\\]|\\.)*)>", lambda m: "<%s>" % text(m.group(1)), body)
        result = re.sub(r"<((?:[^<>\\]|\\.)*)>", lambda m: "<%s>" % text(m.group(1)), self.result)
        return "%s(%s) = %s" % (self.name, body, result)


class Step(NamedTuple):
    """One command of a traced sequence."""

    argv: Sequence[str]
    cwd: str
    env: Optional[Dict[str, str]] = None


class Recording(NamedTuple):
    root: str  # the application folder, as a real path
    before: tuple  # its tree before the first command
    after: tuple  # its tree after the last one
    calls: List[Call]
    steps: List[Step]
    outputs: List[subprocess.CompletedProcess]


class State(NamedTuple):
    model: str
    variant: str  # WRITEBACK: "empty" or "zeros"; else ""
    index: int  # how many of the folder's calls were applied (0: none)
    call: Optional[Call]  # the last one applied
    tree: tuple


# --- trees -------------------------------------------------------------------------------


def snapshot(folder: str, ignore: Iterable[str] = ()) -> tuple:
    """The tree of a folder; names in `ignore` are left out at every level."""
    ignored = frozenset(ignore)

    def walk(path: str) -> tuple:
        info = os.lstat(path)
        if stat.S_ISLNK(info.st_mode):
            return ("l", os.readlink(path))
        mode = stat.S_IMODE(info.st_mode)
        if stat.S_ISDIR(info.st_mode):
            names = sorted(name for name in os.listdir(path) if name not in ignored)
            return ("d", mode, tuple((name, walk(os.path.join(path, name))) for name in names))
        if stat.S_ISREG(info.st_mode):
            with open(path, "rb") as f:
                return ("f", mode, f.read())
        raise ModelError("%s is neither a file, a folder nor a link" % path)

    return walk(folder)


def materialise(tree: tuple, folder: str) -> None:
    """Writes a folder tree into `folder`, which must be an existing, empty folder."""

    def write(node: tuple, path: str, top: bool) -> None:
        kind = node[0]
        if kind == "l":
            os.symlink(node[1], path)
        elif kind == "f":
            with open(path, "wb") as f:
                f.write(node[2])
            os.chmod(path, node[1])
        else:
            if not top:
                os.mkdir(path)
            for name, child in node[2]:
                write(child, os.path.join(path, name), False)
            os.chmod(path, node[1])  # last: a folder without write permission stays fillable

    write(tree, folder, True)


def child(tree: Optional[tuple], relative: str) -> Optional[tuple]:
    """The node at a relative path of a tree, or None."""
    node = tree
    for name in [part for part in relative.split("/") if part]:
        if node is None or node[0] != "d":
            return None
        node = dict(node[2]).get(name)
    return node


def describe_difference(
    got: Optional[tuple], want: Optional[tuple], path: str = ""
) -> Optional[str]:
    """Where two trees first differ, in words; None when they are equal (modes aside)."""
    shown = path or "."
    if got is None or want is None:
        if got is want:
            return None
        return "%s is missing" % shown if got is None else "%s should not be there" % shown
    if got[0] != want[0]:
        return "%s is a %s, not a %s" % (shown, _KINDS[got[0]], _KINDS[want[0]])
    if got[0] == "l":
        return None if got[1] == want[1] else "%s links to %s" % (shown, got[1])
    if got[0] == "f":
        if got[2] == want[2]:
            return None
        if got[2] and got[2] == b"\0" * len(got[2]):
            return "%s holds %d NUL bytes" % (shown, len(got[2]))
        return "%s holds %r, not %r" % (shown, _clip(got[2]), _clip(want[2]))
    mine, theirs = dict(got[2]), dict(want[2])
    for name in sorted(set(mine) | set(theirs)):
        found = describe_difference(
            mine.get(name), theirs.get(name), path + "/" + name if path else name
        )
        if found:
            return found
    return None


_KINDS = {"f": "file", "d": "folder", "l": "link"}


def _clip(data: bytes) -> bytes:
    return data if len(data) <= 40 else data[:37] + b"..."


# --- tracing -----------------------------------------------------------------------------


# What a test of crash states needs first: a decorator of its class.
needs_strace = prerequisites.needs(
    "strace (Debian package strace), for a trace of the file-system calls",
    shutil.which("strace"),
)


def record(app: str, steps: Sequence[Step], work: str) -> Recording:
    """Runs the steps one after the other, each under strace, on the application folder
    `app`; trace files go to the folder `work`."""
    root = os.path.realpath(app)
    before = snapshot(root)
    calls: List[Call] = []
    outputs = []
    for number, step in enumerate(steps):
        handle, out = tempfile.mkstemp(prefix="trace-", suffix=".txt", dir=work)
        os.close(handle)
        command = [
            "strace",
            "-f",
            "-qq",
            "-y",
            "-xx",
            "-s",
            str(STRING_LIMIT),
            "--seccomp-bpf",
            "-o",
            out,
            "-e",
            "trace=" + ",".join(TRACED_CALLS),
            "--",
        ] + list(step.argv)
        outputs.append(
            subprocess.run(
                command,
                cwd=step.cwd,
                env=step.env,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                universal_newlines=True,
            )
        )
        try:
            with open(out, encoding="ascii", errors="replace") as f:
                calls.extend(parse(f, number))
        finally:
            os.remove(out)
        if not calls and outputs[-1].returncode != 0:
            raise ModelError(
                "strace traced nothing (status %d): %s"
                % (outputs[-1].returncode, outputs[-1].stderr.strip())
            )
    return Recording(root, before, snapshot(root), calls, list(steps), outputs)


_LINE = re.compile(r"^(\d+)\s+(.*)$")
_RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)$")
_START = re.compile(r"^(\w+)\((.*)$")
_END = re.compile(r"\)\s+= ")


def parse(lines: Iterable[str], step: int = 0) -> List[Call]:
    """The calls of an `strace -f -y -xx` output, in the order they completed. A process
    that appears while its parent is inside a fork call is announced by a synthetic call
    `fork` (args: the parent pid, result: the clone flags), before its first own call."""
    calls: List[Call] = []
    pending: Dict[int, str] = {}  # pid -> the start of an unfinished call
    seen = set()
    for number, raw in enumerate(lines):
        match = _LINE.match(raw.rstrip("\n"))
        if not match:
            continue
        pid, text = int(match.group(1)), match.group(2)
        if text.startswith("+++") or text.startswith("---"):
            continue
        if pid not in seen:
            seen.add(pid)
            parents = [p for p, start in pending.items() if _START.match(start).group(1) in FORKS]
            if parents:  # a child whose parent's fork has not returned yet
                calls.append(
                    Call(number, pid, "fork", str(parents[-1]), pending[parents[-1]], step)
                )
        resumed = _RESUMED.match(text)
        if resumed:
            if pid not in pending:
                continue
            text = pending.pop(pid) + resumed.group(2)
        elif text.endswith("<unfinished ...>"):
            pending[pid] = text[: -len("<unfinished ...>")].rstrip()
            continue
        start = _START.match(text)
        ends = list(_END.finditer(text))  # strace pads short calls before " = "
        if not start or not ends:
            continue  # a call that never returned (the process ended inside it)
        name = start.group(1)
        args = text[len(name) + 1 : ends[-1].start()]
        result = text[ends[-1].end() :].strip()
        calls.append(Call(number, pid, name, args, result, step))
        if name in FORKS and not result.startswith("-1") and result.split(" ")[0].isdigit():
            child_pid = int(result.split(" ")[0])
            if child_pid not in seen:  # the child has not run yet
                seen.add(child_pid)
                calls.append(Call(number, child_pid, "fork", str(pid), text, step))
    return calls


def split_args(text: str) -> List[str]:
    """The top-level arguments of a call's argument text."""
    parts, depth, quoted, escaped, current = [], 0, False, False, []
    for char in text:
        if quoted:
            current.append(char)
            if escaped:
                escaped = False
            elif char == "\\":
                escaped = True
            elif char == '"':
                quoted = False
            continue
        if char == '"':
            quoted = True
        elif char in "([{":
            depth += 1
        elif char in ")]}":
            depth -= 1
        elif char == "," and depth == 0:
            parts.append("".join(current).strip())
            current = []
            continue
        current.append(char)
    if current or parts:
        parts.append("".join(current).strip())
    return parts


_ESCAPES = {"n": 10, "t": 9, "r": 13, "v": 11, "f": 12, "a": 7, "b": 8, "\\": 92, '"': 34, "'": 39}


def _unescape(text: str) -> bytes:
    out = bytearray()
    i = 0
    while i < len(text):
        char = text[i]
        if char != "\\":
            out += char.encode("utf-8")
            i += 1
            continue
        nxt = text[i + 1]
        if nxt == "x":
            out.append(int(text[i + 2 : i + 4], 16))
            i += 4
        elif nxt in "01234567":
            j = i + 1
            while j < len(text) and j < i + 4 and text[j] in "01234567":
                j += 1
            out.append(int(text[i + 1 : j], 8))
            i = j
        else:
            out.append(_ESCAPES[nxt])
            i += 2
    return bytes(out)


def string_arg(token: str) -> bytes:
    """The bytes of a quoted string argument; refuses one that strace cut short."""
    if token.endswith("..."):
        raise ModelError("a string argument was cut short: raise the trace's string limit")
    if not (token.startswith('"') and token.endswith('"')):
        raise ModelError("not a string argument: %s" % token[:80])
    return _unescape(token[1:-1])


_FD = re.compile(r"^(-?\d+|AT_FDCWD)(?:<((?:[^<>\\]|\\.)*)>)?(?:\(deleted\))?$")


def fd_arg(token: str) -> Tuple[Optional[int], Optional[str]]:
    """A descriptor argument: its number (None for AT_FDCWD) and the path strace showed."""
    match = _FD.match(token.strip())
    if not match:
        raise ModelError("not a descriptor: %s" % token[:80])
    number = None if match.group(1) == "AT_FDCWD" else int(match.group(1))
    path = match.group(2)
    return number, (os.fsdecode(_unescape(path)) if path is not None else None)


def _number(token: str) -> int:
    token = token.strip()
    return (
        int(token, 16)
        if token.startswith("0x")
        else int(token, 8)
        if token.startswith("0") and len(token) > 1
        else int(token)
    )


def _offset_arg(token: str) -> Optional[int]:
    """sendfile's and copy_file_range's offset argument: None for NULL, else the offset before."""
    token = token.strip()
    if token == "NULL":
        return None
    match = re.match(r"^\[(\d+)\]", token)
    if not match:
        raise ModelError("cannot read the offset %s" % token)
    return int(match.group(1))


# --- the model -----------------------------------------------------------------------------


class _Inode:
    __slots__ = (
        "kind",
        "mode",
        "data",
        "entries",
        "target",
        "parent",
        "durable_data",
        "durable_mode",
        "durable_entries",
        "dirty",
    )

    def __init__(self, kind: str, mode: int, data: bytes = b"", target: str = ""):
        self.kind = kind
        self.mode = mode
        self.data = bytearray(data)
        self.entries: Dict[str, int] = {}
        self.target = target
        self.parent: Optional[int] = None  # a folder's (unique) parent in the live tree
        # What a power cut keeps (POSIX): as created, until an fsync.
        self.durable_data = b""
        self.durable_mode = mode
        self.durable_entries: Dict[str, int] = {}
        self.dirty = False  # data written since the last fsync (WRITEBACK)


class _Open:
    """An open file description: shared by dups and across forks."""

    __slots__ = ("inode", "path", "offset", "append")

    def __init__(self, inode: Optional[int], path: Optional[str], append: bool):
        self.inode = inode  # None: outside the folder
        self.path = path
        self.offset = 0
        self.append = append


class _Process:
    __slots__ = ("cwd", "fds")

    def __init__(self, cwd: str, fds: Dict[int, _Open]):
        self.cwd = cwd
        self.fds = fds


class Model:
    """The application folder, replayed call by call."""

    def __init__(self, root: str, tree: tuple):
        self.root = root
        self.inodes: Dict[int, _Inode] = {}
        self.processes: Dict[Tuple[int, int], _Process] = {}  # (step, pid) -> process
        self.root_inode = self._load(tree, None)

    def _load(self, node: tuple, parent: Optional[int]) -> int:
        if node[0] == "l":
            inode = _Inode("l", 0o777, target=node[1])
        elif node[0] == "f":
            inode = _Inode("f", node[1], data=node[2])
            inode.durable_data = bytes(node[2])
        else:
            inode = _Inode("d", node[1])
        number = len(self.inodes)
        self.inodes[number] = inode
        inode.parent = parent
        if node[0] == "d":
            for name, sub in node[2]:
                inode.entries[name] = self._load(sub, number)
            inode.durable_entries = dict(inode.entries)
        return number

    def _new(self, inode: _Inode) -> int:
        number = max(self.inodes) + 1
        self.inodes[number] = inode
        return number

    # the three kinds of state

    def live_tree(self, lost: Optional[str] = None) -> tuple:
        """The live tree; `lost` ("empty" or "zeros") replaces the data of every dirty file."""

        def build(number: int) -> tuple:
            inode = self.inodes[number]
            if inode.kind == "l":
                return ("l", inode.target)
            if inode.kind == "f":
                data = bytes(inode.data)
                if lost and inode.dirty:
                    data = b"" if lost == "empty" else b"\0" * len(data)
                return ("f", inode.mode, data)
            return (
                "d",
                inode.mode,
                tuple((name, build(inode.entries[name])) for name in sorted(inode.entries)),
            )

        return build(self.root_inode)

    def durable_tree(self) -> tuple:
        def build(number: int, path: Tuple[int, ...]) -> tuple:
            inode = self.inodes[number]
            if inode.kind == "l":
                return ("l", inode.target)
            if inode.kind == "f":
                return ("f", inode.durable_mode, inode.durable_data)
            entries = []
            for name in sorted(inode.durable_entries):
                sub = inode.durable_entries[name]
                if sub not in path:  # a folder durable inside its own subfolder: left out
                    entries.append((name, build(sub, path + (sub,))))
            return ("d", inode.durable_mode, tuple(entries))

        return build(self.root_inode, (self.root_inode,))

    def any_dirty(self) -> bool:
        return any(inode.dirty for inode in self.inodes.values())

    # paths

    def inside(self, path: str) -> bool:
        return path == self.root or path.startswith(self.root + "/")

    def path_of(self, number: int) -> str:
        parts = []
        while number != self.root_inode:
            parent = self.inodes[number].parent
            if parent is None:
                raise ModelError("a descriptor names a folder that is no longer in the folder")
            parts.append(
                next(name for name, sub in self.inodes[parent].entries.items() if sub == number)
            )
            number = parent
        return os.path.join(self.root, *reversed(parts))

    def lookup(self, path: str) -> Optional[int]:
        number = self.root_inode
        for name in self._parts(path):
            inode = self.inodes[number]
            if inode.kind != "d" or name not in inode.entries:
                return None
            number = inode.entries[name]
        return number

    def _parts(self, path: str) -> List[str]:
        return [
            part for part in os.path.relpath(path, self.root).split("/") if part and part != "."
        ]

    def _parent(self, path: str) -> Tuple[int, str]:
        parts = self._parts(path)
        if not parts:
            raise ModelError("an operation on the application folder itself: %s" % path)
        parent = self.lookup(os.path.join(self.root, *parts[:-1]))
        if parent is None or self.inodes[parent].kind != "d":
            raise ModelError("the folder of %s is not in the model" % path)
        return parent, parts[-1]

    def _process(self, call: Call, base_cwd: str) -> _Process:
        key = (call.step, call.pid)
        process = self.processes.get(key)
        if process is None:
            process = self.processes[key] = _Process(base_cwd, {})
        return process

    def _at(self, process: _Process, dirfd: Optional[str], path: bytes) -> str:
        """The absolute path an (at-)call names."""
        name = os.fsdecode(path)
        if name.startswith("/"):
            return os.path.normpath(name)
        if dirfd is None:
            base = process.cwd
        else:
            number, shown = fd_arg(dirfd)
            if number is None:
                base = shown or process.cwd
                if shown:
                    process.cwd = shown
            else:
                entry = process.fds.get(number)
                base = self.path_of(entry.inode) if entry and entry.inode is not None else shown
                if base is None:
                    raise ModelError("descriptor %d is not known" % number)
        return os.path.normpath(os.path.join(base, name)) if name else os.path.normpath(base)

    # replay

    def apply(self, call: Call, cwd: str) -> Optional[str]:
        """Replays one call. Returns None for a call that does not concern the folder,
        "read" for one that does but changes nothing durable or live, "change" otherwise."""
        process = self._process(call, cwd)
        handler = getattr(self, "_do_" + call.name, None)
        if call.name == "fork":
            parent = self.processes.get((call.step, int(call.args)))
            if parent is not None:
                shared = "CLONE_FILES" in call.result
                process.cwd = parent.cwd
                process.fds = parent.fds if shared else dict(parent.fds)
            return None
        if handler is None:
            return None
        try:
            args = split_args(call.args)
            return handler(call, process, args)
        except ModelError as error:
            raise ModelError(
                "%s\n  at trace line %d: %s" % (error, call.line + 1, call.show(self.root))
            ) from None

    def _descriptor(self, process: _Process, token: str) -> Optional[_Open]:
        number, _ = fd_arg(token)
        entry = process.fds.get(number)
        return entry if entry is not None and entry.inode is not None else None

    def _bind(self, call: Call, process: _Process, entry: _Open) -> None:
        number, shown = fd_arg(call.result.split(" ")[0])
        if entry.path is None:
            entry.path = shown
        process.fds[number] = entry

    def _open(
        self, call: Call, process: _Process, path: str, flags: str, mode: Optional[str]
    ) -> Optional[str]:
        inside = self.inside(path)
        existing = self.lookup(path) if inside else None
        if not call.ok:
            if inside and call.error == "ENOENT" and existing is not None:
                raise ModelError("the program did not find %s, which the model holds" % path)
            if inside and call.error == "EEXIST" and existing is None:
                raise ModelError("the program found %s, which the model lacks" % path)
            return "read" if inside else None
        if not inside:
            self._bind(call, process, _Open(None, path, False))
            return None
        if "O_TMPFILE" in flags:
            raise ModelError("O_TMPFILE is not modelled")
        changed = False
        if existing is None:
            if "O_CREAT" not in flags:
                raise ModelError("the program opened %s, which the model lacks" % path)
            parent, name = self._parent(path)
            existing = self._new(_Inode("f", _number(mode) & ~_UMASK & 0o7777))
            self.inodes[parent].entries[name] = existing
            changed = True
        elif "O_CREAT" in flags and "O_EXCL" in flags:
            raise ModelError(
                "the program created %s exclusively, which the model already holds" % path
            )
        inode = self.inodes[existing]
        if (
            "O_TRUNC" in flags
            and inode.kind == "f"
            and ("O_WRONLY" in flags or "O_RDWR" in flags)
            and inode.data
        ):
            inode.data = bytearray()
            inode.dirty = True
            changed = True
        self._bind(call, process, _Open(existing, path, "O_APPEND" in flags))
        return "change" if changed else "read"

    def _do_open(self, call, process, args):
        return self._open(
            call,
            process,
            self._at(process, None, string_arg(args[0])),
            args[1],
            args[2] if len(args) > 2 else None,
        )

    def _do_openat(self, call, process, args):
        return self._open(
            call,
            process,
            self._at(process, args[0], string_arg(args[1])),
            args[2],
            args[3] if len(args) > 3 else None,
        )

    def _do_creat(self, call, process, args):
        return self._open(
            call,
            process,
            self._at(process, None, string_arg(args[0])),
            "O_CREAT|O_WRONLY|O_TRUNC",
            args[1],
        )

    def _do_openat2(self, call, process, args):
        if self.inside(self._at(process, args[0], string_arg(args[1]))):
            raise ModelError("openat2 is not modelled")
        return None

    def _do_close(self, call, process, args):
        number, _ = fd_arg(args[0])
        entry = process.fds.pop(number, None)
        return "read" if entry is not None and entry.inode is not None else None

    def _dup(self, call, process, args):
        if not call.ok:
            return None
        number, _ = fd_arg(args[0])
        entry = process.fds.get(number)
        new, _ = fd_arg(call.result.split(" ")[0])
        if entry is None:
            process.fds.pop(new, None)
            return None
        process.fds[new] = entry
        return "read" if entry.inode is not None else None

    _do_dup = _do_dup2 = _do_dup3 = _dup

    def _do_fcntl(self, call, process, args):
        if args[1].startswith("F_DUPFD"):
            return self._dup(call, process, args)
        return None

    def _do_lseek(self, call, process, args):
        entry = self._descriptor(process, args[0])
        if entry is None or not call.ok:
            return None
        entry.offset = call.value
        return "read"

    def _write_at(self, entry: _Open, data: bytes, offset: Optional[int]) -> str:
        inode = self.inodes[entry.inode]
        if inode.kind != "f":
            raise ModelError("a write to a folder")
        if not data:
            return "read"
        moves = offset is None
        if moves:
            offset = len(inode.data) if entry.append else entry.offset
        if offset > len(inode.data):
            inode.data.extend(b"\0" * (offset - len(inode.data)))
        inode.data[offset : offset + len(data)] = data
        if moves:
            entry.offset = offset + len(data)
        inode.dirty = True
        return "change"

    def _do_write(self, call, process, args):
        entry = self._descriptor(process, args[0])
        if entry is None or not call.ok:
            return None
        return self._write_at(entry, string_arg(args[1])[: call.value], None)

    def _do_pwrite64(self, call, process, args):
        entry = self._descriptor(process, args[0])
        if entry is None or not call.ok:
            return None
        return self._write_at(entry, string_arg(args[1])[: call.value], _number(args[3]))

    def _vector(self, token: str, count: int) -> bytes:
        data = b"".join(
            string_arg(m.group(1))
            for m in re.finditer(r'iov_base=("(?:[^"\\]|\\.)*"(?:\.\.\.)?)', token)
        )
        return data[:count]

    def _do_writev(self, call, process, args):
        entry = self._descriptor(process, args[0])
        if entry is None or not call.ok:
            return None
        return self._write_at(entry, self._vector(args[1], call.value), None)

    def _do_pwritev(self, call, process, args):
        entry = self._descriptor(process, args[0])
        if entry is None or not call.ok:
            return None
        offset = _number(args[3])
        return self._write_at(
            entry, self._vector(args[1], call.value), None if offset == -1 else offset
        )

    _do_pwritev2 = _do_pwritev

    def _source(self, process: _Process, token: str, offset: Optional[int], count: int) -> bytes:
        number, shown = fd_arg(token)
        entry = process.fds.get(number)
        if entry is None:
            raise ModelError("the source descriptor %d is not known" % number)
        start = entry.offset if offset is None else offset
        if entry.inode is not None:
            data = bytes(self.inodes[entry.inode].data[start : start + count])
        else:  # a file outside the folder, which the operation does not change
            with open(entry.path or shown, "rb") as f:
                f.seek(start)
                data = f.read(count)
        if len(data) != count:
            raise ModelError(
                "the source holds %d bytes at %d, the call copied %d" % (len(data), start, count)
            )
        if offset is None:
            entry.offset += count
        return data

    def _do_sendfile(self, call, process, args):
        out = self._descriptor(process, args[0])
        if not call.ok:
            return None
        data = self._source(process, args[1], _offset_arg(args[2]), call.value)
        return self._write_at(out, data, None) if out is not None else None

    def _do_copy_file_range(self, call, process, args):
        out = self._descriptor(process, args[2])
        if not call.ok:
            return None
        data = self._source(process, args[0], _offset_arg(args[1]), call.value)
        return self._write_at(out, data, _offset_arg(args[3])) if out is not None else None

    def _resize(self, number: int, size: int) -> str:
        inode = self.inodes[number]
        if size < len(inode.data):
            del inode.data[size:]
        else:
            inode.data.extend(b"\0" * (size - len(inode.data)))
        inode.dirty = True
        return "change"

    def _do_ftruncate(self, call, process, args):
        entry = self._descriptor(process, args[0])
        if entry is None or not call.ok:
            return None
        return self._resize(entry.inode, _number(args[1]))

    def _do_truncate(self, call, process, args):
        path = self._at(process, None, string_arg(args[0]))
        if not self.inside(path) or not call.ok:
            return None
        return self._resize(self._existing(path), _number(args[1]))

    def _do_fallocate(self, call, process, args):
        entry = self._descriptor(process, args[0])
        if entry is None or not call.ok:
            return None
        if args[1] not in ("0", "FALLOC_FL_KEEP_SIZE"):
            raise ModelError("fallocate mode %s is not modelled" % args[1])
        if args[1] == "0":
            end = _number(args[2]) + _number(args[3])
            if end > len(self.inodes[entry.inode].data):
                return self._resize(entry.inode, end)
        return "read"

    def _do_mmap(self, call, process, args):
        if len(args) > 4 and "MAP_SHARED" in args[3] and "PROT_WRITE" in args[2]:
            if self._descriptor(process, args[4]) is not None:
                raise ModelError(
                    "a writable shared mapping of a file of the folder is not modelled"
                )
        return None

    def _flush(self, number: int) -> None:
        inode = self.inodes[number]
        inode.durable_mode = inode.mode
        if inode.kind == "f":
            inode.durable_data = bytes(inode.data)
            inode.dirty = False
        elif inode.kind == "d":
            inode.durable_entries = dict(inode.entries)

    def _do_fsync(self, call, process, args):
        if not call.ok:
            return None
        # Threads that share descriptors can have their lines printed out of order: one
        # thread's close of fd 5 after another's open that got fd 5, which drops the second
        # entry. The path strace shows is what the kernel flushed, so it counts first.
        _, shown = fd_arg(args[0])
        number = self.lookup(shown) if shown and self.inside(shown) else None
        if number is None:
            entry = self._descriptor(process, args[0])
            if entry is None:
                return None
            number = entry.inode
        self._flush(number)
        return "change"

    _do_fdatasync = _do_fsync

    def _flush_all(self, call) -> Optional[str]:
        if not call.ok:
            return None
        for number in list(self.inodes):
            self._flush(number)
        return "change"

    def _do_syncfs(self, call, process, args):
        return self._flush_all(call) if self._descriptor(process, args[0]) is not None else None

    def _do_sync(self, call, process, args):
        return self._flush_all(call)

    def _existing(self, path: str) -> int:
        number = self.lookup(path)
        if number is None:
            raise ModelError("%s is not in the model" % path)
        return number

    def _rename(self, call, old: str, new: str, flags: str = "0") -> Optional[str]:
        inside_old, inside_new = self.inside(old), self.inside(new)
        if not (inside_old or inside_new):
            return None
        if not call.ok:
            return "read"
        if inside_old != inside_new:
            raise ModelError("a rename into or out of the folder is not modelled")
        source_parent, source_name = self._parent(old)
        target_parent, target_name = self._parent(new)
        moved = self._existing(old)
        replaced = self.inodes[target_parent].entries.get(target_name)
        if replaced == moved:
            return "read"  # two names of one file: nothing happens
        if "RENAME_EXCHANGE" in flags:
            if replaced is None:
                raise ModelError("an exchange with a missing entry")
            self.inodes[source_parent].entries[source_name] = replaced
            self.inodes[target_parent].entries[target_name] = moved
            if self.inodes[replaced].kind == "d":
                self.inodes[replaced].parent = source_parent
        else:
            if (
                replaced is not None
                and self.inodes[replaced].kind == "d"
                and self.inodes[replaced].entries
            ):
                raise ModelError("a rename over a folder that is not empty")
            del self.inodes[source_parent].entries[source_name]
            self.inodes[target_parent].entries[target_name] = moved
        if self.inodes[moved].kind == "d":
            self.inodes[moved].parent = target_parent
        return "change"

    def _do_rename(self, call, process, args):
        return self._rename(
            call,
            self._at(process, None, string_arg(args[0])),
            self._at(process, None, string_arg(args[1])),
        )

    def _do_renameat(self, call, process, args):
        return self._rename(
            call,
            self._at(process, args[0], string_arg(args[1])),
            self._at(process, args[2], string_arg(args[3])),
        )

    def _do_renameat2(self, call, process, args):
        return self._rename(
            call,
            self._at(process, args[0], string_arg(args[1])),
            self._at(process, args[2], string_arg(args[3])),
            args[4],
        )

    def _mkdir(self, call, path: str, mode: str) -> Optional[str]:
        if not self.inside(path):
            return None
        if not call.ok:
            if call.error == "EEXIST" and self.lookup(path) is None:
                raise ModelError("the program found %s, which the model lacks" % path)
            return "read"
        parent, name = self._parent(path)
        if name in self.inodes[parent].entries:
            raise ModelError("mkdir of %s, which the model already holds" % path)
        number = self._new(_Inode("d", _number(mode) & ~_UMASK & 0o7777))
        self.inodes[number].parent = parent
        self.inodes[parent].entries[name] = number
        return "change"

    def _do_mkdir(self, call, process, args):
        return self._mkdir(call, self._at(process, None, string_arg(args[0])), args[1])

    def _do_mkdirat(self, call, process, args):
        return self._mkdir(call, self._at(process, args[0], string_arg(args[1])), args[2])

    def _remove(self, call, path: str, folder: bool) -> Optional[str]:
        if not self.inside(path):
            return None
        if not call.ok:
            if call.error == "ENOENT" and self.lookup(path) is not None:
                raise ModelError("the program did not find %s, which the model holds" % path)
            return "read"
        parent, name = self._parent(path)
        number = self._existing(path)
        if folder != (self.inodes[number].kind == "d"):
            raise ModelError(
                "%s of %s, which the model holds as a %s"
                % ("rmdir" if folder else "unlink", path, _KINDS[self.inodes[number].kind])
            )
        if folder and self.inodes[number].entries:
            raise ModelError("rmdir of %s, which the model holds with entries" % path)
        del self.inodes[parent].entries[name]
        if folder:
            self.inodes[number].parent = None
        return "change"

    def _do_unlink(self, call, process, args):
        return self._remove(call, self._at(process, None, string_arg(args[0])), False)

    def _do_rmdir(self, call, process, args):
        return self._remove(call, self._at(process, None, string_arg(args[0])), True)

    def _do_unlinkat(self, call, process, args):
        return self._remove(
            call, self._at(process, args[0], string_arg(args[1])), "AT_REMOVEDIR" in args[2]
        )

    def _link(self, call, number: Optional[int], path: str) -> Optional[str]:
        if not self.inside(path):
            return None
        if not call.ok:
            return "read"
        if number is None:
            raise ModelError("a link into the folder of a file outside it")
        parent, name = self._parent(path)
        self.inodes[parent].entries[name] = number
        return "change"

    def _do_link(self, call, process, args):
        old = self._at(process, None, string_arg(args[0]))
        return self._link(
            call,
            self.lookup(old) if self.inside(old) else None,
            self._at(process, None, string_arg(args[1])),
        )

    def _do_linkat(self, call, process, args):
        if "AT_EMPTY_PATH" in args[4]:
            entry = self._descriptor(process, args[0])
            number = entry.inode if entry else None
        else:
            old = self._at(process, args[0], string_arg(args[1]))
            number = self.lookup(old) if self.inside(old) else None
        return self._link(call, number, self._at(process, args[2], string_arg(args[3])))

    def _symlink(self, call, target: bytes, path: str) -> Optional[str]:
        if not self.inside(path):
            return None
        if not call.ok:
            return "read"
        parent, name = self._parent(path)
        self.inodes[parent].entries[name] = self._new(
            _Inode("l", 0o777, target=os.fsdecode(target))
        )
        return "change"

    def _do_symlink(self, call, process, args):
        return self._symlink(
            call, string_arg(args[0]), self._at(process, None, string_arg(args[1]))
        )

    def _do_symlinkat(self, call, process, args):
        return self._symlink(
            call, string_arg(args[0]), self._at(process, args[1], string_arg(args[2]))
        )

    def _chmod(self, call, number: Optional[int], mode: str) -> Optional[str]:
        if number is None or not call.ok:
            return None
        self.inodes[number].mode = _number(mode) & 0o7777
        return "change"

    def _do_chmod(self, call, process, args):
        path = self._at(process, None, string_arg(args[0]))
        return (
            self._chmod(call, self._existing(path), args[1])
            if self.inside(path) and call.ok
            else None
        )

    def _do_fchmodat(self, call, process, args):
        path = self._at(process, args[0], string_arg(args[1]))
        return (
            self._chmod(call, self._existing(path), args[2])
            if self.inside(path) and call.ok
            else None
        )

    def _do_fchmod(self, call, process, args):
        entry = self._descriptor(process, args[0])
        return self._chmod(call, entry.inode if entry else None, args[1])

    def _do_chdir(self, call, process, args):
        if call.ok:
            process.cwd = self._at(process, None, string_arg(args[0]))
        return None

    def _do_fchdir(self, call, process, args):
        if call.ok:
            number, shown = fd_arg(args[0])
            entry = process.fds.get(number)
            process.cwd = self.path_of(entry.inode) if entry and entry.inode is not None else shown
        return None


# --- crash states ----------------------------------------------------------------------------


def replay(
    recording: Recording, drop: Optional[Callable[[Call, "Model"], bool]] = None
) -> Iterator[Tuple[int, Call, str, "Model"]]:
    """Replays the recording's calls on a model of the folder; yields, for each call that
    concerns the folder, its number among those calls (from 1), the call, its effect
    ("read" or "change") and the model after it. `drop(call, model)`, when given, leaves
    calls out, to see what the operation would be without them."""
    model = Model(recording.root, recording.before)
    applied = 0
    for call in recording.calls:
        if drop is not None and drop(call, model):
            continue
        effect = model.apply(call, os.path.realpath(recording.steps[call.step].cwd))
        if effect is not None:
            applied += 1
            yield applied, call, effect, model
    final = model.live_tree()
    if final != recording.after:
        raise ModelError(
            "the replay ends in another tree than the real folder: %s"
            % describe_difference(final, recording.after)
        )


def crash_states(
    recording: Recording, drop: Optional[Callable[[Call, "Model"], bool]] = None
) -> List[State]:
    """Every crash state of the recorded operation, in the three models, after each call
    that changes the folder, and before the first."""
    states = [State(m, v, 0, None, recording.before) for m, v in _VARIANTS]
    for index, call, effect, model in replay(recording, drop):
        if effect != "change":
            continue
        live = model.live_tree()
        states.append(State(PROCESS, "", index, call, live))
        for variant in ("empty", "zeros"):
            states.append(
                State(
                    WRITEBACK,
                    variant,
                    index,
                    call,
                    model.live_tree(variant) if model.any_dirty() else live,
                )
            )
        states.append(State(POSIX, "", index, call, model.durable_tree()))
    return states


_VARIANTS = ((PROCESS, ""), (WRITEBACK, "empty"), (WRITEBACK, "zeros"), (POSIX, ""))


def drop_flushes(of: str = "all") -> Callable[[Call, Model], bool]:
    """A `drop` for crash_states: every flush, syncfs and sync included ("all"), the
    fsyncs of files only ("files"), which keeps the flushes of folders, or the flushes of
    one folder, named by its path in the application folder (say "update")."""

    def drop(call: Call, model: Model) -> bool:
        if call.name not in FLUSHES:
            return False
        if of == "all":
            return True
        if of != "files":
            return fd_arg(split_args(call.args)[0])[1] == os.path.join(model.root, of)
        process = model.processes.get((call.step, call.pid))
        entry = model._descriptor(process, split_args(call.args)[0]) if process else None
        return entry is not None and model.inodes[entry.inode].kind == "f"

    return drop


def check_states(
    states: Sequence[State],
    check: Callable[[str], Optional[str]],
    work: str,
    workers: Optional[int] = None,
) -> Dict[tuple, Optional[str]]:
    """Runs `check(folder)` once for each distinct tree among the states, in parallel, each
    in a fresh folder under `work`; returns tree -> None (holds) or what went wrong."""
    distinct = list(dict.fromkeys(state.tree for state in states))

    def one(tree: tuple) -> Optional[str]:
        folder = tempfile.mkdtemp(prefix="state-", dir=work)
        try:
            materialise(tree, folder)
            return check(folder)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    with concurrent.futures.ThreadPoolExecutor(max_workers=workers or os.cpu_count() or 4) as pool:
        return dict(zip(distinct, pool.map(one, distinct)))


class Summary(NamedTuple):
    model: str
    points: int  # crash states built (before deduplication)
    distinct: int  # distinct trees checked
    violations: List[Tuple[State, str]]  # one per distinct violating tree, earliest state first


def summarise(states: Sequence[State], verdicts: Dict[tuple, Optional[str]]) -> List[Summary]:
    out = []
    for model in MODELS:
        mine = [state for state in states if state.model == model]
        trees = list(dict.fromkeys(state.tree for state in mine))
        first = {}
        for state in mine:
            first.setdefault(state.tree, state)
        bad = [(first[tree], verdicts[tree]) for tree in trees if verdicts[tree] is not None]
        out.append(Summary(model, len(mine), len(trees), bad))
    return out


def kind_of(verdict: str) -> str:
    """The kind of a violation: its text up to the first colon."""
    return verdict.split(":", 1)[0]
