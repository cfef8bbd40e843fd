"""Build step: makes launcher/bootstrap.py the launcher's bootstrap constant.

    python3 embed_bootstrap.py BOOTSTRAP_PY OUTPUT_CPP

Writes a C++ source defining zolvane::kBootstrapScript as the file's text,
unchanged. The launcher widens that text byte by byte (Windows through the ANSI code page),
so the file must be ASCII, and without NUL, which would end the constant early; the step
also compiles the text. On any failure it writes nothing and exits with status 1, saying
where the fault is.
"""
import os
import sys


def fault(path, data):
    """The first byte that cannot be embedded, as 'path:line:column: why', or None."""
    for offset, byte in enumerate(data):
        if byte == 0 or byte > 0x7F:
            line = data.count(b"\n", 0, offset) + 1
            column = offset - (data.rfind(b"\n", 0, offset) + 1) + 1
            what = "a NUL byte" if byte == 0 else "byte 0x%02X, which is not ASCII" % byte
            return "%s:%d:%d: %s; the bootstrap must be ASCII text" % (path, line, column, what)
    return None


def c_literal(text):
    """The text as C++ string literals, one per source line."""
    pieces = []
    for line in text.splitlines(True):
        out = []
        for ch in line:
            if ch == "\\" or ch == '"':
                out.append("\\" + ch)
            elif ch == "?":
                out.append("\\?")  # never part of a trigraph
            elif ch == "\n":
                out.append("\\n")
            elif ord(ch) < 0x20 or ord(ch) == 0x7F:
                out.append("\\%03o" % ord(ch))
            else:
                out.append(ch)
        pieces.append('    "%s"' % "".join(out))
    return "\n".join(pieces) if pieces else '    ""'


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: embed_bootstrap.py BOOTSTRAP_PY OUTPUT_CPP\n")
        return 2
    source, output = argv[1], argv[2]
    with open(source, "rb") as f:
        data = f.read()
    problem = fault(source, data)
    if problem is None:
        try:
            compile(data, source, "exec")
        except SyntaxError as e:
            problem = "%s:%s: %s" % (source, e.lineno, e.msg)
    if problem is not None:
        sys.stderr.write("error: %s\n" % problem)
        return 1
    text = data.decode("ascii")
    generated = (
        "// Made by launcher/embed_bootstrap.py from launcher/bootstrap.py: edit that file.\n"
        '#include "Bootstrap.h"\n\n'
        "namespace zolvane {\n\n"
        "const char kBootstrapScript[] =\n%s;\n\n"
        "}  // namespace zolvane\n" % c_literal(text)
    )
    partial = output + ".part"
    with open(partial, "w", newline="\n") as f:
        f.write(generated)
    os.replace(partial, output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
