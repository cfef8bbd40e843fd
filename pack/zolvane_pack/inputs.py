"""A build's inputs, checked before anything is written: the options, the site-packages
entries and where each comes from, the runtime, the compiling interpreter, the update
module and the launcher rewritten with the application's resources."""
import ast
import keyword
import os
import shutil
import struct
from dataclasses import dataclass
from typing import List, Optional

import zolvane_stage
from zolvane_stage.names import CACHE, ENTRY_MODULE, OLD_MODULE, PACKAGE
from zolvane_stage.portable import refusal
from zolvane_stage.windows_names import key

from . import feed_build, natives, requirements, runtime, signing, tcltk
from .cache import Cache
from .errors import PackError
from .options import Options
from .pe import Program, VersionInfo, rewrite
from .pythons import PythonVersion

HERE = os.path.dirname(os.path.abspath(__file__))
# The update module: 3.8's runtimes keep the one built against python38.dll; the others take
# the one of the stable ABI, which imports python3.dll and loads in any of them.
MODULE_FILE = "delvarine.cp38-win_amd64.pyd"
STABLE_MODULE_FILE = "delvarine.pyd"
# The launcher of a windowless application, and the one of a command-line program (--console).
LAUNCHERS = {False: "zolvane.exe", True: "zolvane-console.exe"}
WINDOWS_GUI, WINDOWS_CONSOLE = 2, 3  # the optional header's Subsystem
COMPILED = (".pyc", ".pyd", ".so")  # a module's files besides its source
# Copies installed with the tool, else the project's build outputs (a run from the source tree).
DEFAULT_PLACES = (os.path.join(HERE, "data"), os.path.join(HERE, "..", "..", "dist", "windows"))


@dataclass
class Inputs:
    """A build's inputs once checked: what goes into the folder, and from where."""

    options: Options
    entries: dict  # site-packages entry -> where it comes from (see site_entries)
    found: runtime.Runtime
    compiler: str  # the interpreter that byte-compiles for the runtime
    module: str  # the update module's file
    program: bytes  # the launcher, its resources rewritten
    cache: Cache  # what the build keeps and takes from the cache (none under --no-cache)
    tk: Optional[tcltk.Pieces] = None  # with --tkinter: where tkinter's pieces come from
    feed: Optional[dict] = None  # what --feed bakes into the client's settings
    installed: Optional[str] = None  # what pip installed, in a temporary folder the build removes
    signer: Optional[signing.Signer] = None

    @property
    def stem(self) -> str:
        return "%s-%s" % (self.options.name, self.options.version.text)


def check_inputs(options: Options, store: Cache) -> Inputs:
    """Everything a build can find wrong with its inputs, before it writes anything."""
    if options.msi:
        from . import msi  # only an MSI needs xml.etree and uuid, some 30 ms of imports

        msi.check(options.version)
    if options.script is not None and not os.path.isfile(options.script):
        problem = "is not a file" if os.path.lexists(options.script) else "does not exist"
        raise PackError("script %s %s" % (options.script, problem))
    wheels = requirements.wheels(options)
    folders = options.sources + [path for path in options.packages if path not in wheels]
    for folder in folders:
        if not os.path.isdir(folder):
            raise PackError("source folder %s does not exist" % folder)
    # Before anything reads a source: a FIFO among them would block the read for ever.
    refuse_what_windows_cannot_hold(folders)
    requirements.check(options)
    signer = signing.signer(options)
    found = runtime.inspect(options.runtime)
    module = find_default(options.module, module_file_for(found.version), "--module")
    runtime.check_module(module, found)
    runtime.check_startable(found, options.stdlib)
    tk = tcltk.check(options, found)
    compiler = runtime.find_compiler(found, options.python, options.python_option)
    # pip's result is one more packages folder: the same checks, bytecode and cache.
    installed = requirements.install(options, found.version, compiler, store)
    try:
        refuse_what_windows_cannot_hold([installed] if installed else [])
        folders += [installed] if installed else []
        entries = site_entries(folders)
        check_shadowing(options.name, entries)
        if options.entry is not None:
            check_entry(options.entry, entries)
        for folder in folders:
            if zolvane_stage.inside(options.out, folder):
                raise PackError(
                    "output folder %s is inside the source folder %s" % (options.out, folder)
                )
        natives.check(folders, found.version, options.allow_foreign)
        program = launcher_program(options)
        feed = feed_build.settings(options)
    except BaseException:
        if installed:
            shutil.rmtree(installed, ignore_errors=True)
        raise
    return Inputs(
        options, entries, found, compiler, module, program, store, tk, feed, installed, signer
    )


