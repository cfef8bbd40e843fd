"""Byte-compiles sources of the application's site-packages in place.

Run by a CPython of the runtime's version, as a script of its own like bytecode.py:
`python3.X site_compiler.py FOLDER 3.X [OWN...]`, PYTHONHASHSEED=0 set (a set literal's stored order
follows string hashes), the sources' places under FOLDER ('/'-separated) on its standard
input, each ended by a NUL (the tool compiles only those its cache does not hold, see
site_bytecode.py). It imports nothing of the tool.

Each source gets its __pycache__/NAME.cpython-3X.pyc with a checked hash: the interpreter
takes it only while the source has the bytes it was compiled from, so a source an update
changes is never run as its old bytecode, and no file time goes in. The recorded file name
is the source's place under the folder (the interpreter sets the real path when it loads a
module). A source inside one of the OWN folders (the tool's packages, whose bytecode an
update always replaces with its source: site_bytecode.py) gets an unchecked hash instead,
which spares each start reading the source. A source that does not compile is printed,
one line, and gets no bytecode."""
import os
import py_compile
import sys


def main() -> None:
    top, version, own = sys.argv[1], sys.argv[2], set(sys.argv[3:])
    if "%d.%d" % sys.version_info[:2] != version or os.environ.get("PYTHONHASHSEED") != "0":
        sys.exit("run me with CPython %s and PYTHONHASHSEED=0" % version)
    names = sys.stdin.buffer.read().decode("utf-8", "surrogateescape").split("\0")[:-1]
    for relative in names:
        try:
            py_compile.compile(
                os.path.join(top, relative),
                dfile=relative,
                doraise=True,
                invalidation_mode=py_compile.PycInvalidationMode.UNCHECKED_HASH
                if relative.split("/")[0] in own
                else py_compile.PycInvalidationMode.CHECKED_HASH,
            )
        except py_compile.PyCompileError as error:
            print("%s: %s: %s" % (relative, error.exc_type_name, error.exc_value))


if __name__ == "__main__":
    main()
