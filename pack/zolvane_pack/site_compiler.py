"""Byte-compiles sources for an application folder, as site_bytecode.py asks.

Run by a CPython of the runtime's version, as a script of its own like bytecode.py:
`python3.X site_compiler.py FOLDER 3.X`, PYTHONHASHSEED=0 set (a set literal's stored order
follows string hashes). Its standard input holds one request per source, four fields each
ended by a NUL: the source's place under FOLDER ('/'-separated; or an absolute path, for a
source that is not shipped), the place of its bytecode, the file name recorded in it (the
interpreter sets the real path when it loads the code) and the invalidation mode (a name
of py_compile.PycInvalidationMode). The sources are only those the tool's cache does not
hold. It imports nothing of the tool.

A source that does not compile is printed, one line, and gets no bytecode."""
import os
import py_compile
import sys


def main() -> None:
    top, version = sys.argv[1], sys.argv[2]
    if "%d.%d" % sys.version_info[:2] != version or os.environ.get("PYTHONHASHSEED") != "0":
        sys.exit("run me with CPython %s and PYTHONHASHSEED=0" % version)
    fields = sys.stdin.buffer.read().decode("utf-8", "surrogateescape").split("\0")[:-1]
    for n in range(0, len(fields) - 3, 4):
        source, target, recorded, mode = fields[n : n + 4]
        try:
            py_compile.compile(
                os.path.join(top, source),
                cfile=os.path.join(top, target),
                dfile=recorded,
                doraise=True,
                invalidation_mode=py_compile.PycInvalidationMode[mode],
            )
        except py_compile.PyCompileError as error:
            print("%s: %s: %s" % (source, error.exc_type_name, error.exc_value))


if __name__ == "__main__":
    main()
