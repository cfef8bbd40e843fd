"""The application as a real __main__ module, and the helper processes of multiprocessing,
which start the launcher again as their interpreter, on the POSIX launcher and a real
CPython: 3.8, or the one that ZOLVANE_PYTHON_PREFIX names (see testing/posix.py).

Every multiprocessing application logs each start of its script and stops at once past a
few starts, so that a launcher that restarts the application ends by itself.
"""
import json
import os
import shutil
import tempfile
import textwrap
import unittest

from testing import bootstrap
from testing.posix import PYTHON, VERSION, App, assert_traceback_as_under_python, plain, run_python

MODULE_ATTRIBUTES = ["__builtins__", "__doc__", "__loader__", "__name__", "__package__", "__spec__"]

# What the script defines must pickle by name, through sys.modules['__main__'].
PICKLING = textwrap.dedent(
    """\
    initial_globals = sorted(globals())
    import builtins, json, os, pickle, sys

    def twice(x):
        return 2 * x

    class Point:
        def __init__(self, x, y):
            self.x, self.y = x, y

    point = pickle.loads(pickle.dumps(Point(3, 4)))
    report = {
        'globals': initial_globals,
        'main_is_this_module': sys.modules['__main__'].__dict__ is globals(),
        'function': pickle.loads(pickle.dumps(twice)) is twice,
        'instance': [type(point) is Point, point.x, point.y],
        'builtins_is_the_module': __builtins__ is builtins,
        'names': [__file__, __name__, __package__],
    }
    with open(os.environ['PROBE_REPORT'], 'w') as f:
        json.dump(report, f)
"""
)

# METHOD and KIND are filled in per case. The log holds one line per start of the script.
MULTIPROCESSING = textwrap.dedent(
    """\
    import json, os, sys
    LOG = os.environ['PROBE_REPORT'] + '.log'
    with open(LOG, 'a') as log:
        log.write(__name__ + '\\n')
    with open(LOG) as log:
        if len(log.readlines()) > 12:
            sys.exit(9)

    def square(x):
        return x * x

    def produce(queue, x):
        queue.put(square(x))

    def run(method, kind):
        import concurrent.futures, multiprocessing
        context = multiprocessing.get_context(method)
        if kind == 'Pool':
            with context.Pool(2) as pool:
                return pool.map_async(square, range(6)).get(timeout=15)
        if kind == 'Process':
            queue = context.Queue()
            workers = [context.Process(target=produce, args=(queue, x)) for x in range(3)]
            for worker in workers:
                worker.start()
            results = sorted(queue.get(timeout=15) for _ in workers)
            for worker in workers:
                worker.join(15)
            return results + [worker.exitcode for worker in workers]
        with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as executor:
            return list(executor.map(square, range(6), timeout=15))

    if __name__ == '__main__':
        result = run(METHOD, KIND)
        with open(os.environ['PROBE_REPORT'], 'w') as f:
            json.dump(result, f)
"""
)

# A helper process that fails: its traceback goes to its streams, never into a box.
FAILING_HELPER = textwrap.dedent(
    """\
    import json, multiprocessing, os, sys
    if __name__ == '__mp_main__' and FAIL_ON_IMPORT:
        raise RuntimeError('the script fails in the helper')

    def fail():
        raise ValueError('the worker fails')

    if __name__ == '__main__':
        worker = multiprocessing.get_context('spawn').Process(target=fail)
        worker.start()
        worker.join(15)
        with open(os.environ['PROBE_REPORT'], 'w') as f:
            json.dump(worker.exitcode, f)
"""
)

# The application of the argument-shape cases: it reports the arguments it was given.
APPLICATION = (
    "import json, os, sys\n"
    "json.dump({'who': 'application', 'argv': sys.argv[1:]}, open(os.environ['PROBE_REPORT'], 'w'))\n"
)

# Follows the start of a helper's code: closes its entry call without making it, then
# records what the code sees.
HELPER_PROBE = textwrap.dedent(
    """\
    ) if False else None
    initial_globals = sorted(globals())
    import json, os, sys
    report = {
        'who': 'helper',
        'argv': sys.argv,
        'globals': initial_globals,
        'main_is_this_module': sys.modules['__main__'].__dict__ is globals(),
        'name': __name__,
        'zolvane': [sys.ZOLVANE, sys.ZOLVANE_HOME, sys.ZOLVANE_SCRIPT],
        'message_box': callable(os.MessageBox),
        'home_on_path': sys.ZOLVANE_HOME in sys.path,
        'streams': [sys.stdout is sys.stderr, sys.stdout.name],
    }
    json.dump(report, open(os.environ['PROBE_REPORT'], 'w'))
"""
)

# The options that one version or another from 3.8 to 3.13 passes on to its helpers. Every
# version takes an -X option it does not know, and -P from 3.11 on.
OPTIONS = [
    ["-X", "showalloccount"],
    ["-X", "oldparser"],
    ["-X", "frozen_modules=off"],
    ["-X", "gil=1"],
    ["-P"],
]


