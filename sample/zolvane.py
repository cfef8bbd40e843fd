"""The sample application: started by the launcher, it takes in a staged update, pickles an
object of its own and hands work to processes of its own through multiprocessing."""
import multiprocessing
import pickle
import sys


class Order:
    def __init__(self, item, count):
        self.item, self.count = item, count

    def __repr__(self):
        return "Order(%r, %d)" % (self.item, self.count)


def square(n):
    return n * n


def main():
    print("sample: Python %s, started from %s" % (sys.version.split()[0], sys.ZOLVANE))
    import delvarine  # noqa: F401  (importing it applies the staged update when one is pending)

    import greeting

    print("sample:", greeting.message())
    with open("__version__", encoding="utf-8") as version_file:
        print("sample: version file now", version_file.read())
    print("sample: pickled and back", pickle.loads(pickle.dumps(Order("tea", 3))))
    # Spawned workers start the launcher again; they import this script as __mp_main__.
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        print("sample: squares from two worker processes", pool.map(square, range(6)))


if __name__ == "__main__":
    main()
