"""`python3 -m zolvane_pack`: the same as the zolvane-pack command."""
import sys

from .cli import main

sys.exit(main())
