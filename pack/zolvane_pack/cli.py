"""The command line: `zolvane-pack build ...` and `zolvane-pack stage ...`."""
import argparse
import dataclasses
import os
import sys
from typing import List, Optional

from . import cache, config, feed_cli
from .errors import PackError
from .options import Options
from zolvane_stage import StageError, stage
from zolvane_stage.names import SITE_PACKAGES, STAGING, STATIC_SCRIPT, VERSION_FILE

PROGRAM = "zolvane-pack"
TRACEBACK = "ZOLVANE_PACK_TRACEBACK"  # set to 1: a failed step shows where, as a traceback
# The defaults that help texts show: the fields' own.
DEFAULTS = {
    f.name: f.default for f in dataclasses.fields(Options) if f.default is not dataclasses.MISSING
}


GIVEN = "given_options"  # in the parsed arguments: each single-valued option given, and how


class Once(argparse.Action):
    """An option of one value. argparse keeps the last of an option given twice, so that the
    first would be silently lost: two different values are refused."""

    def __call__(self, parser, namespace, values, option_string=None) -> None:
        given = vars(namespace).setdefault(GIVEN, {})
        if self.dest in given and given[self.dest][1] != values:
            before, value = given[self.dest]
            parser.error(
                "%s %s and %s %s: an option given twice" % (before, value, option_string, values)
            )
        given[self.dest] = (option_string, values)
        self.store(namespace, values, option_string)

    def store(self, namespace, values, option_string) -> None:
        setattr(namespace, self.dest, values)


class Command(argparse.ArgumentParser):
    """A sub-command's parser, whose options of one value are Once."""

    def __init__(self, *arguments, **options):
        super().__init__(*arguments, **options)
        self.register("action", None, Once)
        self.register("action", "store", Once)


class Compiler(Once):
    """--python and --python38 name one option; messages name it as the user did."""

    def store(self, namespace, values, option_string) -> None:
        namespace.python, namespace.python_option = values, option_string


# The options a build needs, from the command line or pyproject.toml (each a list of
# alternatives), and those of which it takes one.
REQUIRED = [["name"], ["runtime"], ["out"], ["script", "entry"]]
ALTERNATIVES = [["script", "entry"], ["tkinter", "tkinter_from", "no_tkinter"]]


class Parser(argparse.ArgumentParser):
    """Tells an option it does not know with the usage of the sub-command it was given to,
    where argparse would show the usage of the whole tool."""

    commands: dict = {}  # sub-command name -> its parser

    def parse_args(self, args=None, namespace=None):
        known, unknown = self.parse_known_args(args, namespace)
        if unknown:
            self.commands[known.command].error("unrecognized arguments: %s" % " ".join(unknown))
        return known


def parser() -> argparse.ArgumentParser:
    top = Parser(
        prog=PROGRAM,
        description="Builds a Windows application folder, zip and MSI "
        "from Linux, and stages updates of installed applications.",
    )
    commands = top.add_subparsers(dest="command", metavar="COMMAND", parser_class=Command)
    commands.required = True
    top.commands = commands.choices
    build_parser(commands)

    sub = commands.add_parser(
        "stage",
        help="stage a newer build as the update of an installed application",
        description="Copies every top-level entry of NEW/%s that differs from "
        "the installed one into INSTALLED/%s, then sets %s to NEW's "
        "version with need_copy true." % (SITE_PACKAGES, STAGING, VERSION_FILE),
    )
    sub.add_argument(
        "--app", required=True, metavar="INSTALLED", help="the installed application's folder"
    )
    sub.add_argument(
        "--from", required=True, dest="new", metavar="NEW", help="a folder that build made"
    )
    sub.add_argument(
        "--allow-downgrade", action="store_true", help="stage NEW even when its version is older"
    )
    feed_cli.add_commands(commands)
    return top


