"""`zolvane-pack build`: an application folder, its zip and, when asked, its MSI.

Everything is made in a temporary folder beside the outputs and moved into place at the
end, so that a failed build leaves no half-written output behind."""
import os
import shutil
import sys
from typing import List, Optional, Tuple, Union

import zolvane_stage
from zolvane_stage import manifest
from zolvane_stage.names import (
    CACHE,
    ENTRY_MODULE,
    MANIFEST,
    PACKAGE,
    SITE_PACKAGES,
    STATIC_SCRIPT,
)

from . import archive, cache, feed_build, outputs, pth_record, runtime, site_bytecode, tcltk
from .inputs import Inputs, check_inputs, module_file_for
from .options import Options

# The script of --entry (docs/application-folder.md, "The script"). A start that applies
# nothing and has no update check due runs these lines alone, compiled with the script:
# they import the update module in the application's folder and call the function. Any
# other start goes to zolvane_entry's run_entry with what the import gave (run_entry ends
# the process). An update made by an earlier zolvane-pack has no zolvane_entry, only the
# staging package's run_entry, which imports the update module itself. With --feed,
# {due} tells whether the update check's interval has passed (as
# zolvane_entry.update_check_due does: a clock set back counts as passed).
ENTRY = '''"""Entry of {name}, made by zolvane-pack: the application is {module} in site-packages."""
import os
import sys

if __name__ == "__main__":
    start, folder = os.getcwd(), os.path.dirname(os.path.abspath(__file__))
    os.chdir(folder)
    try:
        import delvarine
    except Exception as error:
        done = error
    else:
        done = delvarine.applied
    finally:
        os.chdir(start)
{due}    if done is not False{or_due}:
        try:
            from zolvane_entry import run_entry
        except ImportError:
            from zolvane_stage import run_entry

            run_entry({module!r}, {function!r}, {name!r}, __file__, True{update})
        run_entry({module!r}, {function!r}, {name!r}, __file__, True{update}, done=done)
    sys.exit(getattr(__import__({module!r}, fromlist=[{function!r}]), {function!r})())
else:  # a child of multiprocessing, which imports the script as __mp_main__
    getattr(__import__({module!r}, fromlist=[{function!r}]), {function!r})
'''
DUE = """    try:
        checked = os.stat(os.path.join(folder, "update", "trust", "checked")).st_mtime
        due = not 0 <= __import__("time").time() - checked < {every}
    except OSError:
        due = True
"""


def build(options: Options, store: Optional[cache.Cache] = None) -> List[str]:
    """Makes OUT/NAME, OUT/NAME-VERSION.zip and, with `msi`, OUT/NAME-VERSION.msi; returns
    their paths. Everything is made in a work folder inside OUT, which then goes: a failed
    build leaves nothing behind, and a previous OUT/NAME stays as it was until replaced.
    When OUT holds what this build would make, byte for byte, it is left as it is: the build
    says so and returns no paths. `store` is the cache it uses, by default the user's."""
    inputs = check_inputs(options, cache.Cache.of_user() if store is None else store)
    try:
        return make(inputs)
    finally:
        if inputs.installed is not None:
            shutil.rmtree(inputs.installed, ignore_errors=True)


