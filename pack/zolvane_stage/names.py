"""Every name of the application folder (docs/application-folder.md), once: the staging
package and zolvane-pack both take them from here, since this package ships in every
application and imports nothing of the tool."""
import os

VERSION_FILE = "__version__"
SITE_PACKAGES = "site-packages"
UPDATE = "update"  # the staged update and the work folder of a start that applies one
STAGING = os.path.join(UPDATE, "update")
WORK = os.path.join(UPDATE, "work")
FAILURE = os.path.join(UPDATE, "last-failure.txt")  # the newest failure of an update
TRUST = os.path.join(UPDATE, "trust")  # what the update client verified last: keys, feed, floor
LOCK = "__version__.lock"
INSTANCES = "__instances__.lock"
# The bytecode folder: a build's is checked-hash bytecode of its sources and travels with
# them; an installed one may also hold what the interpreter wrote, so it never decides
# whether an entry changed.
CACHE = "__pycache__"
# The index of site-packages for the installed version and a staged one (manifest.py):
# written by the build, rewritten by every commit of an update before the record.
MANIFEST = "__manifest__.json"
RETIRED = "remove"  # the record's list of installed entries that the new version no longer has
# The application script: the launcher runs STATIC_SCRIPT whatever its own name, else its own
# name with the first of SCRIPT_SUFFIXES, in this order, that is there.
STATIC_SCRIPT = "_zolvane_static.int"
SCRIPT_SUFFIXES = (".int", ".py", ".pyw")
# This package in site-packages, and the single module it was before: an installed folder
# may hold either for one release, and an application's own entry may be named neither.
PACKAGE = "zolvane_stage"
OLD_MODULE = "zolvane_stage.py"
# The entry scripts' module, beside the package in site-packages.
ENTRY_MODULE = "zolvane_entry.py"
# The texts of the errors that name a refused entry.
NOT_FOLLOWED = "an update never follows a symbolic link"
NOT_COPIED = "an update holds only files and folders"
CANNOT_LOCK = "this file system cannot lock files, so no update is applied here"
NOT_REGISTERED = (
    "another start or stage of the application held it for 10 seconds; nothing of the "
    "application ran: start it again"
)