def build_parser(commands) -> argparse.ArgumentParser:
    # Each option's destination is a field of Options, and an option not given is left out
    # of the arguments (SUPPRESS), so that its default is the field's. The required ones
    # may come from pyproject.toml, so that main() checks them.
    sub = commands.add_parser(
        "build",
        help="build OUT/NAME, OUT/NAME-VERSION.zip and, with --msi, the MSI",
        argument_default=argparse.SUPPRESS,
        description="Builds OUT/NAME (the launcher as NAME.exe, runtime/, %s/, "
        "the application script, lib/ and %s), OUT/NAME-VERSION.zip and, "
        "with --msi, OUT/NAME-VERSION.msi. Options not given are taken from [tool.%s] "
        "of ./%s, under the same names." % (SITE_PACKAGES, VERSION_FILE, config.TABLE, config.FILE),
    )
    sub.add_argument(
        "--name",
        help="the application's name: NAME.exe, the folder, the MSI product",
    )
    script = sub.add_mutually_exclusive_group()
    script.add_argument("--script", metavar="FILE", help="the application script, shipped as it is")
    script.add_argument(
        "--entry",
        metavar="MODULE:FUNCTION",
        help="generate the script: apply a pending "
        "update, then call MODULE.FUNCTION from %s" % SITE_PACKAGES,
    )
    sub.add_argument(
        "--runtime",
        metavar="PATH",
        help="an embeddable CPython 3.8 to 3.13 package (zip or folder) or a runtime folder with Lib/",
    )
    sub.add_argument("--out", metavar="OUT", help="the folder that receives the outputs")
    sub.add_argument(
        "--source",
        action="append",
        dest="sources",
        metavar="DIR",
        help="a folder whose contents go into %s (repeatable)" % SITE_PACKAGES,
    )
    sub.add_argument(
        "--packages",
        action="append",
        metavar="DIR|WHEEL",
        help="installed packages, e.g. from pip install --target, or a .whl file that pip "
        "installs as --requirement does (repeatable)",
    )
    sub.add_argument(
        "--requirement",
        action="append",
        dest="requirements",
        metavar="FILE",
        help="a requirements file: pip installs its wheels for the runtime's platform, "
        "version and ABI (repeatable)",
    )
    sub.add_argument(
        "--find-links",
        action="append",
        metavar="DIR|URL",
        help="passed to pip: a place to look for wheels (repeatable)",
    )
    sub.add_argument("--no-index", action="store_true", help="passed to pip: no package index")
    sub.add_argument("--index-url", metavar="URL", help="passed to pip: the package index")
    sub.add_argument(
        "--icon", metavar="FILE", help="the program's icon: an .ico or .png holding a 256x256 image"
    )
    sub.add_argument(
        "--version", help="1 to 4 dot-separated numbers (default %s)" % DEFAULTS["version"]
    )
    sub.add_argument(
        "--company", help="CompanyName, and the MSI's manufacturer unless --publisher names one"
    )
    sub.add_argument("--description", help="FileDescription (default: the name)")
    sub.add_argument("--static", action="store_true", help="ship the script as %s" % STATIC_SCRIPT)
    sub.add_argument(
        "--msi", action="store_true", help="also build OUT/NAME-VERSION.msi (needs wixl)"
    )
    sub.add_argument(
        "--allow-foreign",
        action="append",
        metavar="FILE",
        help="ship this native file of the inputs although it cannot load in the runtime (repeatable)",
    )
    sub.add_argument(
        "--launcher", metavar="EXE", help="zolvane.exe to use (default: installed with the tool)"
    )
    sub.add_argument(
        "--module",
        metavar="PYD",
        help="the update module to use (default: as --launcher, "
        "delvarine.cp38-win_amd64.pyd for a 3.8 runtime, else delvarine.pyd)",
    )
    compiler = sub.add_mutually_exclusive_group()
    compiler.add_argument(
        "--python",
        action=Compiler,
        metavar="PATH",
        help="a CPython of the runtime's version to "
        "byte-compile its library (default: this one, python3.X on PATH, or pyenv's)",
    )
    compiler.add_argument(
        "--python38", action=Compiler, metavar="PATH", help="the same as --python"
    )
    sub.add_argument(
        "--stdlib",
        choices=("zip", "folder"),
        help="ship the runtime's standard library as pythonXY.zip (the default, as the embeddable "
        "package has it) or as the folder Lib/ of byte-compiled modules, for code that reads "
        "the library's modules as files",
    )
    sub.add_argument(
        "--sign-cert",
        metavar="CERT.pem",
        help="sign NAME.exe, the update module and the MSI (Authenticode) with this certificate "
        "(and the chain after it), with --sign-key",
    )
    sub.add_argument("--sign-key", metavar="KEY.pem", help="the certificate's private key")
    sub.add_argument(
        "--sign-pkcs12",
        metavar="FILE",
        help="sign with the certificate and key of this PKCS#12 file",
    )
    sub.add_argument(
        "--sign-password-env",
        metavar="VARIABLE",
        help="the environment variable that holds the password of the PKCS#12 file or key",
    )
    sub.add_argument(
        "--timestamp", metavar="URL", help="an RFC 3161 time-stamping server for the signatures"
    )
    sub.add_argument(
        "--console",
        action="store_true",
        help="ship the console launcher as NAME.exe, for a command-line program: its output "
        "follows redirections and pipes, and its errors go to standard error, never to a box",
    )
    tk = sub.add_mutually_exclusive_group()
    tk.add_argument(
        "--tkinter",
        action="store_true",
        help="ship tkinter: the package from the runtime's standard library, _tkinter.pyd, the "
        "Tcl and Tk DLLs and their script library tcl/, from the runtime",
    )
    tk.add_argument(
        "--tkinter-from",
        metavar="DIR",
        help="--tkinter with _tkinter.pyd and the Tcl/Tk DLLs from DIR/DLLs and the script "
        "library from DIR/tcl, of a CPython for Windows installation of the runtime's version",
    )
    tk.add_argument(
        "--no-tkinter",
        action="store_true",
        help="ship an application whose sources import tkinter without it (an import it guards)",
    )
    sub.add_argument(
        "--publisher",
        help="the publisher Add/Remove Programs shows for the MSI (default: --company, else the name)",
    )
    sub.add_argument("--url", help="the help link Add/Remove Programs shows for the MSI")
    sub.add_argument(
        "--feed", metavar="URL", help="the feed (a folder publish wrote) it updates from"
    )
    sub.add_argument("--keys", metavar="FEED/keys/N.json", help="with --feed: the keys it trusts")
    sub.add_argument(
        "--feed-ca",
        metavar="CA.pem",
        help="with --feed: the only CA its server's certificate may come from",
    )
    sub.add_argument(
        "--check-every",
        metavar="1d|never",
        help="with --feed: how often the entry script checks, downloads and stages on its own "
        "(default 1d; never: the application calls zolvane_update itself)",
    )
    sub.add_argument(
        "--allow-http", action="store_true", help="with --feed: allow a plain http feed"
    )
    sub.add_argument("--channel", help="with --feed: the feed's channel (default stable)")
    sub.add_argument(
        "--install-updates",
        choices=("auto", "never"),
        help="with --feed: whether the check installs, on Windows, the MSI of a release that "
        "needs a new install once the application has exited (default auto; never: it "
        "records the release for the user)",
    )
    sub.add_argument(
        "--install-progress",
        action="store_true",
        help="with --feed: show the installer's progress (msiexec /passive, not /qn)",
    )
    sub.add_argument(
        "--no-cache",
        action="store_true",
        help="byte-compile the runtime's library afresh, neither "
        "taking nor keeping a cached one (the cache: $%s, else a per-user folder such as "
        "~/.cache/zolvane-pack)" % cache.ENV,
    )
    return sub


