"""What the client takes from the staging package, `zolvane_stage`, which every application
ships beside it: the folder's names, the version record, the version order, the launcher's
code fingerprint, a program file without its signature, replacing a file in one step,
flushing a folder, the file and lock primitives, the installed index, and the commit of a
download."""
from zolvane_stage import files
from zolvane_stage.files import replace_file, sync_folder
from zolvane_stage.names import MANIFEST, SITE_PACKAGES, VERSION_FILE
from zolvane_stage.program import program_code, unsigned
from zolvane_stage.record import StageError, idle_record, read_version
from zolvane_stage.manifest import document as manifest_document
from zolvane_stage.manifest import installed, installed_version, layout_of
from zolvane_stage.stage import commit, older

__all__ = [
    "MANIFEST",
    "SITE_PACKAGES",
    "VERSION_FILE",
    "StageError",
    "commit",
    "files",
    "idle_record",
    "installed",
    "installed_version",
    "layout_of",
    "manifest_document",
    "older",
    "program_code",
    "read_version",
    "replace_file",
    "sync_folder",
    "unsigned",
]
