"""The command line: `zolvane-pack build ...` and `zolvane-pack stage ...`."""
import argparse
import os
import sys
from typing import List, Optional

from . import cache
from .build import Options, build
from .errors import PackError
from .stage import STAGING, StageError, stage

PROGRAM = "zolvane-pack"


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog=PROGRAM, description="Builds a Windows application folder, zip and MSI "
                                  "from Linux, and stages updates of installed applications.")
    commands = top.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    sub = commands.add_parser("build", help="build OUT/NAME, OUT/NAME-VERSION.zip and, with --msi, the MSI",
                              description="Builds OUT/NAME (the launcher as NAME.exe, runtime/, site-packages/, "
                              "the application script, lib/ and __version__), OUT/NAME-VERSION.zip and, "
                              "with --msi, OUT/NAME-VERSION.msi.")
    sub.add_argument("--name", required=True, help="the application's name: NAME.exe, the folder, the MSI product")
    script = sub.add_mutually_exclusive_group(required=True)
    script.add_argument("--script", metavar="FILE", help="the application script, shipped as it is")
    script.add_argument("--entry", metavar="MODULE:FUNCTION", help="generate the script: apply a pending "
                        "update, then call MODULE.FUNCTION from site-packages")
    sub.add_argument("--runtime", required=True, metavar="PATH",
                     help="an embeddable CPython 3.8 to 3.13 package (zip or folder) or a runtime folder with Lib/")
    sub.add_argument("--out", required=True, metavar="OUT", help="the folder that receives the outputs")
    sub.add_argument("--source", action="append", default=[], metavar="DIR",
                     help="a folder whose contents go into site-packages (repeatable)")
    sub.add_argument("--packages", action="append", default=[], metavar="DIR",
                     help="installed packages, e.g. from pip install --target (repeatable)")
    sub.add_argument("--icon", metavar="FILE", help="the program's icon: an .ico or .png holding a 256x256 image")
    sub.add_argument("--version", default="1.0.0", help="1 to 4 dot-separated numbers (default 1.0.0)")
    sub.add_argument("--company", default="", help="CompanyName, and the MSI's manufacturer")
    sub.add_argument("--description", default="", help="FileDescription (default: the name)")
    sub.add_argument("--static", action="store_true", help="ship the script as _zolvane_static.int")
    sub.add_argument("--msi", action="store_true", help="also build OUT/NAME-VERSION.msi (needs wixl)")
    sub.add_argument("--allow-foreign", action="append", default=[], metavar="FILE",
                     help="ship this native file of the inputs although it cannot load in the runtime (repeatable)")
    sub.add_argument("--launcher", metavar="EXE", help="zolvane.exe to use (default: installed with the tool)")
    sub.add_argument("--module", metavar="PYD", help="the update module to use (default: as --launcher, "
                     "delvarine.cp38-win_amd64.pyd for a 3.8 runtime, else delvarine.pyd)")
    compiler = sub.add_mutually_exclusive_group()
    compiler.add_argument("--python", metavar="PATH", help="a CPython of the runtime's version to byte-compile its "
                          "library (default: this one, python3.X on PATH, or pyenv's)")
    compiler.add_argument("--python38", metavar="PATH", help="the same as --python")
    sub.add_argument("--stdlib", choices=("zip", "folder"), default="zip",
                     help="ship the runtime's standard library as pythonXY.zip (the default, as the embeddable "
                     "package has it) or as the folder Lib/ of byte-compiled modules")
    sub.add_argument("--no-cache", action="store_true", help="byte-compile the runtime's library afresh, neither "
                     "taking nor keeping a cached one (the cache: $%s, else a per-user folder such as "
                     "~/.cache/zolvane-pack)" % cache.ENV)

    sub = commands.add_parser("stage", help="stage a newer build as the update of an installed application",
                              description="Copies every top-level entry of NEW/site-packages that differs from "
                              "the installed one into INSTALLED/update/update, then sets __version__ to NEW's "
                              "version with need_copy true.")
    sub.add_argument("--app", required=True, metavar="INSTALLED", help="the installed application's folder")
    sub.add_argument("--from", required=True, dest="new", metavar="NEW", help="a folder that build made")
    sub.add_argument("--allow-downgrade", action="store_true", help="stage NEW even when its version is older")
    return top


def main(argv: Optional[List[str]] = None) -> int:
    args = parser().parse_args(argv)
    try:
        if args.command == "build":
            cache.enabled = not args.no_cache
            made = build(Options(name=args.name, runtime=args.runtime, out=args.out, script=args.script,
                                 entry=args.entry, sources=args.source, packages=args.packages, icon=args.icon,
                                 version=args.version, company=args.company, description=args.description,
                                 static=args.static, msi=args.msi, launcher=args.launcher, module=args.module,
                                 allow_foreign=args.allow_foreign, stdlib=args.stdlib,
                                 python=args.python or args.python38,
                                 python_option="--python38" if args.python38 else "--python"))
            for path in made:
                print("made", path)
        else:
            staged = stage(args.app, args.new, allow_downgrade=args.allow_downgrade)
            print("staged into %s: %s" % (os.path.join(args.app, STAGING), " ".join(staged) or "nothing"))
    except (PackError, StageError) as error:
        print("%s: error: %s" % (PROGRAM, error), file=sys.stderr)
        return 2
    except OSError as error:
        # A step the system refused (a path in the way, no space, no permission): one line
        # naming the path and the error, status 1; ZOLVANE_PACK_TRACEBACK=1 shows where.
        if os.environ.get("ZOLVANE_PACK_TRACEBACK"):
            raise
        print("%s: error: %s" % (PROGRAM, error), file=sys.stderr)
        return 1
    return 0
