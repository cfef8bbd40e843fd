"""`run_entry`, which the scripts of earlier builds call as zolvane_stage.run_entry; it lives
in the module zolvane_entry beside this package, which a start imports alone."""
from zolvane_entry import run_entry

__all__ = ["run_entry"]
