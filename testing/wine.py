"""A private Wine prefix with its own X display, and the way every Windows test starts a
program in it: as the desktop starts it (no console, the standard handles on NUL), through
the box harness, which reads and closes each message box the program shows."""
import concurrent.futures
import contextlib
import json
import os
import pty
import shutil
import subprocess
import sys
import tempfile
import time

from testing import prerequisites

# Read at import, as the tests read their other artifact paths; a benchmark sets it first.
STANDINS = os.environ.get("ZOLVANE_WINDOWS_STANDINS", "")
HARNESS = os.path.join(STANDINS, "box_harness.exe")
# Wine's words (FormatMessageW) for a python3.dll that is no library (ERROR_BAD_EXE_FORMAT,
# its %1 the file) and for an entry it lacks (ERROR_PROC_NOT_FOUND).
BAD_FORMAT = "Bad EXE format for python3.dll."
NO_PROCEDURE = "Procedure not found."


def run_together(starts):
    """Calls each start (a callable without arguments) at the same time and returns their
    results in order; the harness tells the boxes of programs running together apart."""
    starts = list(starts)
    with concurrent.futures.ThreadPoolExecutor(len(starts)) as pool:
        return list(pool.map(lambda start: start(), starts))


def win(path: str) -> str:
    """The name Wine gives a Unix path."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Wine:
    """One prefix and one Xvfb for a test module: setting up a prefix costs seconds."""

    def __init__(self):
        prerequisites.program("wine", "wine")
        prerequisites.program("Xvfb", "xvfb")
        self.work = tempfile.mkdtemp(prefix="zolvane-wine-")
        display_read, display_write = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(display_write), "-nolisten", "tcp"],
            pass_fds=[display_write],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        os.close(display_write)
        with os.fdopen(display_read) as display:
            number = display.readline().strip()
        self.env = dict(
            os.environ,
            WINEPREFIX=os.path.join(self.work, "prefix"),
            WINEDEBUG="-all",
            WINEDLLOVERRIDES="mscoree,mshtml=",
            DISPLAY=":" + number,
        )
        self.env.pop("WINEARCH", None)
        # Making the prefix once failed a CI run (wineboot's status 53) before any test ran:
        # it is tried three times, from an empty prefix each time, each failure printed.
        # Its words go to a file: the services it starts keep a pipe open long after.
        for attempt in range(3):
            with tempfile.TemporaryFile() as words:
                boot = subprocess.run(
                    ["wine", "wineboot", "-i"],
                    env=self.env,
                    stdout=subprocess.DEVNULL,
                    stderr=words,
                    timeout=300,
                )
                if boot.returncode == 0:
                    break
                words.seek(0)
                said = words.read()[-2000:].decode("utf-8", "replace")
            sys.stderr.write(
                "wineboot -i failed with status %d (attempt %d of 3):\n%s\n"
                % (boot.returncode, attempt + 1, said)
            )
            subprocess.run(["wineserver", "-k"], env=self.env)
            shutil.rmtree(self.env["WINEPREFIX"], ignore_errors=True)
        else:
            self.close()
            raise RuntimeError("wineboot -i failed three times; see the standard error")
        # A wineserver that stays up saves seconds on every start.
        subprocess.run(["wineserver", "-p"], env=self.env)

    def close(self) -> None:
        subprocess.run(["wineserver", "-k"], env=self.env)
        self.xvfb.terminate()
        self.xvfb.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def msiexec(self, action: str, msi: str) -> subprocess.CompletedProcess:
        """`msiexec ACTION MSI /qn` (/i installs, /x removes), waited for to its end, with
        what it printed."""
        done = subprocess.run(
            ["wine", "msiexec", action, win(msi), "/qn"],
            env=self.env,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            timeout=300,
        )
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=300)
        return done

    def case_folder(self) -> str:
        return tempfile.mkdtemp(dir=self.work)

    def run_desktop(
        self,
        exe: str,
        command_line: str = None,
        start: str = None,
        env: dict = None,
        timeout: int = 120,
    ):
        """Starts `exe` as the desktop would and waits for it; returns (exit code, boxes),
        each box a {"title", "text"} dictionary, in the order they were shown."""
        case = self.case_folder()
        request = os.path.join(case, "request.txt")
        report = os.path.join(case, "report.json")
        if command_line is None:
            command_line = '"%s"' % win(exe)
        with open(request, "w", encoding="utf-8") as f:
            f.write("%s\n%s\n%s\n" % (win(exe), command_line, win(start or case)))
        # Wine now and then fails a start before the harness runs (status 127 once, 1 once,
        # on loaded machines). The harness writes an empty report first thing, so a start
        # without one ran nothing and is tried again; one that ran is never run twice. The
        # loader's errors are printed, since such a start says nothing else of its cause.
        for attempt in range(3):
            harness = subprocess.run(
                ["wine", HARNESS, win(request), win(report)],
                env={**self.env, "WINEDEBUG": "-all,err+module", **(env or {})},
                timeout=timeout,
            )
            if os.path.exists(report):
                break
            sys.stderr.write(
                "wine did not start the harness: status %d (attempt %d of 3)\n"
                % (harness.returncode, attempt + 1)
            )
        if harness.returncode != 0:
            raise AssertionError("the harness failed with %d" % harness.returncode)
        with open(report, encoding="utf-8") as f:
            result = json.load(f)
        return result["exit"], result["boxes"]

    def cmd(self, folder: str, line: str) -> subprocess.CompletedProcess:
        """Runs one command line under Wine's cmd in `folder`, with pipes as cmd's standard
        output and error (which a program that cmd starts inherits) and no input."""
        return subprocess.run(
            ["wine", "cmd", "/c", line],
            cwd=folder,
            env=self.env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            timeout=300,
        )

    def run_on_terminal(self, exe: str, interrupt_after: bytes = None):
        """Starts the program on a terminal, where Wine gives it a console, and sends Ctrl+C
        once it has written `interrupt_after`. Returns its exit status and the bytes that
        reached the terminal (Wine's console draws with escape sequences around each line)."""
        pid, terminal = pty.fork()
        if pid == 0:
            os.execvpe("wine", ["wine", exe], self.env)
        output, deadline = b"", time.monotonic() + 120
        while time.monotonic() < deadline:
            try:
                data = os.read(terminal, 4096)
            except OSError:  # the terminal is gone with the program
                break
            if not data:
                break
            output += data
            if interrupt_after is not None and interrupt_after in output:
                os.write(terminal, b"\x03")
                interrupt_after = None
        os.close(terminal)
        _, status = os.waitpid(pid, 0)
        return os.WEXITSTATUS(status), output

    @contextlib.contextmanager
    def watching_boxes(self):
        """Answers the boxes that any process of the prefix shows while the block runs; the
        list it gives holds them, each a {"title", "text"} dictionary, once the block ends."""
        case = self.case_folder()
        report, stop = os.path.join(case, "report.json"), os.path.join(case, "stop")
        watcher = subprocess.Popen(
            ["wine", HARNESS, "--watch", win(report), win(stop)], env=self.env
        )
        boxes = []
        try:
            yield boxes
        finally:
            open(stop, "w").close()
            watcher.wait(timeout=120)
        if watcher.returncode != 0:
            raise AssertionError("the harness failed with %d" % watcher.returncode)
        with open(report, encoding="utf-8") as f:
            boxes.extend(json.load(f)["boxes"])


class WineModule:
    """The one Wine of a test module, set up when its first test uses it and closed by the
    module's tearDownModule: `wine = WineModule()`, `tearDownModule = wine.close`, and `wine`
    then serves as the Wine itself. A module whose tests all need it opens it in setUpModule
    (`setUpModule = wine.open`), so that a prefix that fails to start fails the module once."""

    def __init__(self):
        self._wine = None

    def open(self) -> Wine:
        if self._wine is None:
            self._wine = Wine()
        return self._wine

    def close(self) -> None:
        if self._wine is not None:
            self._wine.close()
            self._wine = None

    def __getattr__(self, name):
        return getattr(self.open(), name)
