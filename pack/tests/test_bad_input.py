"""Bad input: one line on standard error naming the problem, exit status 2, and no output
left behind, neither a half-written folder nor a temporary one."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

from packtest import (
    assert_refused,
    CONSOLE_LAUNCHER,
    PACK,
    RUNTIME,
    build_arguments,
    files,
    make_sources,
    pack,
    pack_in,
    png,
    windows_inputs,
    write,
)

from testing import prerequisites
from testing.apps import lay_out
from testpki import CODE_SIGNING, make_ca, make_leaf, openssl
from wheelhouse import write_wheel
from zolvane_pack.pe.image import FILE_HEADER, OPTIONAL_HEADER, Program
from zolvane_stage.names import INSTANCES, LOCK, SITE_PACKAGES, UPDATE, VERSION_FILE

# tomllib is 3.11's: with it, the tool reads pyproject.toml; without it (3.8, as the tests run),
# it finds the tables' headings alone.
READER = os.environ.get("ZOLVANE_PYTHON313_EXECUTABLE") or shutil.which("python3.13") or ""

# A user's own permissions bind root too once it runs without these capabilities.
WITHOUT_OVERRIDE = (
    [
        "setpriv",
        "--inh-caps=-dac_override,-dac_read_search",
        "--bounding-set=-dac_override,-dac_read_search",
    ]
    if os.geteuid() == 0
    else []
)


def run(prefix, arguments, env=None) -> subprocess.CompletedProcess:
    """The tool run with `arguments`, under the command `prefix` when there is one."""
    return pack(*arguments, env=env, prefix=prefix or ())


def names(root: str) -> list:
    """The relative names of everything under `root` that can be listed."""
    return sorted(
        os.path.relpath(os.path.join(top, name), root)
        for top, folders, files_ in os.walk(root)
        for name in folders + files_
    )


def unlocked(names):
    """`names` (a list, or a dict by name) but the lock files, which a stage makes when they
    are missing and never removes."""
    kept = [name for name in names if os.path.basename(name) not in (LOCK, INSTANCES)]
    return {name: names[name] for name in kept} if isinstance(names, dict) else kept


class BadInputTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zolvane-pack-bad-")
        self.addCleanup(shutil.rmtree, self.root)
        self.source = make_sources(self.root, "1.0")
        self.script = os.path.join(self.root, "app.py")
        write(self.script, "print('hello')\n")
        self.out = os.path.join(self.root, "out")

    def path(self, *parts) -> str:
        return os.path.join(self.root, *parts)

    def fail_with(self, arguments, problem, status=2, prefix=()):
        """Runs `arguments` (under the command `prefix`, when given), checks the one-line report
        of `problem`, the exit status and that no temporary folder is left, and returns the line."""
        done = run(prefix, arguments)
        line = assert_refused(self, done, problem, status)
        self.assertTrue(line.startswith("zolvane-pack: error: "), line)
        self.assertEqual(done.stdout, "")
        if os.path.isdir(self.out):
            self.assertEqual([n for n in os.listdir(self.out) if n.startswith(".")], [])
        return line

    def build_arguments(self, *extra, runtime=None, name="Demo"):
        arguments = build_arguments(self.source, self.out, *extra, name=name)
        if runtime is not None:
            arguments[arguments.index("--runtime") + 1] = runtime
        return arguments

    def test_build_rejects_bad_input_in_one_line(self):
        without_dll = self.path("runtime-without-dll")
        os.makedirs(os.path.join(without_dll, "Lib"))
        write(os.path.join(without_dll, "python3.dll"), "")
        zip_without_dll = self.path("python-3.8.1-embed-amd64.zip")
        with zipfile.ZipFile(zip_without_dll, "w") as z:
            z.writestr("python3.dll", b"")
            z.writestr("python39.dll", b"")
        not_an_icon = self.path("icon.png")
        write(not_an_icon, "GIF89a, not an icon")
        small_icon = self.path("small.png")
        with open(small_icon, "wb") as f:
            f.write(png(32, 32))
        script_build = ["build", "--name", "Demo", "--out", self.out] + windows_inputs()
        runtimes = {}  # small runtime folders, by the files they hold
        for case, names in (
            ("3.7", ["python37.dll", "Lib/os.py"]),
            ("3.13 laid out", ["python313.dll", "_ctypes.pyd", "Lib/os.py"]),
            ("3.13 without a library", ["python313.dll", "python313._pth"]),
            ("3.13 with 3.12 bytecode", ["python313.dll"]),
        ):
            runtimes[case] = self.path("runtime-" + case.replace(" ", "-"))
            for name in ["python3.dll"] + names:
                os.makedirs(os.path.dirname(os.path.join(runtimes[case], name)), exist_ok=True)
                write(os.path.join(runtimes[case], name), "")
        with zipfile.ZipFile(
            os.path.join(runtimes["3.13 with 3.12 bytecode"], "python313.zip"), "w"
        ) as z:
            z.writestr("os.pyc", (3531).to_bytes(2, "little") + b"\r\n" + bytes(12))
        zip_of_nothing_that_tells = self.path("python-embed-amd64.zip")
        with zipfile.ZipFile(zip_of_nothing_that_tells, "w") as z:
            z.writestr("python3.dll", b"")
            z.writestr("python.exe", b"")
        stable = [
            "--module",
            self.script,
        ]  # a stand-in: the 3.8 module given by default loads in 3.8 alone
        # Copies of the real runtime that cannot start: the bare folder of its DLLs and .pyd
        # files (the path file naming a library it lacks), and the whole of it but one file.
        broken = {}
        for case, left_out in (
            ("bare", None),
            ("without _ctypes.pyd", "_ctypes.pyd"),
            ("without libffi-7.dll", "libffi-7.dll"),
        ):
            broken[case] = self.path("runtime-" + case.replace(" ", "-"))
            os.makedirs(broken[case])
            for name in os.listdir(RUNTIME):
                if (
                    name != left_out
                    and os.path.isfile(os.path.join(RUNTIME, name))
                    and name != "python38._pth"
                ):
                    os.symlink(os.path.join(RUNTIME, name), os.path.join(broken[case], name))
            if case == "bare":
                write(os.path.join(broken[case], "python38._pth"), "python38.zip\n.\n")
            else:
                os.symlink(os.path.join(RUNTIME, "Lib"), os.path.join(broken[case], "Lib"))
        # Sources that import tkinter, and a folder that holds none of its pieces.
        tk_source = shutil.copytree(self.source, self.path("tk-source"))
        write(os.path.join(tk_source, "app", "gui.py"), "import sys\nfrom tkinter import ttk\n")
        empty = self.path("empty")
        os.makedirs(empty)
        fifo = self.path("pipe.py")
        os.mkfifo(fifo)
        native_source = shutil.copytree(self.source, self.path("native-source"))
        native = os.path.join(native_source, "fast.cp38-win_amd64.pyd")
        shutil.copyfile(os.path.join(RUNTIME, "select.pyd"), native)
        shadowed = "the application's script %s.py would be imported in place of the %s %s"
        cases = [
            (
                "missing script",
                script_build + ["--script", self.path("nope.py")],
                "script %s does not exist" % self.path("nope.py"),
            ),
            (
                "a FIFO as the script",
                script_build + ["--script", fifo],
                "script %s is not a file" % fifo,
            ),
            # A name that differs in case alone builds and runs: the import tells them apart
            # (test_requirements' ReqApp imports reqapp under Wine).
            (
                "the name of the application's package",
                self.build_arguments(name="app"),
                "name app: " + shadowed % ("app", "package", os.path.join(self.source, "app")),
            ),
            (
                "the name of the application's module",
                self.build_arguments(name="greeting"),
                shadowed % ("greeting", "module", os.path.join(self.source, "greeting.py")),
            ),
            (
                "the name of the tool's update module",
                self.build_arguments(name="delvarine"),
                shadowed % ("delvarine", "tool's update module", "delvarine"),
            ),
            (
                "the name of a native module",
                build_arguments(native_source, self.out, name="fast"),
                shadowed % ("fast", "module", native),
            ),
            (
                "runtime folder without python38.dll",
                self.build_arguments(runtime=without_dll),
                "has no python38.dll",
            ),
            (
                "runtime zip without python38.dll",
                self.build_arguments(runtime=zip_without_dll),
                "has no python38.dll",
            ),
            ("missing runtime", self.build_arguments(runtime=self.path("none")), "does not exist"),
            (
                "runtime of 3.7",
                self.build_arguments(runtime=runtimes["3.7"]),
                "runtime %s is CPython 3.7: the tool makes runtimes of CPython 3.8 to 3.13"
                % runtimes["3.7"],
            ),
            (
                "runtime zip with nothing that tells its version",
                self.build_arguments(runtime=zip_of_nothing_that_tells),
                "runtime %s has no python38.dll to python313.dll" % zip_of_nothing_that_tells,
            ),
            (
                "3.13 runtime with the 3.8 module",
                self.build_arguments(runtime=runtimes["3.13 laid out"]),
                "imports python38.dll, and runtime %s has no python38.dll"
                % runtimes["3.13 laid out"],
            ),
            (
                "3.13 runtime without a library",
                self.build_arguments(*stable, runtime=runtimes["3.13 without a library"]),
                "has neither Lib/ nor python313.zip",
            ),
            (
                "3.13 runtime with another's bytecode",
                self.build_arguments(*stable, runtime=runtimes["3.13 with 3.12 bytecode"]),
                "python313.zip holds bytecode of CPython 3.12 (os.pyc has magic number 3531, CPython 3.13's is 3571)",
            ),
            (
                "runtime without a standard library",
                self.build_arguments(runtime=broken["bare"]),
                "runtime %s has neither Lib/ nor python38.zip, and its python38._pth names nothing it holds: it holds "
                "no standard library" % broken["bare"],
            ),
            (
                "runtime without _ctypes.pyd",
                self.build_arguments(runtime=broken["without _ctypes.pyd"]),
                "runtime %s has no _ctypes.pyd: the launcher needs ctypes"
                % broken["without _ctypes.pyd"],
            ),
            (
                "runtime without the libffi its _ctypes.pyd loads",
                self.build_arguments(runtime=broken["without libffi-7.dll"]),
                "runtime %s has no libffi-7.dll, which its _ctypes.pyd loads"
                % broken["without libffi-7.dll"],
            ),
            (
                "a compiler that is not 3.13",
                self.build_arguments(
                    *stable, "--python", "/usr/bin/python3", runtime=runtimes["3.13 laid out"]
                ),
                "--python /usr/bin/python3 is not a CPython 3.13",
            ),
            ("icon that is neither", self.build_arguments("--icon", not_an_icon), not_an_icon),
            ("icon of the wrong size", self.build_arguments("--icon", small_icon), small_icon),
            ("five numbers", self.build_arguments("--version", "1.2.3.4.5"), "version '1.2.3.4.5'"),
            ("a number too big", self.build_arguments("--version", "1.65536"), "version '1.65536'"),
            ("not a number", self.build_arguments("--version", "1.x"), "version '1.x'"),
            ("empty version", self.build_arguments("--version", ""), "version ''"),
            (
                "version an MSI cannot hold",
                self.build_arguments("--version", "256.1", "--msi"),
                "below 256",
            ),
            (
                "output inside a source folder",
                self.build_arguments("--out", os.path.join(self.source, "app", "out")),
                "is inside the source folder %s" % self.source,
            ),
            (
                "entry module in no source",
                self.build_arguments("--entry", "missing:main"),
                "entry module missing",
            ),
            (
                "entry submodule in no source",
                self.build_arguments("--entry", "app.nope:main"),
                "entry module app.nope is in none of",
            ),
            (
                "entry function the module does not define",
                self.build_arguments("--entry", "app.main:nosuch"),
                "entry app.main:nosuch: %s defines no nosuch"
                % os.path.join(self.source, "app", "main.py"),
            ),
            (
                "entry without a function",
                self.build_arguments("--entry", "app.main"),
                "is not MODULE:FUNCTION",
            ),
            (
                "missing launcher",
                self.build_arguments("--launcher", self.path("none.exe")),
                "--launcher",
            ),
            (
                "entry from two folders",
                self.build_arguments("--packages", self.source),
                "site-packages entry app comes from both %s and %s"
                % ((os.path.join(self.source, "app"),) * 2),
            ),
            (
                "a compiler that is not 3.8",
                self.build_arguments("--python38", "/usr/bin/python3"),
                "--python38 /usr/bin/python3 is not a CPython 3.8",
            ),
            (
                "sources that import tkinter, without --tkinter",
                build_arguments(tk_source, self.out),
                "%s:2 imports tkinter, which the build leaves out: pass --tkinter to ship it with "
                "Tcl/Tk, or --no-tkinter to ship the application without it"
                % os.path.join(tk_source, "app", "gui.py"),
            ),
            (
                "--tkinter from a runtime without Tcl/Tk's script library",
                self.build_arguments("--tkinter"),
                "--tkinter: runtime %s lacks tcl/tcl8.6, tcl/tk8.6: pass --tkinter-from DIR"
                % RUNTIME,
            ),
            (
                "--tkinter-from a folder without the pieces",
                self.build_arguments("--tkinter-from", empty),
                "--tkinter: --tkinter-from %s lacks DLLs/_tkinter.pyd, DLLs/tcl86t.dll, "
                "DLLs/tk86t.dll, tcl/tcl8.6, tcl/tk8.6" % empty,
            ),
            (
                "--tkinter with a runtime whose library has no tkinter",
                self.build_arguments(*stable, "--tkinter", runtime=runtimes["3.13 laid out"]),
                "the tkinter package (the runtime's standard library has none)",
            ),
            (
                "--console with the GUI launcher",
                self.build_arguments("--console"),
                "--launcher %s is a GUI program: --console ships the console launcher, "
                "zolvane-console.exe" % windows_inputs()[3],
            ),
            (
                "the console launcher without --console",
                self.build_arguments("--launcher", CONSOLE_LAUNCHER),
                "--launcher %s is a console program: pass --console to ship it" % CONSOLE_LAUNCHER,
            ),
        ]
        for name in ("a:b", "a/b", 'a"b', "a|b", "a?", "a*", "a<b>", "tab\there"):
            cases.append(
                (
                    "name " + repr(name),
                    self.build_arguments(name=name),
                    "characters Windows forbids in file names",
                )
            )
        for name in ("CON", "nul.txt", "Com1", "app.", "app "):
            cases.append(("name " + repr(name), self.build_arguments(name=name), repr(name)))
        for case, arguments, problem in cases:
            with self.subTest(case):
                self.fail_with(arguments, problem)
                self.assertFalse(os.path.exists(self.out), "a failed build left its output folder")
        with self.subTest("no 3.8 at all"):
            # Another Python running the tool, and no python3.8 on PATH.
            done = subprocess.run(
                ["/usr/bin/python3", "-m", "zolvane_pack"] + self.build_arguments(),
                cwd=PACK,
                env=dict(os.environ, PATH="/usr/bin:/bin"),
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                universal_newlines=True,
            )
            self.assertEqual(
                (done.returncode, done.stderr),
                (
                    2,
                    "zolvane-pack: error: no CPython 3.8 to byte-compile "
                    "the runtime's library: pass --python38 PATH\n",
                ),
            )
            self.assertFalse(os.path.exists(self.out))

    def test_a_refusal_says_what_happened_and_what_to_do(self):
        wheels = self.path("wheelhouse")
        os.makedirs(wheels)
        linux = {"fast.cpython-38-x86_64-linux-gnu.so": b"\x7fELF"}
        write_wheel(wheels, "fastcalc", "1.0", "cp38-cp38-manylinux1_x86_64", linux)
        write_wheel(wheels, "fastcalc", "1.1", "cp39-cp39-win_amd64", {"fast.pyd": b"MZ"})
        write(self.path("absent.txt"), "absent\n")
        write(self.path("fastcalc.txt"), "fastcalc\n")
        pip = ["--no-index", "--find-links", wheels, "--requirement"]
        pki = self.path("pki")
        os.makedirs(pki)
        make_ca(pki, "ca")
        make_leaf(pki, "code", CODE_SIGNING)
        openssl(
            pki, "pkcs12", "-export", "-in", "code.pem", "-inkey", "code.key", "-out", "code.p12",
            "-passout", "pass:secret",
        )  # fmt: skip
        project = self.path("project")
        write(os.path.join(project, "pyproject.toml"), '[tool.zolvane_pack]\nname = "Demo"\n')
        interpreters = [python for python in (sys.executable, READER) if python]
        # case, interpreter, folder it runs in, arguments, the line's problem
        rows = [
            (
                "a requirement the wheelhouse lacks",
                sys.executable,
                PACK,
                self.build_arguments(*pip, self.path("absent.txt")),
                "requirement absent: pip found no release of it; pip looked in links ",
            ),
            (
                "a requirement with wheels for other platforms only",
                sys.executable,
                PACK,
                self.build_arguments(*pip, self.path("fastcalc.txt")),
                "requirement fastcalc has wheels only for other platforms or versions (tags "
                "cp38-cp38-manylinux1_x86_64, cp39-cp39-win_amd64), and CPython 3.8 on 64-bit "
                "Windows needs cp38-cp38-win_amd64, an abi3 one for win_amd64 or py3-none-any; "
                "pip looked in links ",
            ),
            (
                "a PKCS#12 file that needs a password",
                sys.executable,
                PACK,
                self.build_arguments("--sign-pkcs12", os.path.join(pki, "code.p12")),
                "%s needs a password: pass --sign-password-env VARIABLE"
                % os.path.join(pki, "code.p12"),
            ),
        ] + [
            (
                "a misspelt [tool.zolvane-pack] read by " + os.path.basename(python),
                python,
                project,
                ["build"],
                "/pyproject.toml: [tool.zolvane_pack] is misspelt: the tool reads "
                "[tool.zolvane-pack]",
            )
            for python in interpreters
        ]
        for case, python, folder, arguments, problem in rows:
            with self.subTest(case):
                done = pack_in(folder, *arguments, python=python)
                self.assertEqual((done.returncode, done.stdout), (2, ""), done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(problem, done.stderr)
                if "pip" in problem:
                    self.assertIn(wheels, done.stderr)  # where pip looked, among its places
                self.assertFalse(os.path.exists(self.out))
                self.assertEqual(os.listdir(project), ["pyproject.toml"])
        # The misspelt table read by an interpreter that reads TOML itself, too.
        prerequisites.need(
            "a CPython 3.11 or later (ZOLVANE_PYTHON313_EXECUTABLE)", READER, ci=False
        )

    def test_failing_late_leaves_no_temporary_folder_and_the_previous_build_whole(self):
        # A library file that does not compile fails the build after it has begun writing.
        runtime = self.path("runtime")
        os.makedirs(os.path.join(runtime, "Lib"))
        for name in ("python3.dll", "python38.dll", "_ctypes.pyd"):
            write(os.path.join(runtime, name), "")
        write(os.path.join(runtime, "Lib", "broken.py"), "def (:\n")
        previous = os.path.join(self.out, "Demo")
        os.makedirs(previous)
        write(os.path.join(previous, "kept.txt"), "the previous build")
        self.fail_with(self.build_arguments(runtime=runtime), "cannot byte-compile broken.py")
        self.assertEqual(sorted(os.listdir(self.out)), ["Demo"])
        self.assertEqual(files(previous), {"kept.txt": b"the previous build"})

    def test_native_files_that_cannot_load_in_the_runtime_are_refused(self):
        with open(os.path.join(RUNTIME, "select.pyd"), "rb") as f:
            select = f.read()  # a 64-bit module of CPython 3.8, importing python38.dll
        program = Program(select)
        magic = program.optional_header_at + OPTIONAL_HEADER.offset("Magic")
        thirty_two_bit = select[:magic] + b"\x0b\x01" + select[magic + 2 :]
        cut_off = select[: program.file_header_at + FILE_HEADER.size // 2]  # inside its file header
        linux = ("fast.cpython-38-x86_64-linux-gnu.so", b"\x7fELF", "is a Linux or macOS library")
        tagged = (
            "fast.cp39-win_amd64.pyd",
            select,
            "is built for CPython 3.9, and the runtime is CPython 3.8",
        )
        untagged = (
            "fast.pyd",
            select.replace(b"python38.dll", b"python39.dll"),
            "imports python39.dll, and the runtime is CPython 3.8",
        )
        # case, the native files (name, bytes, problem) put into the sources
        rows = [
            ("a Linux library", [linux]),
            ("a module tagged for another version", [tagged]),
            ("an untagged module of another version", [untagged]),
            ("a 32-bit module", [("fast.pyd", thirty_two_bit, "cannot load on 64-bit Windows")]),
            (
                "a module cut off in its headers",
                [
                    (
                        "fast.pyd",
                        cut_off,
                        "cannot load on 64-bit Windows: damaged program: its headers run past "
                        "the end of the file",
                    )
                ],
            ),
            ("several foreign files at once", [linux, tagged, untagged]),
        ]
        for case, natives in rows:
            with self.subTest(case):
                source = shutil.copytree(self.source, self.path("native-" + case.replace(" ", "-")))
                paths = []
                for name, data, _ in natives:
                    paths.append(os.path.join(source, "app", name))
                    with open(paths[-1], "wb") as f:
                        f.write(data)
                arguments = build_arguments(source, self.out)
                line = self.fail_with(arguments, "%s %s" % (paths[0], natives[0][2]))
                # Every file is named in the one report, each with its problem.
                for path, (_, _, problem) in zip(paths, natives):
                    self.assertIn("%s %s" % (path, problem), line)
                self.assertFalse(os.path.exists(self.out))
                allowed = [option for path in paths for option in ("--allow-foreign", path)]
                done = pack(*arguments, *allowed)
                self.assertEqual(done.returncode, 0, done.stderr)
                shutil.rmtree(self.out)

    def test_a_mistyped_option_shows_the_usage_of_its_sub_command(self):
        rows = [
            ("build", self.build_arguments("--nmae", "Demo"), "--nmae Demo"),
            ("stage", ["stage", "--app", self.out, "--from", self.source, "--froce"], "--froce"),
        ]
        for command, arguments, mistyped in rows:
            with self.subTest(command):
                done = run((), arguments)
                self.assertEqual((done.returncode, done.stdout), (2, ""))
                self.assertTrue(
                    done.stderr.startswith("usage: zolvane-pack %s [-h] " % command), done.stderr
                )
                self.assertTrue(
                    done.stderr.endswith(
                        "zolvane-pack %s: error: unrecognized arguments: %s\n" % (command, mistyped)
                    ),
                    done.stderr,
                )
                self.assertFalse(os.path.exists(self.out))

    def test_a_step_the_system_refuses_is_one_line_with_status_1(self):
        blocked = self.path("application")
        os.makedirs(os.path.join(blocked, SITE_PACKAGES))
        write(os.path.join(blocked, VERSION_FILE), '{"version": "1.0", "need_copy": false}')
        write(os.path.join(blocked, UPDATE), "a file where the staging folder goes")
        new = self.path("new")
        os.makedirs(os.path.join(new, SITE_PACKAGES))
        write(os.path.join(new, SITE_PACKAGES, "mod.py"), "")
        write(os.path.join(new, VERSION_FILE), '{"version": "2.0", "need_copy": false}')
        plain = self.path("plain-file")
        write(plain, "")
        # Sources the user may not read: a file of one (which a tree copy meets), and a whole folder.
        unreadable_file = shutil.copytree(self.source, self.path("unreadable-file"))
        secret = os.path.join(unreadable_file, "app", "secret.txt")
        write(secret, "not for this user")
        unreadable_folder = shutil.copytree(self.source, self.path("unreadable-folder"))
        for path in (secret, unreadable_folder):
            os.chmod(path, 0)
            self.addCleanup(os.chmod, path, 0o755)

        def from_source(source):
            return build_arguments(source, self.out)

        rows = [
            (
                "stage with a file where the staging folder goes",
                ["stage", "--app", blocked, "--from", new],
                os.path.join(blocked, "update"),
            ),
            (
                "build into a folder under a plain file",
                self.build_arguments("--out", os.path.join(plain, "out")),
                plain,
            ),
            (
                "build from a source holding a file the user may not read",
                from_source(unreadable_file),
                "Permission denied: '%s'" % secret,
            ),
            (
                "build from a source folder the user may not read",
                from_source(unreadable_folder),
                "Permission denied: '%s'" % unreadable_folder,
            ),
        ]
        for case, arguments, path in rows:
            with self.subTest(case):
                before, installed = unlocked(names(self.root)), unlocked(files(blocked))
                line = self.fail_with(arguments, path, status=1, prefix=WITHOUT_OVERRIDE)
                self.assertTrue(line.startswith("zolvane-pack: error: [Errno "), line)
                self.assertEqual(
                    unlocked(names(self.root)), before, "a failed step left something behind"
                )
                self.assertEqual(unlocked(files(blocked)), installed)
                shown = run(WITHOUT_OVERRIDE, arguments, env={"ZOLVANE_PACK_TRACEBACK": "1"})
                self.assertIn("Traceback (most recent call last)", shown.stderr)

    def test_stage_rejects_a_folder_that_is_not_an_application(self):
        application = self.path("application")
        os.makedirs(os.path.join(application, SITE_PACKAGES))
        write(os.path.join(application, VERSION_FILE), '{"version": "1.0", "need_copy": false}')
        not_json = self.path("not-json")
        os.makedirs(os.path.join(not_json, SITE_PACKAGES))
        write(os.path.join(not_json, VERSION_FILE), "1.0")
        file_now = self.path("file-now")
        os.makedirs(os.path.join(file_now, SITE_PACKAGES))
        write(os.path.join(file_now, SITE_PACKAGES, "data"), "")
        write(os.path.join(file_now, VERSION_FILE), '{"version": "2.0", "need_copy": false}')
        os.makedirs(os.path.join(application, SITE_PACKAGES, "data"))
        linked = {}
        for case, target in (
            ("link", self.script),
            ("dangling", self.path("nowhere")),
            ("loop", "loop"),
        ):
            build = self.path("with-" + case)
            os.makedirs(os.path.join(build, SITE_PACKAGES, "pkg"))
            write(os.path.join(build, VERSION_FILE), '{"version": "2.0", "need_copy": false}')
            os.symlink(target, os.path.join(build, SITE_PACKAGES, "pkg", case))
            linked[case] = build
        not_an_application = "%s is not an application folder"
        cases = [
            (
                "installed folder without __version__",
                self.source,
                application,
                not_an_application % self.source,
            ),
            (
                "new folder without site-packages",
                application,
                self.root,
                not_an_application % self.root,
            ),
            (
                "missing folder",
                self.path("none"),
                application,
                not_an_application % self.path("none"),
            ),
            ("version file that is not a record", not_json, application, "holds no version"),
            (
                "entry that changes from a folder to a file",
                application,
                file_now,
                "site-packages entry data is a folder in %s but a file in %s"
                % (application, file_now),
            ),
        ] + [
            (
                "new build holding a %s symbolic link" % case,
                application,
                build,
                "%s is a symbolic link: an update never follows a symbolic link"
                % os.path.join(build, "site-packages", "pkg", case),
            )
            for case, build in linked.items()
        ]
        for case, installed, new, problem in cases:
            with self.subTest(case):
                self.fail_with(["stage", "--app", installed, "--from", new], problem)
                self.assertFalse(os.path.exists(os.path.join(installed, "update")))

    def test_what_windows_cannot_hold_is_refused_by_build_and_stage(self):
        # case, the entries laid out in site-packages (None: a FIFO), the path named
        rows = [
            ("a device name", {"aux.py": ""}, "aux.py"),
            ("a device name as a folder", {"con/__init__.py": ""}, "con"),
            ("a device name with two extensions", {"pkg/Nul.tar.gz": ""}, "pkg/Nul.tar.gz"),
            ("a device name with a digit", {"lpt1.txt": ""}, "lpt1.txt"),
            ("a trailing dot", {"pkg./x.py": ""}, "pkg."),
            ("a trailing space", {"pkg/mod.py ": ""}, "pkg/mod.py "),
            ("a forbidden character", {"pkg/a?b.py": ""}, "pkg/a?b.py"),
            ("a control character", {"pkg/a\tb.py": ""}, "pkg/a\tb.py"),
            ("names equal but for case", {"pkg/util.py": "", "pkg/Util.py": ""}, "pkg/util.py"),
            ("top-level names equal but for case", {"Mod.py": "", "mod.py": ""}, "mod.py"),
            ("a FIFO", {"pkg/__init__.py": "", "pkg/pipe": None}, "pkg/pipe"),
            # Read by the build's scan for tkinter, had it come first: the build would hang.
            (
                "a FIFO named as Python source",
                {"pkg/__init__.py": "", "pkg/pipe.py": None},
                "pkg/pipe.py",
            ),
        ]
        application = self.path("installed")
        lay_out(os.path.join(application, SITE_PACKAGES), {"keep.py": ""})
        write(os.path.join(application, VERSION_FILE), '{"version": "1.0", "need_copy": false}')
        before = files(application)
        for number, (case, entries, named) in enumerate(rows):
            with self.subTest(case):
                source = self.path("bad-%d" % number)
                lay_out(source, {p: c for p, c in entries.items() if c is not None})
                for path in (p for p, c in entries.items() if c is None):
                    os.mkfifo(os.path.join(source, path))
                line = self.fail_with(
                    build_arguments(source, self.out), os.path.join(source, named) + ": "
                )
                self.assertFalse(os.path.exists(self.out), line)
                new = self.path("new-%d" % number)
                lay_out(
                    os.path.join(new, SITE_PACKAGES),
                    {p: c for p, c in entries.items() if c is not None},
                )
                for path in (p for p, c in entries.items() if c is None):
                    os.mkfifo(os.path.join(new, SITE_PACKAGES, path))
                write(os.path.join(new, VERSION_FILE), '{"version": "2.0", "need_copy": false}')
                self.fail_with(
                    ["stage", "--app", application, "--from", new],
                    os.path.join(new, SITE_PACKAGES, named) + ": ",
                )
                # Nothing written, no lock taken: a FIFO would have blocked the stage there.
                self.assertEqual(files(application), before)

    def test_stage_refuses_a_special_file_of_the_build_before_reading_it(self):
        # The update modules of both folders are compared: the build's would be read first.
        application = self.path("installed")
        new = self.path("new")
        for folder, version in ((application, "1.0"), (new, "2.0")):
            lay_out(os.path.join(folder, SITE_PACKAGES), {"keep.py": ""})
            write(
                os.path.join(folder, VERSION_FILE),
                '{"version": "%s", "need_copy": false}' % version,
            )
            os.makedirs(os.path.join(folder, "lib"))
        module = "delvarine.cp38-win_amd64.pyd"
        write(os.path.join(application, "lib", module), "MZ")
        os.mkfifo(os.path.join(new, "lib", module))
        before = files(application)
        self.fail_with(
            ["stage", "--app", application, "--from", new],
            os.path.join(new, "lib", module) + ": a special file",
        )
        self.assertEqual(files(application), before)


if __name__ == "__main__":
    unittest.main()
