"""Build step: makes launcher/bootstrap.py the launcher's bootstrap constant.

    python3 embed_bootstrap.py BOOTSTRAP_PY LOADER_PY OUTPUT_CPP

Writes a C++ source defining zolvane::kBootstrapScript as the launcher's -c command:
`ZOLVANE_BOOTSTRAP = r'''`, the bootstrap's text from its line 1 on, `'''`, a line
`ZOLVANE_BOOTSTRAP_ID = '...'` naming the text (text_id) and the loader's text, which runs
the bootstrap; in both texts each line that holds only a comment is left empty (code_lines).
zolvane-pack finds the text by the line's head, PREFIX, to compile it, and names its
bytecode by the same text_id. The launcher widens the command byte by byte
(Windows through the ANSI code page), so both files must be ASCII, and without NUL, which
would end the constant early; the bootstrap must hold no three single quotes in a row and
not end in a backslash, which would end or extend the string. The step also compiles the
texts. On any failure it writes nothing and exits with status 1, saying where the fault is.
"""
import hashlib
import io
import marshal
import os
import sys
import tokenize


PREFIX = b"ZOLVANE_BOOTSTRAP = r'''"
END = b"'''"


def text_id(text):
    """The name of the bootstrap's text (bytes) in its bytecode's file name."""
    return hashlib.sha256(text).hexdigest()[:16]


def code_lines(data):
    """The text (bytes) with each line that holds only a comment left empty: a start passes
    and converts the whole command, some 40 % of which would be comments. The lines keep
    their numbers, so the code compiles the same."""
    empty = set()
    for token in tokenize.tokenize(io.BytesIO(data).readline):
        if token.type == tokenize.COMMENT and token.line.lstrip().startswith("#"):
            empty.add(token.start[0])
    lines = data.split(b"\n")
    return b"\n".join(b"" if n + 1 in empty else line for n, line in enumerate(lines))


def where(path, data, offset):
    line = data.count(b"\n", 0, offset) + 1
    column = offset - (data.rfind(b"\n", 0, offset) + 1) + 1
    return "%s:%d:%d" % (path, line, column)


def fault(path, data, quoted):
    """The first byte that cannot be embedded, as 'path:line:column: why', or None. In the
    `quoted` text, the bootstrap, the end of the string counts too."""
    for offset, byte in enumerate(data):
        if byte == 0 or byte > 0x7F:
            what = "a NUL byte" if byte == 0 else "byte 0x%02X, which is not ASCII" % byte
            return "%s: %s; the bootstrap must be ASCII text" % (where(path, data, offset), what)
    if quoted and END in data:
        return "%s: three single quotes in a row, which would end the bootstrap's string" % (
            where(path, data, data.index(END))
        )
    if quoted and data.endswith(b"\\"):
        return "%s: a backslash at the end, which would extend the bootstrap's string" % (
            where(path, data, len(data) - 1)
        )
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
    if len(argv) != 4:
        sys.stderr.write("usage: embed_bootstrap.py BOOTSTRAP_PY LOADER_PY OUTPUT_CPP\n")
        return 2
    texts, output = [], argv[3]
    for source in argv[1:3]:
        with open(source, "rb") as f:
            data = f.read()
        problem = fault(source, data, quoted=not texts)
        if problem is None:
            try:
                code = marshal.dumps(compile(data, source, "exec"))
            except SyntaxError as e:
                problem = "%s:%s: %s" % (source, e.lineno, e.msg)
        if problem is None:
            data = code_lines(data)
            if marshal.dumps(compile(data, source, "exec")) != code:
                problem = "%s: emptying its comment lines changed its code" % source
        if problem is not None:
            sys.stderr.write("error: %s\n" % problem)
            return 1
        texts.append(data)
    named = b"\nZOLVANE_BOOTSTRAP_ID = '%s'\n" % text_id(texts[0]).encode("ascii")
    text = (PREFIX + texts[0] + END + named + texts[1]).decode("ascii")
    generated = (
        "// Made by launcher/embed_bootstrap.py from launcher/bootstrap.py and\n"
        "// launcher/bootstrap_loader.py: edit those files.\n"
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