def refuse_what_windows_cannot_hold(folders: List[str]) -> None:
    for folder in folders:
        problem = refusal(folder)
        if problem is not None:
            raise PackError(problem)


def check_shadowing(name: str, entries: dict) -> None:
    """The application's script NAME.py comes first on sys.path: a top-level module or
    package of the same name would never be imported, the script would. The import compares
    names with their case, on Windows too (the file system does not): `ReqApp` and `reqapp`
    are two modules."""
    own = {
        MODULE_FILE.split(".")[0]: "update module",
        PACKAGE: "staging package",
        ENTRY_MODULE[: -len(".py")]: "entry module",
        feed_build.PACKAGE: "update client",
    }
    if name in own:
        raise PackError(
            "name %s: the application's script %s.py would be imported in place of the tool's "
            "%s %s: choose another --name" % (name, name, own[name], name)
        )
    for entry, path in sorted(entries.items()):
        place = path if isinstance(path, str) else path[0]  # a namespace package: its first
        package = os.path.isdir(place)
        if not package and not entry.endswith((".py",) + COMPILED):
            continue
        if (entry if package else entry.split(".")[0]) == name:
            raise PackError(
                "name %s: the application's script %s.py would be imported in place of the %s "
                "%s: choose another --name"
                % (name, name, "package" if package else "module", place)
            )


def launcher_program(options: Options) -> bytes:
    """The launcher's bytes with the application's version resource and, with --icon, its icon."""
    launcher = find_default(options.launcher, LAUNCHERS[options.console], "--launcher")
    icon = None
    if options.icon:
        from .icons import load_icon  # only an icon needs it

        icon = load_icon(options.icon)
    with open(launcher, "rb") as f:
        program = f.read()
    check_subsystem(launcher, program, options.console)
    name = options.name
    info = VersionInfo(
        version=options.version,
        company=options.company,
        description=options.description or name,
        product=name,
        original_filename=name + ".exe",
        internal_name=name,
    )
    return rewrite(program, info, icon)


def check_subsystem(launcher: str, program: bytes, console: bool) -> None:
    """A GUI launcher has no console to write to and a console one opens a console window
    from the desktop: each is refused where the other is wanted."""
    try:
        subsystem = Program(program).optional_header.Subsystem
    except (PackError, struct.error):
        return  # no program: rewriting it says why
    if console and subsystem == WINDOWS_GUI:
        raise PackError(
            "--launcher %s is a GUI program: --console ships the console launcher, %s"
            % (launcher, LAUNCHERS[True])
        )
    if not console and subsystem == WINDOWS_CONSOLE:
        raise PackError("--launcher %s is a console program: pass --console to ship it" % launcher)


def module_file_for(version: PythonVersion) -> str:
    return MODULE_FILE if (version.major, version.minor) == (3, 8) else STABLE_MODULE_FILE


def check_entry(entry: str, entries: dict) -> None:
    """The entry module is among the inputs and, where it is Python source, defines the
    function: found by reading the source, never by running the application."""
    module, _, function = entry.partition(":")
    parts = module.split(".")
    if not all(part.isidentifier() and not keyword.iskeyword(part) for part in parts + [function]):
        raise PackError("entry %r is not MODULE:FUNCTION" % entry)
    source = module_source(parts, entries)
    if source is None:
        raise PackError(
            "entry module %s is in none of the --source and --packages folders" % module
        )
    if not source.endswith(".py"):
        return  # compiled: nothing to read
    try:
        with open(source, "rb") as f:
            tree = ast.parse(f.read(), source)
    except (SyntaxError, ValueError) as error:
        raise PackError("entry module %s cannot be read as Python: %s" % (module, error))
    if function not in top_level_names(tree.body):
        raise PackError("entry %s: %s defines no %s" % (entry, source, function))


