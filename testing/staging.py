"""The staging package, put beside the reference update module, which imports it as
zolvane_stage: DELVARINE_STAGE names its folder (CTest sets it), else the source tree's;
with it, the entry scripts' module beside it, zolvane_entry.py."""
import os
import shutil

STAGE = os.environ.get("DELVARINE_STAGE") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "pack", "zolvane_stage"
)
ENTRY_NAME = "zolvane_entry.py"
ENTRY = os.path.join(os.path.dirname(STAGE), ENTRY_NAME)


def place_staging(folder: str) -> str:
    """Copies the package into `folder` (made when missing), its bytecode left out; returns
    `folder`, the place to put on sys.path."""
    os.makedirs(folder, exist_ok=True)
    shutil.copytree(
        STAGE, os.path.join(folder, "zolvane_stage"), ignore=shutil.ignore_patterns("__pycache__")
    )
    shutil.copyfile(ENTRY, os.path.join(folder, ENTRY_NAME))
    return folder


def staging_files() -> dict:
    """The package's modules and the entry module by their places in site-packages
    ('zolvane_stage/names.py', 'zolvane_entry.py') -> their bytes, for a table of files to
    lay out."""
    found = {}
    for folder, folders, names in os.walk(STAGE):
        folders[:] = [name for name in folders if name != "__pycache__"]
        relative = os.path.relpath(folder, os.path.dirname(STAGE)).replace(os.sep, "/")
        for name in names:
            if name.endswith(".py"):
                with open(os.path.join(folder, name), "rb") as f:
                    found[relative + "/" + name] = f.read()
    with open(ENTRY, "rb") as f:
        found[ENTRY_NAME] = f.read()
    return found
