"""What a release needs installed besides site-packages: the launcher's code (its resources,
which every build rewrites with the version, left out), the runtime, the update module in
lib/ and the application script. An update cannot change any of them; a release whose
fingerprints differ from the installed ones needs a new install."""
import hashlib
import os

from ._stage import program_code, unsigned
from .content import CACHE, file_hash

SCRIPT_SUFFIXES = (".int", ".py", ".pyw")


def fingerprints(home: str, name: str) -> dict:
    launcher = os.path.join(home, name + ".exe")
    if not os.path.isfile(launcher):
        launcher = os.path.join(home, name)  # a POSIX build of the launcher has no suffix
    code = hashlib.sha256()
    if os.path.isfile(launcher):
        for part in program_code(launcher):
            section, data = part if isinstance(part, tuple) else (b"", part)  # not a PE: whole
            code.update(b"%d:%s%d:" % (len(section), section, len(data)) + data)
    scripts = hashlib.sha256()
    for entry in sorted(os.listdir(home)):
        if entry.endswith(SCRIPT_SUFFIXES) and os.path.isfile(os.path.join(home, entry)):
            scripts.update(("%s\0%s\0" % (entry, file_hash(os.path.join(home, entry)))).encode())
    return {
        "launcher": code.hexdigest(),
        "runtime": tree_hash(os.path.join(home, "runtime")),
        # The update module as stage compares it: without its Authenticode signature, so
        # that a signed release is no new install over an unsigned one.
        "lib": tree_hash(
            os.path.join(home, "lib"), lambda path: hashlib.sha256(unsigned(path)).hexdigest()
        ),
        "script": scripts.hexdigest(),
    }


def tree_hash(top: str, content=file_hash) -> str:
    """The names and contents (by `content`) of a folder's files (links followed: a test's
    runtime may be one), without bytecode folders, which the interpreter may add."""
    digest = hashlib.sha256()
    for here, folders, files in os.walk(top, followlinks=True):
        folders[:] = sorted(f for f in folders if f != CACHE)
        relative = os.path.relpath(here, top).replace(os.sep, "/")
        for name in sorted(files):
            path = os.path.join(here, name)
            digest.update(("%s/%s\0%s\0" % (relative, name, content(path))).encode("utf-8"))
    return digest.hexdigest()
