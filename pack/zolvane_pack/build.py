"""`zolvane-pack build`: an application folder, its zip and, when asked, its MSI.

Everything is made in a temporary folder beside the outputs and moved into place at the
end, so that a failed build leaves no half-written output behind."""
import ast
import keyword
import os
import shutil
import sys
from dataclasses import dataclass
from typing import List, Optional, Tuple, Union

from . import archive, cache, natives, outputs, pth_record, runtime
from .errors import PackError
from .options import Options
from .pe import VersionInfo, rewrite
from .stage import CACHE, SITE_PACKAGES, STATIC_SCRIPT, idle_record, inside, write_version

HERE = os.path.dirname(os.path.abspath(__file__))
STAGE_SOURCE = os.path.join(HERE, "stage.py")
STAGE_MODULE = "zolvane_stage.py"  # the staging module, as applications import it
# The update module: 3.8's runtimes keep the one built against python38.dll; the others take
# the one of the stable ABI, which imports python3.dll and loads in any of them.
MODULE_FILE = "delvarine.cp38-win_amd64.pyd"
STABLE_MODULE_FILE = "delvarine.pyd"
# Copies installed with the tool, else the project's build outputs (a run from the source tree).
DEFAULT_PLACES = (os.path.join(HERE, "data"), os.path.join(HERE, "..", "..", "dist", "windows"))

ENTRY = '''"""Entry of {name}, made by zolvane-pack: the application is {module} in site-packages."""
import os
import sys

if __name__ == "__main__":
    # The update module works in the current directory: a pending update is applied from
    # the application's folder before any of the application's code is imported.
    # Children of multiprocessing import this file as __mp_main__ and leave it alone.
    # An update that cannot be applied changes nothing and stays pending: the installed
    # version starts, and the streams say why.
    _start = os.getcwd()
    os.chdir(os.path.dirname(os.path.abspath(__file__)))
    _applied = True  # or failed part-way: either may have changed site-packages
    try:
        import delvarine
    except Exception as _error:
        print("{name}: the update could not be applied, the installed version starts: "
              + type(_error).__name__ + ": " + str(_error), file=sys.stderr)
    else:
        # The .pth files of the site folders ran before this start applied its update, and
        # nothing can take back what one did: when the update changed one, the new version
        # runs in a start of its own, which finds them as a fresh start does.
        _changed = []
        _applied = hasattr(delvarine, "files_path")  # bound only when this start applied an update
        if _applied:
            _changed = os.listdir(delvarine.files_path) + list(delvarine.now_version_data.get("remove") or [])
        if any(_name.endswith(".pth") for _name in _changed):
            import subprocess
            os.chdir(_start)
            # The launcher finds the script itself; python needs to be told it.
            _script = [] if hasattr(sys, "ZOLVANE") else [sys.argv[0]]
            # Without ZOLVANE the launcher runs the application, even when its own
            # arguments begin with -c or -m.
            _env = dict(os.environ)
            _env.pop("ZOLVANE", None)
            sys.exit(subprocess.call([sys.executable] + _script + sys.argv[1:], env=_env))
    finally:
        os.chdir(_start)
    if _applied:
        import importlib
        importlib.invalidate_caches()  # the update may have added modules

from {module} import {function}

if __name__ == "__main__":
    sys.exit({function}())
'''


@dataclass
class Inputs:
    """A build's inputs once checked: what goes into the folder, and from where."""

    options: Options
    entries: dict  # site-packages entry -> where it comes from (see site_entries)
    found: runtime.Runtime
    compiler: str  # the interpreter that byte-compiles for the runtime
    module: str  # the update module's file
    program: bytes  # the launcher, its resources rewritten

    @property
    def stem(self) -> str:
        return "%s-%s" % (self.options.name, self.options.version.text)


def build(options: Options) -> List[str]:
    """Makes OUT/NAME, OUT/NAME-VERSION.zip and, with `msi`, OUT/NAME-VERSION.msi; returns
    their paths. Everything is made in a work folder inside OUT, which then goes: a failed
    build leaves nothing behind, and a previous OUT/NAME stays as it was until replaced.
    When OUT holds what this build would make, byte for byte, it is left as it is: the build
    says so and returns no paths."""
    inputs = check_inputs(options)
    out = os.path.abspath(options.out)
    state = outputs.OutputState.of(inputs, out)
    if state is not None and state.current():
        print("up to date: %s" % os.path.join(out, options.name))
        return []
    import tempfile  # not needed by a build that finds OUT up to date

    made_out = not os.path.isdir(out)
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="." + options.name + ".", suffix=".partial", dir=out)
    try:
        folder = assemble(inputs, os.path.join(work, options.name))
        made = [(folder, os.path.join(out, options.name))]
        packages = package(inputs, folder, work)
        made += [(built, os.path.join(out, os.path.basename(built))) for built in packages]
        placed = move_into_place(made, work)
        if state is not None:
            state.record()
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if made_out and not os.listdir(out):
            os.rmdir(out)
        # Once, after every entry this build adds: it keeps what the build used.
        cache.prune()
    return placed


