"""The build's options from the table [tool.zolvane-pack] of the project's pyproject.toml,
under the command line's names (`name`, `entry`, `requirement`, `sign-cert`...). The
command line wins over the file."""
import argparse
import os
import re
import sys
from typing import Dict, List, Optional

from .errors import PackError

FILE = "pyproject.toml"
TABLE = "zolvane-pack"
# A [tool.*] table's heading, found without a TOML reader to tell its user that one is needed.
HEADING = re.compile(r'^\s*\[\s*tool\s*\.\s*("?)([^"\]]*)\1\s*\]', re.MULTILINE)
WHERE = "[tool.%s] of %s" % (TABLE, FILE)


def table(folder: str = ".") -> Dict[str, object]:
    """The table of `folder`'s pyproject.toml; empty when there is none."""
    path = os.path.join(folder, FILE)
    if not os.path.isfile(path):
        return {}
    with open(path, "rb") as f:
        data = f.read()
    loads = toml_reader()
    if loads is None:
        tables = [found[1] for found in HEADING.findall(data.decode("utf-8", "replace"))]
        check_misspelt(path, tables)
        if TABLE in tables:
            raise PackError(
                "%s has a [tool.%s] table, and Python %d.%d reads TOML only with tomli "
                "installed (pip install tomli) or from Python 3.11 on"
                % (path, TABLE, sys.version_info[0], sys.version_info[1])
            )
        return {}
    try:
        document = loads(data.decode("utf-8"))
    except (ValueError, UnicodeDecodeError) as error:  # TOMLDecodeError is a ValueError
        raise PackError("%s cannot be read: %s" % (path, error))
    tools = document.get("tool", {})
    check_misspelt(path, list(tools) if isinstance(tools, dict) else [])
    found = tools.get(TABLE, {})
    if not isinstance(found, dict):
        raise PackError("%s: tool.%s is not a table" % (path, TABLE))
    return found


def check_misspelt(path: str, tables: List[str]) -> None:
    """A [tool.*] table one typing slip from the tool's own would be passed over in silence,
    and its options with it: refused, naming both."""
    for name in tables:
        if name != TABLE and one_edit(name.lower(), TABLE):
            raise PackError(
                "%s: [tool.%s] is misspelt: the tool reads [tool.%s]" % (path, name, TABLE)
            )


def one_edit(a: str, b: str) -> bool:
    """Whether `a` becomes `b` by one inserted, removed or replaced character, or two
    neighbours swapped (or is `b`)."""
    if abs(len(a) - len(b)) > 1:
        return False
    start = 0
    while start < min(len(a), len(b)) and a[start] == b[start]:
        start += 1
    a, b = a[start:], b[start:]
    return a[1:] == b[1:] or a[1:] == b or a == b[1:] or (a[:2] == b[1::-1] and a[2:] == b[2:])


def toml_reader():
    try:
        import tomllib  # 3.11 and later
    except ImportError:
        try:
            import tomli as tomllib  # the same reader, installed
        except ImportError:
            return None
    return tomllib.loads


def options(found: Dict[str, object], actions: List[argparse.Action]) -> Dict[str, object]:
    """The table's keys as the options' destinations and values, each checked against the
    command-line option of the same name: a flag takes true or false, a repeatable option
    a string or a list of them, any other a string."""
    by_name = {}
    for action in actions:
        for name in action.option_strings:
            if name.startswith("--") and name != "--help":
                by_name[name[2:]] = action
    values = {}  # type: Dict[str, object]
    for key, value in found.items():
        action = by_name.get(key)
        if action is None:
            raise PackError("%s: unknown key %r" % (WHERE, key))
        values[action.dest] = checked(key, value, action)
        if action.dest == "python":
            values["python_option"] = "--" + key  # as the user named it, for messages
    return values


def checked(key: str, value: object, action: argparse.Action) -> object:
    if action.nargs == 0:  # a flag
        if not isinstance(value, bool):
            raise PackError("%s: %s must be true or false, not %r" % (WHERE, key, value))
        return value
    if isinstance(action, argparse._AppendAction):
        items = [value] if isinstance(value, str) else value
        if not isinstance(items, list) or not all(isinstance(item, str) for item in items):
            raise PackError("%s: %s must be a string or a list of strings" % (WHERE, key))
        return items
    if not isinstance(value, str):
        # A version written 1.0 is a number to TOML, and would lose its trailing zeros.
        raise PackError('%s: %s must be a string ("..."), not %r' % (WHERE, key, value))
    if action.choices and value not in action.choices:
        raise PackError(
            "%s: %s must be one of %s, not %r" % (WHERE, key, ", ".join(action.choices), value)
        )
    return value


def merged(
    given: Dict[str, object], from_file: Dict[str, object], alternatives: List[List[str]]
) -> Dict[str, object]:
    """The command line's options over the file's: a file's option is taken when the command
    line gives neither it nor one of its alternatives (--script for --entry)."""
    result = dict(given)
    for dest, value in from_file.items():
        group = next((group for group in alternatives if dest in group), [dest])
        if not any(name in given for name in group):
            result[dest] = value
    for group in alternatives:
        both = [name for name in group if name in from_file]
        if len(both) > 1 and not any(name in given for name in group):
            raise PackError("%s: give one of %s, not both" % (WHERE, " and ".join(both)))
    return result


def missing(args: Dict[str, object], required: List[List[str]]) -> Optional[str]:
    """The first of the required options (each a list of alternatives) that neither the
    command line nor the file gives, as its options read: '--script or --entry'."""
    for group in required:
        if not any(name in args for name in group):
            return " or ".join("--" + name.replace("_", "-") for name in group)
    return None
