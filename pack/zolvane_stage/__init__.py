"""Staging and applying updates of an installed application: zolvane-pack's `stage`
command, and `zolvane_stage` in every built application's site-packages, for an application
that stages an update it has downloaded:

    import sys, zolvane_stage
    zolvane_stage.stage(sys.ZOLVANE_HOME, downloaded_folder)

docs/updates.md is the protocol this package and the update module share: the record, the
two lock files and the order in which an update is applied. In short: stages and starts
take `__version__.lock` one at a time; the version file is the commit, replaced last and in
one step; the staging folder is emptied and filled only while the flag is clear; a pending
update is completed (or, while the application runs, withdrawn) before another is staged.

    names    every name of the application folder
    record   the version record: read, the idle record, replaced in one step
    locks    the two locks, the idle check, whether a start may apply
    apply    an update applied: copy, swap, remove, commit, undo; the start that applies it
    stage    an update staged; a pending one settled; foreign or linked builds refused
    manifest a site-packages' files, sizes, hashes, modes: the build's, the installed index
    program  the launcher's code fingerprint
    files    file and lock primitives, one module per system
    failure  the failure record: the newest update failure, until an update applies
    entry    the entry of a built application's script

Standard library only; runs on the embedded CPython 3.8 and on any newer one. The names
below are imported when first used: a start imports only what it runs."""
import sys

# Each public name -> the module that defines it.
PUBLIC = {
    "StageError": "record",
    "read_version": "record",
    "write_version": "record",
    "idle_record": "record",
    "IDLE_RECORD": "record",
    "Locks": "locks",
    "Start": "apply",
    "WAIT": "locks",
    "Update": "apply",
    "apply": "apply",
    "stage": "stage",
    "settle_pending": "stage",
    "refuse_foreign": "stage",
    "refuse_links": "stage",
    "same": "stage",
    "inside": "stage",
    "run_entry": "entry",
    "last_failure": "failure",
}
NAMES = (
    "VERSION_FILE SITE_PACKAGES UPDATE STAGING WORK FAILURE LOCK INSTANCES CACHE RETIRED STATIC_SCRIPT "
    "SCRIPT_SUFFIXES NOT_FOLLOWED NOT_COPIED"
).split()
PUBLIC.update((name, "names") for name in NAMES)
__all__ = sorted(PUBLIC)


def __getattr__(name: str):
    where = PUBLIC.get(name)
    if where is None:
        raise AttributeError("module %r has no attribute %r" % (__name__, name))
    __import__(__name__ + "." + where)
    # A submodule's import binds its name here (`stage`, `apply`), and may import others:
    # the public names of every loaded module are bound over them, so that the function wins.
    for public, module in PUBLIC.items():
        loaded = sys.modules.get(__name__ + "." + module)
        if loaded is not None:
            globals()[public] = getattr(loaded, public)
    return globals()[name]


def __dir__() -> list:
    return sorted(set(globals()) | set(PUBLIC))
