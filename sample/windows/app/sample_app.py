"""The Windows sample application. All of its code lives in site-packages, where a staged
update reaches it. It has no console when started from the desktop, so it writes what it
sees to sample-output.txt beside the program."""
import os
import sys

import greeting


def main():
    with open(os.path.join(sys.ZOLVANE_HOME, "__version__"), encoding="utf-8") as version_file:
        version = version_file.read()
    lines = ["sample: Python %s, started from %s" % (sys.version.split()[0], sys.ZOLVANE),
             "sample: " + greeting.message(),
             "sample: version file now " + version]
    with open(os.path.join(sys.ZOLVANE_HOME, "sample-output.txt"), "w", encoding="utf-8") as output:
        output.write("\n".join(lines) + "\n")
