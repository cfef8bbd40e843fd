"""Prints, as JSON, the command lines with which this interpreter's multiprocessing starts
its helpers: the resource tracker, a spawn child and the fork server. Each is made by the
library's own code and caught where that code would start the process, so that nothing
starts. Run it with the flags whose lines are wanted."""
import json
import multiprocessing
import os
import sys
from multiprocessing import forkserver, resource_tracker, util


class Caught(Exception):
    pass


def catch(path, args, passfds):
    # Later versions give the program's path as bytes.
    raise Caught([os.fsdecode(n) for n in args])


def line_of(start):
    try:
        start()
    except Caught as caught:
        return caught.args[0]
    raise RuntimeError("%r started nothing" % start)


if __name__ == "__main__":
    util.spawnv_passfds = catch
    lines = {"tracker": line_of(resource_tracker.ensure_running)}
    # From here on the tracker is taken to run, as it does once a program has started it.
    resource_tracker.ensure_running = lambda: None
    resource_tracker.getfd = lambda: 5
    lines["spawn"] = line_of(multiprocessing.get_context("spawn").Process(target=print).start)
    lines["forkserver"] = line_of(forkserver.ensure_running)
    json.dump(lines, sys.stdout)
