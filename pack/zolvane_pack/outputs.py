"""Whether a build's outputs are up to date, told by content: the key of every input that
decides them, and a record in the cache of what the last build into the same place made.
`build` asks before it makes anything, and records after it has moved its outputs into
place."""
import dataclasses
import os
import shutil
import stat
import sys
from typing import Optional

import zolvane_stage
from zolvane_stage.names import CACHE, ENTRY_MODULE

from . import archive, cache, pythons, signing
from .bytecode import sources
from .digests import Content, Digests, contents, tree_contents
from .inputs import Inputs

HERE = os.path.dirname(os.path.abspath(__file__))  # the tool's own code, part of every key
# The staging package, shipped in every application as site-packages/zolvane_stage/.
STAGE_SOURCE = os.path.dirname(os.path.abspath(zolvane_stage.__file__))
# The entry scripts' module, shipped beside it as site-packages/zolvane_entry.py.
ENTRY_SOURCE = os.path.join(os.path.dirname(STAGE_SOURCE), ENTRY_MODULE)
# The client, shipped in every application as site-packages/zolvane_update/.
UPDATE_SOURCE = os.path.join(os.path.dirname(HERE), "zolvane_update")


class OutputState:
    """Whether OUT already holds what a build would make, told by content alone: the key of
    every input that decides the outputs' bytes, and a record, in the cache folder under a
    key of OUT's real path and NAME, of the input key of the build that last made them and
    the digest of every output (OUT/NAME's tree with its names, modes, times and contents,
    the zip, the MSI). Anything else in OUT/NAME (what the application wrote there at run
    time), a changed byte, time or mode, or a missing output is another digest: a full build.
    The digests of files are the last check's where they are sure to be the same (Digests)."""

    def __init__(self, inputs: Inputs, out: str):
        self.outputs = [
            os.path.join(out, inputs.options.name),
            os.path.join(out, inputs.stem + ".zip"),
        ]
        if inputs.options.msi:
            self.outputs.append(os.path.join(out, inputs.stem + ".msi"))
        self.record_key = cache.key(
            "zolvane-pack outputs 1", os.path.realpath(out), inputs.options.name
        )
        self.cache = inputs.cache
        self.digests = Digests(inputs.cache)
        # Taken before the build, so that an input changed while it runs makes the next one build.
        self.input_key = input_key(inputs, self.digests)

    @classmethod
    def of(cls, inputs: Inputs, out: str) -> "Optional[OutputState]":
        """None under --no-cache, or without a cache folder: such a build always builds."""
        return cls(inputs, out) if inputs.cache else None

    def current(self) -> bool:
        recorded = self.cache.load(self.record_key, RECORD, within=cache.RECORDS)
        if recorded is None or not bytes(recorded).startswith(
            self.input_key.encode("ascii") + b"\n"
        ):
            return False  # other inputs: no need to read the outputs
        current = bytes(recorded) == self._record(self.input_key)
        self.digests.save()
        return current

    def record(self) -> None:
        """Records the outputs just moved into place, as made from the inputs as they were."""
        self.cache.keep(self.record_key, RECORD, self._record(self.input_key), within=cache.RECORDS)
        self.digests.save()

    def _record(self, key: str) -> bytes:
        listing = []
        try:
            for path in self.outputs:
                listing.append(os.path.basename(path))
                listing.extend(tree_listing(path))
            listing = contents(listing, self.digests)
        except OSError:
            listing = ["missing"]  # or changed while read: not what was recorded
        return ("%s\n%s\n" % (key, cache.key(*listing))).encode("ascii")


RECORD = ".record"  # the suffix of an output record in the cache


def input_key(inputs: Inputs, digests: Digests) -> str:
    """The key of everything that decides a build's outputs: every option's value, the names
    and contents of the input files (the runtime, the sources and packages, the launcher as
    rewritten with the version resource and icon, the update module, the script), the tool's
    own code, the compiling interpreter, this interpreter and its zlib, and SOURCE_DATE_EPOCH.
    Times and sizes of the inputs decide nothing: they only let the check take a digest
    from the last one (Digests)."""
    options = inputs.options
    parts = [
        "zolvane-pack build 1",
        sys.version,
        archive.deflate_identity(),
        str(archive.reference_time()),
        pythons.identity(inputs.compiler),
        inputs.program,
        Content(inputs.module),
    ]
    parts += ["%s=%r" % (f.name, getattr(options, f.name)) for f in dataclasses.fields(options)]
    if options.script is not None:
        parts.append(Content(options.script))
    if inputs.signer is not None:
        for path in filter(None, (options.sign_cert, options.sign_key, options.sign_pkcs12)):
            parts.append(Content(path))
        parts += tool_parts(signing.TOOLS)
    if options.msi:
        from .msi import TOOLS  # only an MSI needs msi.py's imports

        parts += tool_parts(TOOLS)  # what writes the MSI decides its bytes as well
    # Bytecode folders are left out of the trees that go in as copies leave them out: the
    # interpreter may write them meanwhile, the tool's own as it imports itself.
    parts += tree_contents(HERE, skip={CACHE})  # the tool's code
    parts += ["staging/"] + tree_contents(STAGE_SOURCE, skip={CACHE})  # the staging it ships
    parts += ["entry/", Content(ENTRY_SOURCE)]  # with the scripts' module
    parts += ["client/"] + tree_contents(UPDATE_SOURCE, skip={CACHE})  # and the client
    # --feed's keys and CA are in the options' values only as paths, their contents go in here
    parts += [Content(path) if path else "" for path in (options.keys, options.feed_ca)]
    found = inputs.found
    if found.is_zip:
        parts.append(Content(found.source))
    elif found.laid_out:
        # Its library goes in as its compiled sources alone, as the library's key has it.
        lib = os.path.join(found.source, "Lib")
        parts += tree_contents(found.source, skip_top={"Lib"})
        for name in sources(lib, options.tkinter):
            parts += [name, Content(os.path.join(lib, name))]
    else:
        parts += tree_contents(found.source)
    if options.tkinter_from is not None:
        for folder in ("DLLs", "tcl"):  # what a build takes from there
            if os.path.isdir(os.path.join(options.tkinter_from, folder)):
                parts += [folder] + tree_contents(os.path.join(options.tkinter_from, folder))
    for entry, source in sorted(inputs.entries.items()):
        parts.append(entry)
        for part in [source] if isinstance(source, str) else source:
            parts += (
                tree_contents(part, skip={CACHE}) if os.path.isdir(part) else ["", Content(part)]
            )
    return cache.key(*contents(parts, digests))


def tool_parts(tools: tuple) -> list:
    """The programs a build runs by these names, as they are on PATH."""
    parts = []
    for tool in tools:
        found = shutil.which(tool)
        parts += [tool, found or "", Content(found) if found else b""]
    return parts


def tree_listing(path: str) -> list:
    """An output as it is: each file and folder under `path` and `path` itself, with its
    type and mode, its modification time and, for a file, its content (see contents())."""
    listing = []

    def add(relative: str, place: str) -> None:
        found = os.lstat(place)
        listing.append("%s %o %d" % (relative, found.st_mode, found.st_mtime_ns))
        if stat.S_ISREG(found.st_mode):
            listing.append(Content(place))
        elif stat.S_ISLNK(found.st_mode):
            listing.append(os.readlink(place))

    add(".", path)
    if os.path.isdir(path) and not os.path.islink(path):
        for name in archive.tree(path):
            add(name, os.path.join(path, name.rstrip("/")))
    return listing
