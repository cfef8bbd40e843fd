"""The sample application: started by the launcher, it takes in a staged update."""
import sys

print("sample: Python %s, started from %s" % (sys.version.split()[0], sys.ZOLVANE))
import delvarine  # applies the staged update when one is pending

import greeting

print("sample:", greeting.message())
with open("__version__", encoding="utf-8") as version_file:
    print("sample: version file now", version_file.read())
