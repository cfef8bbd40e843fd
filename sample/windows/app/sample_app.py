"""The sample application, on Windows and on POSIX alike. All of its code lives in
site-packages, where a staged update reaches it: it pickles an object of its own and hands
work to processes of its own through multiprocessing. On Windows it has no console when
started from the desktop, so `main` writes what it sees to sample-output.txt beside the
program; the POSIX sample's script prints the same lines."""
import multiprocessing
import os
import pickle
import sys

import greeting


class Order:
    def __init__(self, item, count):
        self.item, self.count = item, count

    def __repr__(self):
        return "Order(%r, %d)" % (self.item, self.count)


def square(n):
    return n * n


def lines(processes=multiprocessing):
    """What the application sees, one line each; its workers come from `processes`, a
    multiprocessing context (the platform's default, unless given)."""
    with open(os.path.join(sys.ZOLVANE_HOME, "__version__"), encoding="utf-8") as version_file:
        version = version_file.read()
    # Each worker is the launcher started again; it runs the worker, not the application.
    with processes.Pool(2) as pool:
        squares = pool.map(square, range(6))
    return [
        "sample: Python %s, started from %s" % (sys.version.split()[0], sys.ZOLVANE),
        "sample: " + greeting.message(),
        "sample: version file now " + version,
        "sample: pickled and back %r" % pickle.loads(pickle.dumps(Order("tea", 3))),
        "sample: squares from two worker processes %s" % squares,
    ]


def main():
    with open(os.path.join(sys.ZOLVANE_HOME, "sample-output.txt"), "w", encoding="utf-8") as output:
        output.write("\n".join(lines()) + "\n")
