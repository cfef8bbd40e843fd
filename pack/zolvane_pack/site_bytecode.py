"""The bytecode of the application's script, site-packages and the launcher's bootstrap:
what the cache holds is written at once, the rest compiled by site_compiler.py under a
CPython of the runtime's version."""
import hashlib
import os
import shutil
import tempfile
from typing import Collection, List, Optional

from zolvane_stage.names import CACHE, SITE_PACKAGES

from . import cache
from .errors import PackError
from .pythons import PythonVersion, compile_env, identity

SITE_COMPILER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "site_compiler.py")
# The invalidation modes site_compiler.py compiles with: an application's own module and
# script are checked against their source, the tool's packages' (OWN_MODE) are not (see
# SiteCompile).
SITE_MODE = "CHECKED_HASH"
OWN_MODE = "UNCHECKED_HASH"
# The launcher's -c command begins with its bootstrap's text, held in a string
# (launcher/embed_bootstrap.py); the bootstrap's bytecode goes in the application's
# __pycache__, named by the text's SHA-256, where launcher/bootstrap_loader.py reads it.
BOOTSTRAP_HEAD = b"ZOLVANE_BOOTSTRAP = r'''"
BOOTSTRAP_END = b"'''"


class SiteCompile:
    """Byte-compiles the application script and every .py under site-packages of the
    application folder `folder`, each into the __pycache__ beside it, with the runtime's
    version. The bytecode the cache holds is written at once, and the sources it does not
    hold are compiled in a process of its own, started as this is made: the build lays out
    the runtime while it runs, then asks for its `result`, which keeps what it made. With
    nothing to compile no process starts. Leaving the context ends the process when the
    result was never asked for (a step between failed).

    The script (`script`, its name in `folder`) gets a checked hash, as an application's
    own modules do: the launcher's bootstrap runs its bytecode instead of compiling the
    script, whose first compile() costs a start more than the read, and only while the
    script has the bytes it was compiled from.

    The folders of site-packages named in `own`, the tool's packages that every start
    imports, get bytecode with an unchecked hash: an import then reads the bytecode alone,
    not the source too. It cannot run stale: the build writes both, nothing but an update
    changes them, and an update replaces such a folder whole, its bytecode folder with it
    (stage copies a changed entry entire, and the update module swaps entries whole). A
    module at the top of site-packages keeps a checked hash: its bytecode lies in
    site-packages/__pycache__, which an update never carries, so an update that changes it
    leaves the old bytecode behind.

    The launcher's bootstrap (`bootstrap`, its text, see launcher_bootstrap) is compiled
    under the name '<string>' that its compile at a start gives it, into a file named by the
    text's hash: a start runs that bytecode only while the launcher carries the very text,
    and never reads the text to check it."""

    def __init__(
        self,
        interpreter: str,
        folder: str,
        version: PythonVersion,
        store: cache.Cache,
        own: Collection[str] = (),
        script: Optional[str] = None,
        bootstrap: Optional[bytes] = None,
    ):
        self.interpreter = interpreter
        self.process = None  # type: Optional[subprocess.Popen]
        self.scratch = None  # type: Optional[str]
        tag = "cpython-%s" % version.tag
        self.cache = store
        compiler = identity(interpreter) if store else None
        # (place under folder or absolute path, name recorded in the bytecode, mode) of each
        # source, and the place of its bytecode
        sources = [(script, script, SITE_MODE)] if script is not None else []
        for relative in site_sources(os.path.join(folder, SITE_PACKAGES)):
            mode = OWN_MODE if relative.split("/")[0] in own else SITE_MODE
            sources.append((SITE_PACKAGES + "/" + relative, relative, mode))
        sources = [fields + (bytecode_place(fields[0], tag),) for fields in sources]
        if bootstrap is not None:
            # The compiler takes files; this one is not shipped.
            self.scratch = tempfile.mkdtemp(prefix="zolvane-bootstrap-")
            path = os.path.join(self.scratch, "bootstrap.py")
            with open(path, "wb") as f:
                f.write(bootstrap)
            sources.append(
                (path, "<string>", OWN_MODE, CACHE + "/" + bootstrap_name(bootstrap, tag))
            )
        self.missed = []  # (the request's fields, its bytecode's path, its cache key or None)
        for place, recorded, mode, target in sources:
            target_path = os.path.join(folder, *target.split("/"))
            key = None
            if compiler is not None:
                with open(os.path.join(folder, place), "rb") as f:  # as site_compiler.py
                    source = f.read()
                # Everything that decides the bytecode's bytes: the compiler, the name recorded
                # in it, the source and the invalidation mode (PYTHONHASHSEED is always 0).
                key = cache.key("zolvane-pack site pyc 1", compiler, recorded, source, mode)
                compiled = store.load(key, cache.SITE_PYC)
                if compiled is not None:
                    os.makedirs(os.path.dirname(target_path), exist_ok=True)
                    with open(target_path, "wb") as f:
                        f.write(compiled)
                    continue
            self.missed.append(((place, target, recorded, mode), target_path, key))
        if self.missed:
            import subprocess

            self.process = subprocess.Popen(
                [interpreter, "-s", "-S", SITE_COMPILER, folder, str(version)],
                env=compile_env(),
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
            )
            # The process reads all its requests before it writes a line, so this cannot
            # block for long; one that ends at once (not the version it must be) says why in
            # result().
            requests = "".join(field + "\0" for fields, _, _ in self.missed for field in fields)
            try:
                with self.process.stdin:
                    self.process.stdin.write(requests.encode("utf-8", "surrogateescape"))
            except BrokenPipeError:
                pass
            self.process.stdin = None  # closed: communicate() has nothing to give it

    def result(self) -> List[str]:
        """One line for each source that did not compile (shipped without bytecode: its
        import fails as it would have)."""
        if self.process is None:
            return []
        out, err = self.process.communicate()
        out, err = out.decode("utf-8", "replace"), err.decode("utf-8", "replace")
        if self.process.returncode != 0:
            lines = err.strip().splitlines() or ["status %d" % self.process.returncode]
            raise PackError(
                "byte-compiling the application with %s: %s" % (self.interpreter, lines[-1])
            )
        for _, target, key in self.missed:
            if key is not None and os.path.isfile(target):  # a source that did not compile has none
                with open(target, "rb") as f:
                    self.cache.keep(key, cache.SITE_PYC, f.read())
        return out.splitlines()

    def __enter__(self) -> "SiteCompile":
        return self

    def __exit__(self, *exc_info) -> None:
        if self.process is not None and self.process.returncode is None:
            self.process.kill()
            self.process.communicate()
        if self.scratch is not None:
            shutil.rmtree(self.scratch, ignore_errors=True)


