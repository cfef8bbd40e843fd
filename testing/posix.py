"""Application folders for the POSIX launcher, and runs of it with or without a terminal.

The launcher runs the CPython installed at ZOLVANE_PYTHON_PREFIX, through its
lib/libpython3.so; without that variable, the one at ZOLVANE_PYTHON38_PREFIX.
"""
import fcntl
import json
import os
import pty
import re
import shutil
import subprocess
import termios
import threading


def _required(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError("%s is not set; run the suite through ctest" % name)
    return value


LAUNCHER = _required("ZOLVANE_POSIX_LAUNCHER")
# The console twin, built beside it.
CONSOLE_LAUNCHER = os.environ.get("ZOLVANE_POSIX_CONSOLE_LAUNCHER") or LAUNCHER + "-console"
PREFIX = os.environ.get("ZOLVANE_PYTHON_PREFIX") or _required("ZOLVANE_PYTHON38_PREFIX")
LIBPYTHON = os.path.join(PREFIX, "lib", "libpython3.so")
# The same interpreter as a program, for what `python -I app.py` gives.
PYTHON = os.path.join(PREFIX, "bin", "python3")
VERSION = tuple(
    json.loads(
        subprocess.run(
            [PYTHON, "-I", "-c", "import sys; print(list(sys.version_info[:2]))"],
            stdout=subprocess.PIPE,
            check=True,
        ).stdout
    )
)
TIMEOUT = 30
# Runs a command (the arguments after the first) with the folder given first bind-mounted
# read-only over itself, in a mount namespace of its own; 125 when that cannot be done.
READ_ONLY = [
    "unshare",
    "--mount",
    "sh",
    "-c",
    'mount --bind -o ro "$1" "$1" || exit 125\nshift\nexec "$@"',
    "sh",
]


def plain(text):
    """The text without the colours that 3.13 and later give a traceback on a terminal."""
    return re.sub(r"\x1b\[[0-9;]*m", "", text)


def assert_traceback_as_under_python(test, text, python_stderr):
    """The traceback that the launcher wrote is the one python wrote for the same error,
    after the header and one frame of the bootstrap, which shows no source."""
    header = "Traceback (most recent call last):\n"
    theirs = python_stderr.decode("utf-8")
    if theirs.startswith(header):
        theirs = theirs[len(header) :]
    test.assertTrue(theirs, "python wrote no error")
    test.assertTrue(text.endswith(theirs), (text, theirs))
    test.assertRegex(
        text[: len(text) - len(theirs)],
        r"\A" + re.escape(header) + r'  File "<string>", line [0-9]+, in <module>\n\Z',
    )


def run_python(*args, cwd, report_path=os.devnull):
    """Runs the interpreter itself, with the environment the launcher gets and no terminal."""
    proc = subprocess.run(
        [PYTHON] + list(args),
        cwd=cwd,
        env=_environment(report_path),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        timeout=TIMEOUT,
        start_new_session=True,
    )
    return Run(proc.returncode, proc.stdout, proc.stderr)


class Run:
    def __init__(self, status, stdout, stderr, terminal=None, tty_name=None):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr
        self.terminal = terminal
        self.tty_name = tty_name

    def __repr__(self):
        return "Run(status=%r, stdout=%r, stderr=%r, terminal=%r)" % (
            self.status,
            self.stdout,
            self.stderr,
            self.terminal,
        )


def _environment(report_path):
    # Variables of the caller's own ZOLVANE run must not pass for the launcher's.
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZOLVANE")}
    env["PROBE_REPORT"] = report_path
    return env


def _make_controlling_terminal():
    # Runs in the child after setsid(): standard input is the pty's slave side.
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class App:
    """A fresh application folder under root with the launcher copied in."""

    def __init__(
        self, root, folder="app", name="zolvane", runtime=True, script="", launcher=LAUNCHER
    ):
        self.root = root
        self.home = os.path.join(root, folder)
        os.makedirs(self.home)
        self.launcher = os.path.join(self.home, name)
        shutil.copy2(launcher, self.launcher)
        self.runtime = os.path.join(self.home, "runtime")
        self.report_path = os.path.join(root, "report.json")
        if runtime:
            self.link_runtime()
        if script is not None:
            self.write(self.script_name(), script)

    def script_name(self):
        name = os.path.basename(self.launcher)
        return (name.rsplit(".", 1)[0] if "." in name else name) + ".py"

    def link_runtime(self):
        os.makedirs(self.runtime, exist_ok=True)
        os.symlink(LIBPYTHON, os.path.join(self.runtime, "python3.dll"))

    def write(self, relative, text):
        with open(os.path.join(self.home, relative), "w", encoding="utf-8") as f:
            f.write(text)

    def mkdir(self, relative):
        os.mkdir(os.path.join(self.home, relative))

    def report_text(self):
        with open(self.report_path, encoding="utf-8") as f:
            return f.read()

    def report(self):
        return json.loads(self.report_text())

    def run(self, *args, cwd=None, program=None, terminal=False):
        """Runs the launcher in a new session: with a pseudo-terminal as its controlling
        terminal when asked, with no terminal at all otherwise. Standard output and error
        are pipes either way, so that what reaches the terminal is told apart."""
        if os.path.exists(self.report_path):
            os.remove(self.report_path)
        argv = [program or self.launcher] + list(args)
        options = dict(
            cwd=cwd or self.root,
            env=_environment(self.report_path),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )
        if not terminal:
            proc = subprocess.Popen(argv, stdin=subprocess.PIPE, **options)
            out, err = proc.communicate(timeout=TIMEOUT)
            return Run(proc.returncode, out, err)

        master, slave = pty.openpty()
        try:
            tty_name = os.ttyname(slave)
            proc = subprocess.Popen(
                argv, stdin=slave, preexec_fn=_make_controlling_terminal, **options
            )
        finally:
            os.close(slave)
        chunks = []
        reader = threading.Thread(target=_drain, args=(master, chunks))
        reader.start()
        try:
            out, err = proc.communicate(timeout=TIMEOUT)
        finally:
            reader.join(TIMEOUT)
            os.close(master)
        # The terminal turns each line feed into carriage return and line feed.
        text = b"".join(chunks).decode("utf-8", "replace").replace("\r\n", "\n")
        return Run(proc.returncode, out, err, text, tty_name)


def _drain(master, chunks):
    # Reading fails with EIO once the last holder of the slave side has gone.
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:
            return
        if not data:
            return
        chunks.append(data)
