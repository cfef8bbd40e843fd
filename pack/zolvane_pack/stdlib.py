"""The form the runtime's standard library ships in when --stdlib does not say: the folder
Lib/ for CPython 3.8 and 3.9, pythonXY.zip from 3.10 on.

Before 3.10 the zip importer has no exec_module (nor create_module): a package that loads
modules through the documented loader calls (importlib.util.module_from_spec and
spec.loader.exec_module, importlib.util.LazyLoader) fails on a zipped library, where python
itself, whose library is a folder, runs it. From 3.10 on the zip importer has both, and
the zip is the embeddable package's own form."""
from typing import Optional

from .runtime import Version

FIRST_FULL_ZIP_IMPORTER = (3, 10)


def form(given: Optional[str], version: Version) -> str:
    """--stdlib as given, else the form of the runtime's version."""
    if given is not None:
        return given
    return "zip" if (version.major, version.minor) >= FIRST_FULL_ZIP_IMPORTER else "folder"
