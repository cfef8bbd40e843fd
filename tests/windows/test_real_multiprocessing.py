"""Applications that use multiprocessing, on the real CPython 3.8 for Windows under Wine,
started from the desktop: the helper processes that multiprocessing starts with the
launcher as their interpreter run their own code, not the application again, and what the
script defines pickles by name.

Every application logs each start of its script and stops at once past a few starts, so
that a launcher that restarts the application ends by itself well within the harness's cap.
"""
import functools
import json
import os
import unittest

from testing.realruntime import RealApp
from testing.wine import WineModule, run_together, win

wine = WineModule()
setUpModule, tearDownModule = wine.open, wine.close


# LOG, RESULT and KIND are filled in per case; the default start method is spawn.
SCRIPT = """\
import json, os, pickle, sys
with open(LOG, "a") as log:
    log.write(__name__ + "\\n")
with open(LOG) as log:
    if len(log.readlines()) > 8:
        sys.exit(9)
if __name__ == "__mp_main__" and KIND == "script failing in the helper":
    raise RuntimeError("the script fails in the helper")

def square(x):
    return x * x

def produce(queue, x):
    queue.put(square(x))

def fail():
    raise ValueError("the worker fails")

class Point:
    def __init__(self, x, y):
        self.x, self.y = x, y

def run(kind):
    import concurrent.futures.process, multiprocessing
    if kind == "pickle":
        point = pickle.loads(pickle.dumps(Point(3, 4)))
        return [pickle.loads(pickle.dumps(square)) is square, type(point) is Point, point.x, point.y,
                sys.modules["__main__"].__dict__ is globals()]
    if kind == "Pool":
        with multiprocessing.Pool(2) as pool:
            return pool.map_async(square, range(6)).get(timeout=30)
    if kind == "Process":
        queue = multiprocessing.Queue()
        workers = [multiprocessing.Process(target=produce, args=(queue, x)) for x in range(2)]
        for worker in workers:
            worker.start()
        results = sorted(queue.get(timeout=30) for _ in workers)
        for worker in workers:
            worker.join(30)
        return results + [worker.exitcode for worker in workers]
    if kind in ("failing Process", "script failing in the helper"):
        worker = multiprocessing.Process(target=fail)
        worker.start()
        worker.join(30)
        return [worker.exitcode]
    # Wine's message-mode pipes do not deliver empty messages, and the executor wakes its
    # manager thread with one: it hangs so under the stock python.exe too. Send a byte.
    concurrent.futures.process._ThreadWakeup.wakeup = lambda self: self._writer.send_bytes(b"w")
    with concurrent.futures.ProcessPoolExecutor(2) as executor:
        return list(executor.map(square, range(6), timeout=30))

if __name__ == "__main__":
    result = run(KIND)
    with open(RESULT, "w") as f:
        json.dump(result, f)
"""


class MultiprocessingTest(unittest.TestCase):
    maxDiff = None

    def test_helpers_do_not_restart_the_application(self):
        rows = [
            # what the application does, launcher name, script suffix, expected result,
            # whether helpers start
            ("pickle", "app", ".py", [True, True, 3, 4, True], False),
            ("Pool", "app", ".pyw", [0, 1, 4, 9, 16, 25], True),
            ("Process", "Queue user", ".py", [0, 1, 0, 0], True),
            ("ProcessPoolExecutor", "app", ".int", [0, 1, 4, 9, 16, 25], True),
            ("failing Process", "app", ".py", [1], True),
            ("script failing in the helper", "app", ".py", [1], True),
        ]
        cases = []
        for i, (kind, name, suffix, _, _) in enumerate(rows):
            folder = os.path.join(wine.work, "mp-%d" % i)
            log, result = os.path.join(wine.work, "mp-%d.log" % i), os.path.join(
                wine.work, "mp-%d.json" % i
            )
            script = SCRIPT.replace("LOG", repr(win(log))).replace("RESULT", repr(win(result)))
            app = RealApp(folder, script.replace("KIND", repr(kind)), name=name)
            os.rename(app.script, os.path.join(folder, name + suffix))
            cases.append((app, log, result))
        outcomes = run_together(functools.partial(app.run, wine) for app, _, _ in cases)

        for (kind, _, _, expected, helpers), (_, log, result), (exit_code, boxes) in zip(
            rows, cases, outcomes
        ):
            with self.subTest(kind):
                # No box at all: neither the application's nor one of a helper.
                self.assertEqual((exit_code, boxes), (0, []))
                with open(result, encoding="utf-8") as f:
                    self.assertEqual(json.load(f), expected)
                with open(log, encoding="utf-8") as f:
                    starts = f.read().splitlines()
                self.assertEqual(starts[0], "__main__", starts)
                self.assertEqual(starts.count("__main__"), 1, starts)
                self.assertEqual(
                    set(starts), {"__main__", "__mp_main__"} if helpers else {"__main__"}, starts
                )


if __name__ == "__main__":
    unittest.main()