def module_source(parts: List[str], entries: dict) -> Optional[str]:
    """The file of module `parts` among the site-packages entries, or None."""
    top = entries.get(parts[0])
    if top is None:
        if len(parts) == 1:
            for name, path in sorted(entries.items()):
                if (
                    name == parts[0] + ".py"
                    or name.split(".")[0] == parts[0]
                    and name.endswith(COMPILED)
                ):
                    return path
        return None
    for folder in [top] if isinstance(top, str) else top:
        place = os.path.join(folder, *parts[1:])
        for candidate in (os.path.join(place, "__init__.py"), place + ".py"):
            if os.path.isfile(candidate):
                return candidate
        parent = os.path.dirname(place)
        for name in sorted(os.listdir(parent)) if os.path.isdir(parent) else []:
            if name.split(".")[0] == parts[-1] and name.endswith(COMPILED):
                return os.path.join(parent, name)
    return None


def top_level_names(statements: list) -> set:
    """What statements at a module's top level bind, also inside if, try and with; a star
    import may bind anything."""
    names = set()
    for node in statements:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            for alias in node.names:
                if alias.name == "*":
                    return AnyName()
                names.add(alias.asname or alias.name.split(".")[0])
        elif isinstance(node, (ast.Assign, ast.AnnAssign, ast.AugAssign)):
            for target in node.targets if isinstance(node, ast.Assign) else [node.target]:
                names.update(n.id for n in ast.walk(target) if isinstance(n, ast.Name))
        elif isinstance(node, (ast.If, ast.Try, ast.With)):
            nested = node.body + getattr(node, "orelse", []) + getattr(node, "finalbody", [])
            nested += [n for handler in getattr(node, "handlers", []) for n in handler.body]
            found = top_level_names(nested)
            if isinstance(found, AnyName):
                return found
            names |= found
    return names


class AnyName(set):
    def __contains__(self, name) -> bool:
        return True


def site_entries(folders: List[str]) -> dict:
    """site-packages entry name -> the path it comes from, from every given folder; a
    namespace package (a folder without __init__.py) may come from several, as a list."""
    entries = {}
    for folder in folders:
        for name in sorted(os.listdir(folder)):
            if name == CACHE:
                continue
            path = os.path.join(folder, name)
            if name in (PACKAGE, OLD_MODULE, ENTRY_MODULE):
                raise PackError(
                    "%s: the name %s is taken by the tool's update staging" % (path, name)
                )
            twin = [other for other in entries if other != name and key(other) == key(name)]
            if twin:
                raise PackError(
                    "%s: Windows takes it for %s, its name but for case" % (path, entries[twin[0]])
                )
            if name == feed_build.PACKAGE:
                raise PackError("%s: the name %s is the tool's own client" % (path, name))
            if name in entries:
                parts = [entries[name]] if isinstance(entries[name], str) else entries[name]
                if not (namespace_package(parts[0]) and namespace_package(path)):
                    raise PackError(
                        "site-packages entry %s comes from both %s and %s" % (name, parts[0], path)
                    )
                for part in parts:
                    both = sorted(files_of(part) & files_of(path))
                    if both:
                        raise PackError(
                            "namespace package %s: %s comes from both %s and %s"
                            % (name, both[0], part, path)
                        )
                entries[name] = parts + [path]
                continue
            entries[name] = path
    return entries


def namespace_package(path: str) -> bool:
    return os.path.isdir(path) and not os.path.exists(os.path.join(path, "__init__.py"))


def files_of(folder: str) -> set:
    found = set()
    for top, folders, files in os.walk(folder):
        folders[:] = [f for f in folders if f != CACHE]
        found.update(os.path.relpath(os.path.join(top, name), folder) for name in files)
    return found


def find_default(given: Optional[str], file_name: str, option: str) -> str:
    if given:
        if not os.path.isfile(given):
            raise PackError("%s %s does not exist" % (option, given))
        return given
    for place in DEFAULT_PLACES:
        path = os.path.join(place, file_name)
        if os.path.isfile(path):
            return os.path.normpath(path)
    raise PackError(
        "no %s installed with the tool or in the project's dist/windows: pass %s"
        % (file_name, option)
    )