def launcher_bootstrap(program: bytes) -> Optional[bytes]:
    """The text of the bootstrap that the launcher `program` carries, or None for a launcher
    without one in that form. A start looks for bytecode under its own text's name only, so
    a wrong find costs only the starts their compile."""
    start = program.find(BOOTSTRAP_HEAD)
    if start < 0:
        return None
    start += len(BOOTSTRAP_HEAD)
    end = program.find(BOOTSTRAP_END, start)
    return program[start:end] if end >= 0 else None


def bootstrap_name(text: bytes, tag: str) -> str:
    """The file name of the bytecode of the bootstrap `text` for the cache tag `tag`: named by
    the text's ZOLVANE_BOOTSTRAP_ID, the first 16 hex digits of its SHA-256, as
    launcher/embed_bootstrap.py names it in the launcher."""
    return "_zolvane_bootstrap.%s.%s.pyc" % (hashlib.sha256(text).hexdigest()[:16], tag)


def bytecode_place(place: str, tag: str) -> str:
    """Where the import system looks for the bytecode of the source at `place` ('/'-separated),
    for the interpreter whose cache tag is `tag`."""
    folder, _, name = place.rpartition("/")
    return "/".join(n for n in (folder, CACHE, "%s.%s.pyc" % (name.rpartition(".")[0], tag)) if n)


def site_sources(folder: str) -> List[str]:
    """The relative '/'-separated names of the .py files under `folder`, as site_compiler.py
    takes them: sorted, folder by folder, __pycache__ left out."""
    found = []
    for top, folders, names in os.walk(folder):
        folders[:] = sorted(name for name in folders if name != CACHE)
        relative = os.path.relpath(top, folder)
        prefix = "" if relative == "." else relative.replace(os.sep, "/") + "/"
        found.extend(prefix + name for name in sorted(names) if name.endswith(".py"))
    return found