def main(argv: Optional[List[str]] = None) -> int:
    top = parser()
    args = vars(top.parse_args(argv))
    args.pop(GIVEN, None)
    command = args.pop("command")
    try:
        if command in feed_cli.COMMANDS:
            for line in feed_cli.run(command, args):
                print(line)
        elif command == "build":
            from .build import build  # a stage, or --help, needs none of what a build imports

            from_file = config.options(config.table(), top.commands["build"]._actions)
            args = config.merged(args, from_file, ALTERNATIVES)
            absent = config.missing(args, REQUIRED)
            if absent:
                raise PackError(
                    "%s is needed, on the command line or in %s" % (absent, config.WHERE)
                )
            store = cache.Cache.of_user(not args.pop("no_cache", False))
            # Options checks the name and parses the version.
            for path in build(Options(**args), store):
                print("made", path)
        else:
            staged = stage(args["app"], args["new"], allow_downgrade=args["allow_downgrade"])
            staging = os.path.join(args["app"], STAGING)
            print("staged into %s: %s" % (staging, " ".join(staged) or "nothing"))
    except (PackError, StageError) as error:
        # Bad input: one line naming the problem, status 2.
        print("%s: error: %s" % (PROGRAM, error), file=sys.stderr)
        return 2
    except OSError as error:
        # A step the system refused (a path in the way, no space, no permission): one line
        # naming the path and the error, status 1; ZOLVANE_PACK_TRACEBACK=1 shows where.
        if os.environ.get(TRACEBACK):
            raise
        print("%s: error: %s" % (PROGRAM, describe(error)), file=sys.stderr)
        return 1
    return 0


def describe(error: OSError) -> str:
    """One line for a refused step. A tree copy (shutil.Error) gathers the error of each file
    it could not copy, as (source, target, message) rows: its first message names the path."""
    rows = error.args[0] if len(error.args) == 1 and isinstance(error.args[0], list) else None
    if rows and all(isinstance(row, tuple) and len(row) == 3 for row in rows):
        more = " (and %d more)" % (len(rows) - 1) if len(rows) > 1 else ""
        return "%s%s" % (rows[0][2], more)
    return str(error)