def check_inputs(options: Options) -> Inputs:
    """Everything a build can find wrong with its inputs, before it writes anything."""
    if options.msi:
        from . import msi  # only an MSI needs xml.etree and uuid, some 30 ms of imports

        msi.check(options.version)
    if options.script is not None and not os.path.isfile(options.script):
        raise PackError("script %s does not exist" % options.script)
    folders = options.sources + options.packages
    for folder in folders:
        if not os.path.isdir(folder):
            raise PackError("source folder %s does not exist" % folder)
    entries = site_entries(folders)
    if options.entry is not None:
        check_entry(options.entry, entries)
    for folder in folders:
        if inside(options.out, folder):
            raise PackError(
                "output folder %s is inside the source folder %s" % (options.out, folder)
            )
    found = runtime.inspect(options.runtime)
    natives.check(folders, found.version, options.allow_foreign)
    module = find_default(options.module, module_file_for(found.version), "--module")
    runtime.check_module(module, found)
    runtime.check_startable(found, options.stdlib)
    compiler = runtime.find_compiler(found, options.python, options.python_option)
    return Inputs(options, entries, found, compiler, module, launcher_program(options))


def launcher_program(options: Options) -> bytes:
    """The launcher's bytes with the application's version resource and, with --icon, its icon."""
    launcher = find_default(options.launcher, "zolvane.exe", "--launcher")
    icon = None
    if options.icon:
        from .icons import load_icon  # only an icon needs it

        icon = load_icon(options.icon)
    with open(launcher, "rb") as f:
        program = f.read()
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


def assemble(inputs: Inputs, folder: str) -> str:
    """Lays out the application folder `folder` (which must not exist); returns it."""
    options = inputs.options
    name = options.name
    os.makedirs(folder)
    with open(os.path.join(folder, name + ".exe"), "wb") as f:
        f.write(inputs.program)
    site_packages = os.path.join(folder, SITE_PACKAGES)
    os.makedirs(site_packages)
    for entry, source in sorted(inputs.entries.items()):
        copy_entry(source, os.path.join(site_packages, entry))
    shutil.copyfile(STAGE_SOURCE, os.path.join(site_packages, STAGE_MODULE))
    # Compiled here, a read-only install compiles nothing at its start. Another process
    # compiles while this one lays out the runtime: the two take about as long.
    with runtime.SiteCompile(inputs.compiler, site_packages, inputs.found.version) as compiling:
        runtime.lay_out(
            inputs.found, os.path.join(folder, "runtime"), inputs.compiler, options.stdlib
        )
        problems = compiling.result()
    for problem in problems:
        print(
            "zolvane-pack: warning: %s/%s; shipped without bytecode" % (SITE_PACKAGES, problem),
            file=sys.stderr,
        )
    script = os.path.join(folder, STATIC_SCRIPT if options.static else name + ".py")
    if options.script is not None:
        shutil.copyfile(options.script, script)
    else:
        module_name, function = options.entry.split(":")
        with open(script, "w", encoding="utf-8", newline="\n") as f:
            f.write(ENTRY.format(name=name, module=module_name, function=function))
    os.makedirs(os.path.join(folder, "lib"))
    module_file = module_file_for(inputs.found.version)
    shutil.copyfile(inputs.module, os.path.join(folder, "lib", module_file))
    # The idle record, written as a start and a stage write it (the same bytes, no line end).
    write_version(folder, idle_record(options.version.text))
    archive.settle(folder)
    # Made last, as it holds the .pth files' final times; only site-packages can have any.
    pth_record.write(site_packages)
    return folder


def package(inputs: Inputs, folder: str, work: str) -> List[str]:
    """The zip of `folder` and, with --msi, its MSI, made in `work`; returns their paths."""
    options = inputs.options
    made = [os.path.join(work, inputs.stem + ".zip")]
    archive.write_zip(folder, made[0], prefix=options.name + "/")
    if options.msi:
        from . import msi

        made.append(os.path.join(work, inputs.stem + ".msi"))
        msi.build_msi(folder, made[-1], options.name, options.version, options.company)
    return made


def move_into_place(made: List[Tuple[str, str]], work: str) -> List[str]:
    """Renames each (built, final) pair into place, the folder first; an older folder of the
    same name goes into the work folder, which then goes. Returns the final paths."""
    if os.path.lexists(made[0][1]):
        os.rename(made[0][1], os.path.join(work, "replaced"))
    for built, final in made:
        os.replace(built, final)
    return [final for built, final in made]


def module_file_for(version: runtime.Version) -> str:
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
    compiled = (".pyc", ".pyd", ".so")
    top = entries.get(parts[0])
    if top is None:
        if len(parts) == 1:
            for name, path in sorted(entries.items()):
                if (
                    name == parts[0] + ".py"
                    or name.split(".")[0] == parts[0]
                    and name.endswith(compiled)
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
            if name.split(".")[0] == parts[-1] and name.endswith(compiled):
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
            if name == STAGE_MODULE:
                raise PackError(
                    "%s: the name %s is the tool's own staging module" % (path, STAGE_MODULE)
                )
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


def copy_entry(source: Union[str, List[str]], target: str) -> None:
    """Copies an entry; the parts of a namespace package are merged into one folder."""
    for part in [source] if isinstance(source, str) else source:
        if os.path.isdir(part):
            shutil.copytree(
                part,
                target,
                ignore=shutil.ignore_patterns(CACHE),
                copy_function=shutil.copyfile,
                dirs_exist_ok=True,
            )
        else:
            shutil.copyfile(part, target)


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
