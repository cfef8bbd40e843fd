"""Build step: the update module's constants, taken from its Python twin.

    python3 embed_constants.py PACK_FOLDER OUTPUT_H

Writes a C++ header defining, in namespace delvarine::constants, what both twins must agree
on: the texts of the errors they raise, the failure record's limit and the mark of a cut
record, the seconds a start waits, the record's key of retired entries, and the Windows name
rules (windows_names). Each is read from the staging package in PACK_FOLDER, so that the
C++ cannot drift from it. On any failure it writes nothing and exits with status 1."""
import os
import sys


def c_string(text):
    """A narrow C++ literal of the text's UTF-8 bytes."""
    out = []
    for byte in text.encode("utf-8"):
        if byte in (0x22, 0x5C):
            out.append("\\" + chr(byte))
        elif 0x20 <= byte < 0x7F and byte != 0x3F:  # no "?" that could begin a trigraph
            out.append(chr(byte))
        else:
            out.append("\\%03o" % byte)
    return '"%s"' % "".join(out)


def code_points(text, end=", 0"):
    return "{%s%s}" % (", ".join("0x%X" % ord(c) for c in text), end)


def header(names, failure, locks, windows_names):
    lines = [
        "// Made by update_module/embed_constants.py from pack/zolvane_stage: edit those files.",
        "#pragma once",
        "",
        "#include <cstddef>",
        "",
        "namespace delvarine {",
        "namespace constants {",
        "",
    ]
    for name, value in (
        ("kNotFollowed", names.NOT_FOLLOWED),
        ("kNotCopied", names.NOT_COPIED),
        ("kCannotLock", names.CANNOT_LOCK),
        ("kNotRegistered", names.NOT_REGISTERED),
        ("kRetired", names.RETIRED),
        ("kCut", failure.CUT),
    ):
        lines.append("constexpr char %s[] = %s;" % (name, c_string(value)))
    lines += [
        "constexpr size_t kFailureLimit = %d;" % failure.LIMIT,
        "constexpr double kWait = %r;" % float(locks.WAIT),
        "constexpr double kRegister = %r;" % float(locks.REGISTER),
        "// The characters Windows forbids in a name, and its device names (each as code points",
        "// ended by 0); a name's device part is compared in ASCII upper case.",
        "constexpr char32_t kForbidden[] = %s;"
        % code_points(sorted(windows_names.FORBIDDEN), end=""),
    ]
    devices = sorted(windows_names.DEVICES)
    for number, device in enumerate(devices):
        lines.append("constexpr char32_t kDevice%d[] = %s;" % (number, code_points(device)))
    lines += [
        "constexpr const char32_t* kDevices[] = {%s};"
        % ", ".join("kDevice%d" % n for n in range(len(devices))),
        "",
        "}  // namespace constants",
        "}  // namespace delvarine",
        "",
    ]
    return "\n".join(lines)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: embed_constants.py PACK_FOLDER OUTPUT_H\n")
        return 2
    sys.path.insert(0, argv[1])
    sys.dont_write_bytecode = True  # the source tree stays as it is
    try:
        from zolvane_stage import failure, locks, names, windows_names
    except ImportError as error:
        sys.stderr.write("error: %s: %s\n" % (argv[1], error))
        return 1
    for device in windows_names.DEVICES:
        if device.upper() != device:
            sys.stderr.write("error: device name %r is not in upper case\n" % device)
            return 1
    output = argv[2]
    partial = output + ".part"
    with open(partial, "w", newline="\n") as f:
        f.write(header(names, failure, locks, windows_names))
    os.replace(partial, output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