def make(inputs: Inputs) -> List[str]:
    options = inputs.options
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
        inputs.cache.prune()
    return placed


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
    copy_entry(outputs.STAGE_SOURCE, os.path.join(site_packages, PACKAGE))
    copy_entry(outputs.ENTRY_SOURCE, os.path.join(site_packages, ENTRY_MODULE))
    feed_build.ship(site_packages, inputs.feed)
    script = STATIC_SCRIPT if options.static else name + ".py"
    if options.script is not None:
        shutil.copyfile(options.script, os.path.join(folder, script))
    else:
        module_name, function = options.entry.split(":")
        with open(os.path.join(folder, script), "w", encoding="utf-8", newline="\n") as f:
            f.write(
                entry_script(name, module_name, function, (inputs.feed or {}).get("check_every"))
            )
    # Compiled here, a read-only install compiles nothing at its start. Another process
    # compiles while this one lays out the runtime: the two take about as long.
    with site_bytecode.SiteCompile(
        inputs.compiler,
        folder,
        inputs.found.version,
        inputs.cache,
        own=(PACKAGE, ENTRY_MODULE, feed_build.PACKAGE),
        script=script,
        bootstrap=site_bytecode.launcher_bootstrap(inputs.program),
    ) as compiling:
        runtime.lay_out(
            inputs.found,
            os.path.join(folder, "runtime"),
            inputs.compiler,
            inputs.cache,
            options.stdlib,
            tkinter=inputs.tk is not None,
        )
        if inputs.tk is not None:
            tcltk.ship(inputs.tk, os.path.join(folder, "runtime"))
        problems = compiling.result()
    for problem in problems:
        print("zolvane-pack: warning: %s; shipped without bytecode" % problem, file=sys.stderr)
    os.makedirs(os.path.join(folder, "lib"))
    module_file = module_file_for(inputs.found.version)
    shutil.copyfile(inputs.module, os.path.join(folder, "lib", module_file))
    if inputs.signer is not None:  # before the zip and MSI are made of them
        for signed in (name + ".exe", os.path.join("lib", module_file)):
            inputs.signer.sign(os.path.join(folder, signed), name)
    # The idle record, written as a start and a stage write it (the same bytes, no line end).
    zolvane_stage.write_version(folder, zolvane_stage.idle_record(options.version.text))
    archive.settle(folder)
    # Made last, as it holds the .pth files' final times; only site-packages can have any.
    pth_record.write(site_packages)
    write_manifest(folder, options.version.text)
    return folder


def write_manifest(folder: str, version: str) -> None:
    """The build's index of site-packages, made once here for publish and the installed
    tree, with each file's time as the zip and the build give it: an installed file of
    another time may have changed since."""
    site = os.path.join(folder, SITE_PACKAGES)
    settled = os.stat(folder)
    described = {name: manifest.describe(site, name, times=True) for name in manifest.entries(site)}
    manifest.write(folder, {version: described})
    archive.settle_file(os.path.join(folder, MANIFEST))
    os.utime(folder, ns=(settled.st_atime_ns, settled.st_mtime_ns))  # as the build settled it


def entry_script(name: str, module: str, function: str, every: Optional[int] = None) -> str:
    """The script of --entry; with `every` (seconds), the background update check."""
    update = ", check_every=%d" % every if every else ""
    due = DUE.format(every=every) if every else ""
    return ENTRY.format(
        name=name,
        module=module,
        function=function,
        update=update,
        due=due,
        or_due=" or due" if every else "",
    )


def package(inputs: Inputs, folder: str, work: str) -> List[str]:
    """The zip of `folder` and, with --msi, its MSI, made in `work`; returns their paths."""
    options = inputs.options
    made = [os.path.join(work, inputs.stem + ".zip")]
    archive.write_zip(folder, made[0], inputs.cache, prefix=options.name + "/")
    if options.msi:
        from . import msi

        made.append(os.path.join(work, inputs.stem + ".msi"))
        msi.build_msi(
            folder,
            made[-1],
            options.name,
            options.version,
            options.company,
            publisher=options.publisher,
            url=options.url,
        )
        if inputs.signer is not None:
            inputs.signer.sign(made[-1], options.name)
    return made


def move_into_place(made: List[Tuple[str, str]], work: str) -> List[str]:
    """Renames each (built, final) pair into place, the folder first; an older folder of the
    same name goes into the work folder, which then goes. Returns the final paths."""
    if os.path.lexists(made[0][1]):
        os.rename(made[0][1], os.path.join(work, "replaced"))
    for built, final in made:
        os.replace(built, final)
    return [final for built, final in made]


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