def written_flags():
    """The flags with which this version's multiprocessing starts its helpers, for a parent
    started with every flag it passes on, those of other versions among them."""
    flags = [
        "-OO",
        "-dd",
        "-B",
        "-S",
        "-bb",
        "-q",
        "-E",
        "-s",
        "-Werror",
        "-Wignore::DeprecationWarning",
        *bootstrap.HELPER_X_OPTIONS,
    ]
    for option in OPTIONS:
        if option != ["-P"] or VERSION >= (3, 11):
            flags += option
    run = run_python(
        *flags,
        "-c",
        "import json, subprocess; print(json.dumps(subprocess._args_from_interpreter_flags()))",
        cwd=os.path.dirname(PYTHON),
    )
    if run.status != 0:
        raise RuntimeError("%s cannot give its flags: %r" % (PYTHON, run))
    return json.loads(run.stdout.decode("utf-8"))


def holds(flags, option):
    return any(flags[k : k + len(option)] == option for k in range(len(flags)))


SPAWN = "from multiprocessing.spawn import spawn_main; spawn_main("
FORKSERVER = "from multiprocessing.forkserver import main; main("
TRACKER = "from multiprocessing.resource_tracker import main;main("
FORK = "--multiprocessing-fork"


class MultiprocessingTest(unittest.TestCase):
    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="zolvane-mp-"))
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def app(self, script, script_name="zolvane.py"):
        app = App(tempfile.mkdtemp(dir=self.root), script=None)
        app.write(script_name, script)
        return app

    def starts(self, app):
        with open(app.report_path + ".log") as log:
            return log.read().splitlines()

    def test_script_definitions_pickle(self):
        for script_name in ("zolvane.py", "_zolvane_static.int"):
            for terminal in (False, True):
                with self.subTest(script_name, terminal=terminal):
                    app = self.app(PICKLING, script_name)
                    run = app.run(terminal=terminal)
                    self.assertEqual(run.status, 0, run)
                    self.assertEqual(
                        app.report(),
                        {
                            "globals": sorted(MODULE_ATTRIBUTES + ["__file__"]),
                            "main_is_this_module": True,
                            "function": True,
                            "instance": [True, 3, 4],
                            "builtins_is_the_module": True,
                            "names": [os.path.join(app.home, script_name), "__main__", None],
                        },
                    )

    def test_helpers_do_not_restart_the_application(self):
        rows = [
            # start method, what the application uses, script file name, expected result
            ("spawn", "Pool", "zolvane.py", [0, 1, 4, 9, 16, 25]),
            ("spawn", "Process", "zolvane.pyw", [0, 1, 4, 0, 0, 0]),
            ("spawn", "ProcessPoolExecutor", "_zolvane_static.int", [0, 1, 4, 9, 16, 25]),
            ("forkserver", "Pool", "zolvane.int", [0, 1, 4, 9, 16, 25]),
            ("forkserver", "Process", "zolvane.py", [0, 1, 4, 0, 0, 0]),
            ("forkserver", "ProcessPoolExecutor", "zolvane.py", [0, 1, 4, 9, 16, 25]),
        ]
        for method, kind, script_name, expected in rows:
            with self.subTest(method=method, kind=kind, script=script_name):
                script = MULTIPROCESSING.replace("METHOD", repr(method)).replace("KIND", repr(kind))
                app = self.app(script, script_name)
                run = app.run()
                self.assertEqual((run.status, run.stderr), (0, b""), run)
                self.assertEqual(app.report(), expected)
                starts = self.starts(app)
                # Run once as the application; the helpers import it under their own name.
                self.assertEqual(starts[0], "__main__", starts)
                self.assertEqual(starts.count("__main__"), 1, starts)
                self.assertEqual(set(starts), {"__main__", "__mp_main__"}, starts)

    def test_a_failing_helper_shows_no_box(self):
        rows = [
            ("the target raises", "False", "ValueError: the worker fails\n"),
            (
                "the script raises when the helper imports it",
                "True",
                "RuntimeError: the script fails in the helper\n",
            ),
        ]
        for label, fail_on_import, error in rows:
            for terminal in (False, True):
                with self.subTest(label, terminal=terminal):
                    app = self.app(FAILING_HELPER.replace("FAIL_ON_IMPORT", fail_on_import))
                    run = app.run(terminal=terminal)
                    self.assertEqual((run.status, run.stderr, run.stdout), (0, b"", b""), run)
                    self.assertEqual(app.report(), 1)
                    if terminal:
                        terminal_text = plain(run.terminal)
                        self.assertIn(error, terminal_text)
                        self.assertIn("Traceback (most recent call last):\n", terminal_text)
                        # Frames of the helper's code show that code, never the bootstrap.
                        self.assertNotIn("import sys, os\n", terminal_text)

    def test_argument_shapes(self):
        def helper(entry, *after):
            return ["-c", entry + HELPER_PROBE] + list(after)

        all_flags = [
            "-OO",
            "-dd",
            "-B",
            "-S",
            "-vv",
            "-bb",
            "-q",
            "-E",
            "-s",
            "-Werror",
            "-Wignore::DeprecationWarning",
            *bootstrap.HELPER_X_OPTIONS,
        ]
        helpers = [
            # label, arguments, the helper's sys.argv, the name its code imports
            (
                "spawn with the launcher's flags",
                ["-S", "-I"] + helper(SPAWN, FORK),
                ["-c", FORK],
                "spawn_main",
            ),
            ("spawn without flags", helper(SPAWN, FORK), ["-c", FORK], "spawn_main"),
            ("forkserver", ["-S", "-I"] + helper(FORKSERVER), ["-c"], "main"),
            ("resource tracker", ["-S", "-I"] + helper(TRACKER), ["-c"], "main"),
            ("every flag form, in order", all_flags + helper(TRACKER), ["-c"], "main"),
            ("-O -v -b once each", ["-O", "-v", "-b", "-I"] + helper(FORKSERVER), ["-c"], "main"),
        ]
        applications = [
            # label, arguments: the application runs and gets them unchanged
            ("an option -c of the application", ["-c", "settings.ini"]),
            (
                "an option -c before the helper code",
                ["-c", "settings.ini", "-c", SPAWN + ")", FORK],
            ),
            (
                "a module that multiprocessing does not start",
                ["-c", "from multiprocessing.x import y", FORK],
            ),
            ("spawn followed by an extra argument", ["-S", "-I"] + helper(SPAWN, FORK, "extra")),
            ("spawn without --multiprocessing-fork", ["-S", "-I"] + helper(SPAWN)),
            ("forkserver with --multiprocessing-fork", helper(FORKSERVER, FORK)),
            ("the code without -c", [TRACKER + "0)"]),
            ("the code not at the start", ["-c", "x = 1; " + TRACKER + "0)"]),
            ("flags in another order", ["-I", "-S"] + helper(TRACKER)),
            ("a flag given twice", ["-S", "-S"] + helper(TRACKER)),
            ("-I with -s", ["-I", "-s"] + helper(TRACKER)),
            ("a flag multiprocessing never passes", ["-u"] + helper(TRACKER)),
            ("an -X option it never passes", ["-X", "pycache_prefix=/tmp"] + helper(TRACKER)),
            ("-X dev after another -X option", ["-X", "utf8", "-X", "dev"] + helper(TRACKER)),
            ("-W after -X", ["-X", "utf8", "-Werror"] + helper(TRACKER)),
            ("-W with its value apart", ["-W", "error"] + helper(TRACKER)),
            ("-c glued to its code", ["-c" + TRACKER + "0)"]),
        ]
        written = written_flags()
        helpers += [
            ("every flag this version writes", written + helper(TRACKER), ["-c"], "main"),
            (
                "every flag this version writes, for spawn",
                written + helper(SPAWN, FORK),
                ["-c", FORK],
                "spawn_main",
            ),
        ]
        applications += [
            ("%s, which this version never writes" % " ".join(option), option + helper(TRACKER))
            for option in OPTIONS
            if not holds(written, option)
        ]
        app = self.app(APPLICATION)
        for label, args, argv, imported in helpers:
            with self.subTest(label):
                run = app.run(*args)
                self.assertEqual((run.status, run.stderr), (0, b""), run)
                self.assertEqual(
                    app.report(),
                    {
                        "who": "helper",
                        "argv": argv,
                        "globals": sorted(MODULE_ATTRIBUTES + [imported]),
                        "main_is_this_module": True,
                        "name": "__main__",
                        "zolvane": [app.launcher, app.home, os.path.join(app.home, "zolvane.py")],
                        "message_box": True,
                        "home_on_path": True,
                        "streams": [True, os.devnull],
                    },
                )
        for label, args in applications:
            with self.subTest(label):
                run = app.run(*args)
                self.assertEqual((run.status, run.stderr), (0, b""), run)
                self.assertEqual(app.report(), {"who": "application", "argv": args})

    def test_status_and_errors_of_helper_code(self):
        rows = [
            # label, the code after its entry, status, whether it ends in a traceback
            ("exit request", "raise SystemExit(7)", 7, False),
            ("exception", 'raise ValueError("helper code fails")', 1, True),
            ("syntax error", "if True", 1, True),
        ]
        app = self.app(APPLICATION)
        for label, tail, status, traceback in rows:
            code = TRACKER + ") if False else None\n" + tail
            # What python itself gives for the same code.
            python = run_python("-S", "-I", "-c", code, cwd=self.root)
            self.assertEqual(python.status, status, python)
            for terminal in (False, True):
                with self.subTest(label, terminal=terminal):
                    run = app.run("-S", "-I", "-c", code, terminal=terminal)
                    self.assertEqual((run.status, run.stderr, run.stdout), (status, b"", b""), run)
                    self.assertFalse(os.path.exists(app.report_path), "the application ran")
                    if terminal and traceback:
                        text = plain(run.terminal)
                        self.assertIn('File "<string>", line 2', text)
                        assert_traceback_as_under_python(self, text, python.stderr)


if __name__ == "__main__":
    unittest.main()
