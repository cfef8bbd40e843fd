"""The module's definition and initialisation: attributes, re-imports, traceback entries, refusals."""
import json
import os
import shutil
import unittest

import support
from support import write
from testing import prerequisites

GOOD = json.dumps({"version": "1.0", "need_copy": False, "extra": 1})
INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one "
    "interpreter per process."
)
VERSION_WARNING = (
    "compile time Python version 3.8 of module 'delvarine' does not match runtime " "version 3.9"
)
TOO_OLD = "delvarine needs CPython 3.8 or newer, this is 3.7"


class ModuleTest(support.CaseDirTest):
    def good_dir(self):
        cwd = self.make_dir()
        write(os.path.join(cwd, "__version__"), GOOD)
        return cwd

    def test_attributes_after_import(self):
        facts = self.run_compiled(
            """
            import builtins, importlib.machinery, sys, types, warnings
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                import delvarine
            spec = delvarine.__spec__
            report(
                warnings=[str(w.message) for w in caught if w.category is RuntimeWarning],
                test=delvarine.__test__, builtins=delvarine.__builtins__ is builtins,
                file=delvarine.__file__ == spec.origin and spec.origin.endswith(".so"),
                loader=delvarine.__loader__ is spec.loader
                       and isinstance(spec.loader, importlib.machinery.ExtensionFileLoader),
                package=delvarine.__package__, doc=delvarine.__doc__,
                has_path=hasattr(delvarine, "__path__"),
                callables=[n for n, v in vars(delvarine).items()
                           if callable(v) and not isinstance(v, types.ModuleType)],
                registered=sys.modules.get("delvarine") is delvarine)
            """,
            self.good_dir(),
        )
        self.assertEqual(
            facts,
            dict(
                warnings=[],
                test={},
                builtins=True,
                file=True,
                loader=True,
                package="",
                doc=None,
                has_path=False,
                callables=[],
                registered=True,
            ),
        )

    def test_idle_start_binds_json_and_shutil_when_first_read(self):
        # Nothing pending: the module takes the instances lock alone, writes nothing and binds
        # json and shutil on first read, as the reference does.
        for side, module_dir in support.SIDES:
            with self.subTest(side):
                cwd = self.make_dir()
                write(
                    os.path.join(cwd, "__version__"),
                    json.dumps({"version": "1.0", "need_copy": False}),
                )
                facts = support.run(
                    """
                    import os, sys
                    import delvarine
                    names = lambda: sorted(n for n in vars(delvarine) if not n.startswith("__"))
                    before, lazy = names(), "__getattr__" in vars(delvarine)
                    same = [delvarine.json is sys.modules["json"], delvarine.shutil is sys.modules["shutil"],
                            delvarine.os is os]
                    try:
                        delvarine.files_path
                    except AttributeError as exc:
                        missing = str(exc)
                    report(before=before, lazy=lazy, same=same, after=names(), missing=missing,
                           applied=delvarine.applied,
                           left="__getattr__" in vars(delvarine), data=delvarine.now_version_data,
                           files=sorted(os.listdir(".")))
                    """,
                    cwd,
                    module_dir,
                ).facts
                self.assertEqual(
                    facts,
                    dict(
                        before=["applied", "now_version_data", "os"],
                        lazy=True,
                        same=[True, True, True],
                        after=["applied", "json", "now_version_data", "os", "shutil"],
                        missing="module 'delvarine' has no attribute 'files_path'",
                        left=False,
                        applied=False,
                        data={"version": "1.0", "need_copy": False},
                        files=["__instances__.lock", "__version__"],
                    ),
                )

    def test_later_imports_do_not_run_the_procedure_again(self):
        cwd = self.good_dir()
        facts = self.run_compiled(
            """
            import importlib, os, sys
            import delvarine
            first = delvarine
            os.remove("__version__")  # a second run of the procedure would fail at line 5
            del sys.modules["delvarine"]
            import delvarine
            report(same=delvarine is first, reloaded=importlib.reload(delvarine) is first,
                   files=sorted(os.listdir(".")))
            """,
            cwd,
        )
        self.assertEqual(
            facts, dict(same=True, reloaded=True, files=["__instances__.lock", "__version__.lock"])
        )

    def test_failed_import_then_good_import_runs_the_procedure_again(self):
        cwd = self.make_dir()
        write(os.path.join(cwd, "update/update/mod.py"), "new")
        os.mkdir(os.path.join(cwd, "site-packages"))
        facts = self.run_compiled(
            """
            try:
                import delvarine
            except FileNotFoundError as exc:
                failure = entries(exc)[-1]
            with open("__version__", "w") as out:
                out.write('{"version": 4, "need_copy": true}')
            import delvarine
            with open("__version__") as data:
                report(failure=failure, data=delvarine.now_version_data, version_file=data.read(),
                       copied=open("site-packages/mod.py").read())
            """,
            cwd,
        )
        self.assertEqual(
            facts,
            dict(
                failure=["delvarine.py", 5, "init delvarine"],
                data={"version": 4, "need_copy": True},
                version_file='{"version": 4, "need_copy": false}',
                copied="new",
            ),
        )

    def test_cline_in_traceback_switch(self):
        for name, setup, expected_switch, function in [
            ("absent: created as False", "", False, r"init delvarine"),
            (
                "True shows the implementation line",
                "runtime.cline_in_traceback = True",
                True,
                r"init delvarine \(delvarine\.cpp:\d+\)",
            ),
            (
                "a true object shows it too",
                "runtime.cline_in_traceback = 1",
                1,
                r"init delvarine \(delvarine\.cpp:\d+\)",
            ),
        ]:
            with self.subTest(name):
                facts = self.run_compiled(
                    """
                    import sys, types
                    runtime = sys.modules["extension_runtime"] = types.ModuleType("extension_runtime")
                    {setup}
                    try:
                        import delvarine
                    except FileNotFoundError as exc:
                        report(last=entries(exc)[-1], switch=runtime.cline_in_traceback,
                               kept=sys.modules["extension_runtime"] is runtime)
                    """.format(
                        setup=setup
                    )
                )
                self.assertEqual(facts["switch"], expected_switch)
                self.assertTrue(facts["kept"])
                self.assertEqual(facts["last"][:2], ["delvarine.py", 5])
                self.assertRegex(facts["last"][2], "^" + function + "$")

    def test_no_switch_before_the_first_traceback_entry(self):
        facts = self.run_compiled(
            """
            import sys, delvarine
            report(has_switch=hasattr(sys.modules["extension_runtime"], "cline_in_traceback"))
            """,
            self.good_dir(),
        )
        self.assertEqual(facts, dict(has_switch=False))

    def test_failures_at_one_line_share_a_code_object(self):
        cwd = self.make_dir()
        facts = self.run_compiled(
            """
            codes = []
            for content in (None, None, '["not an object"]'):
                if content:
                    with open("__version__", "w") as out:
                        out.write(content)
                try:
                    import delvarine
                except Exception as exc:
                    tb = exc.__traceback__
                    while tb.tb_frame.f_code.co_name != "init delvarine":
                        tb = tb.tb_next
                    codes.append(tb.tb_frame.f_code)
            report(shared=codes[0] is codes[1], other_line=codes[2] is not codes[0],
                   first_lines=[c.co_firstlineno for c in codes])
            """,
            cwd,
        )
        self.assertEqual(facts, dict(shared=True, other_line=True, first_lines=[5, 5, 6]))

    def test_traceback_as_printed(self):
        # With delvarine.py in the working folder, where linecache finds it, the entry shows
        # that line and nothing under it: the entry has no columns (from 3.11 on a traceback
        # marks the columns of the code that made an entry).
        cwd = self.make_dir()
        shutil.copy(os.environ["DELVARINE_REFERENCE"], cwd)
        facts = self.run_compiled(
            """
            import traceback
            try:
                import delvarine
            except FileNotFoundError as exc:
                report(printed=traceback.format_exception(type(exc), exc, exc.__traceback__))
            """,
            cwd,
        )
        self.assertEqual(
            "".join(facts["printed"][-2:]).splitlines(),
            [
                '  File "delvarine.py", line 5, in init delvarine',
                '    now_version_data = json.load(open("__version__", "r", encoding="utf-8"))',
                "FileNotFoundError: [Errno 2] No such file or directory: '__version__'",
            ],
        )

    def test_failure_while_handling_another_exception_chains_as_the_reference(self):
        # The error's context is what was handled where it was raised: the caller's exception,
        # or the one the json module replaced (StopIteration, suppressed).
        code = """
            try:
                raise LookupError("handled")
            except LookupError as handled:
                try:
                    import delvarine
                except Exception as exc:
                    report(error=type(exc).__name__, context=repr(exc.__context__),
                           suppressed=exc.__suppress_context__, cause=repr(exc.__cause__),
                           handled_context=repr(handled.__context__))
            """
        for name, version_file in [
            ("no version file", None),
            ("invalid JSON", '{"version": '),
            ("top-level array", '["version"]'),
        ]:
            with self.subTest(name):
                seen = {}
                for side, module_dir in support.SIDES:
                    cwd = self.make_dir()
                    if version_file:
                        write(os.path.join(cwd, "__version__"), version_file)
                    seen[side] = support.run(code, cwd, module_dir).facts
                self.assertIsNotNone(seen["compiled"])
                self.assertEqual(seen["compiled"], seen["reference"])

    def test_builtins_without_open(self):
        cwd = self.good_dir()
        facts = self.run_compiled(
            """
            import builtins
            del builtins.open
            try:
                import delvarine
            except NameError as exc:
                tb = exc.__traceback__
                while tb.tb_next:
                    tb = tb.tb_next
                report(message=str(exc), last=entries(exc)[-1],
                       procedure_ran="json" in tb.tb_frame.f_globals)
            """,
            cwd,
        )
        self.assertEqual(
            facts,
            dict(
                message="name 'open' is not defined",
                last=["delvarine.py", 1, "init delvarine"],
                procedure_ran=False,
            ),
        )
        with open(os.path.join(cwd, "__version__")) as data:
            self.assertEqual(data.read(), GOOD)

    def test_second_interpreter_is_refused(self):
        for name, version_file in [("after a good import", GOOD), ("after a failed import", None)]:
            with self.subTest(name):
                cwd = self.make_dir()
                if version_file:
                    write(os.path.join(cwd, "__version__"), version_file)
                # A legacy subinterpreter, which shares the GIL: an isolated one (the default
                # from 3.12 on) refuses every module that does not declare support for it,
                # before the module's own check runs.
                facts = self.run_compiled(
                    """
                    try:
                        import delvarine
                        first = "imported"
                    except FileNotFoundError:
                        first = "failed"
                    code = "import sys; sys.path.insert(0, %r); import delvarine" % _sys.path[0]
                    if _sys.version_info >= (3, 13):
                        import _interpreters
                        failure = _interpreters.run_string(_interpreters.create("legacy"), code)
                        second = failure and "<class '%s'>: %s" % (failure.type.__name__, failure.msg)
                    else:
                        import _xxsubinterpreters as interpreters
                        legacy = {"isolated": False} if _sys.version_info >= (3, 12) else {}
                        try:
                            interpreters.run_string(interpreters.create(**legacy), code)
                            second = None
                        except interpreters.RunFailedError as exc:
                            second = str(exc)
                    report(first=first, second=second)
                    """,
                    cwd,
                )
                self.assertEqual(facts["first"], "imported" if version_file else "failed")
                self.assertEqual(facts["second"], "<class 'ImportError'>: " + INTERPRETER_CHANGE)

    def test_another_module_object_is_not_initialised(self):
        facts = self.run_compiled(
            """
            import _imp, importlib.util, sys
            spec = importlib.util.find_spec("delvarine")
            first, second = _imp.create_dynamic(spec), _imp.create_dynamic(spec)
            _imp.exec_dynamic(first)
            try:
                _imp.exec_dynamic(second)
                error = None
            except RuntimeError as exc:
                error = str(exc)
            report(distinct=first is not second, error=error, first_ran="__test__" in vars(first))
            """,
            self.good_dir(),
        )
        self.assertEqual(
            facts,
            dict(
                distinct=True,
                first_ran=True,
                error="Module 'delvarine' has already been imported. Re-initialisation is not supported.",
            ),
        )

    def test_spec_attributes_copied_by_create(self):
        facts = self.run_compiled(
            """
            import _imp, importlib.util, types
            found = importlib.util.find_spec("delvarine")
            def create(**attributes):
                module = _imp.create_dynamic(types.SimpleNamespace(name="delvarine",
                                                                   origin=found.origin, **attributes))
                return {k: repr(v) for k, v in vars(module).items()
                        if k in ("__loader__", "__file__", "__package__", "__path__", "__name__")}
            class Raising:
                name, origin = "delvarine", found.origin
                @property
                def loader(self):
                    raise ValueError("no loader here")
            try:
                _imp.create_dynamic(Raising())
                raising = None
            except ValueError as exc:
                raising = str(exc)
            report(full=create(loader="L", parent="P", submodule_search_locations=["S"]),
                   no_path=create(loader="L", parent="P", submodule_search_locations=None),
                   bare=create(), origin=repr(found.origin), raising=raising)
            """,
            self.good_dir(),
        )
        origin = facts["origin"]
        self.assertEqual(
            facts["full"],
            {
                "__name__": "'delvarine'",
                "__loader__": "'L'",
                "__file__": origin,
                "__package__": "'P'",
                "__path__": "['S']",
            },
        )
        self.assertEqual(
            facts["no_path"],
            {
                "__name__": "'delvarine'",
                "__loader__": "'L'",
                "__file__": origin,
                "__package__": "'P'",
            },
        )
        self.assertEqual(
            facts["bare"],
            {
                "__name__": "'delvarine'",
                "__loader__": "None",
                "__file__": origin,
                "__package__": "None",
            },
        )
        self.assertEqual(facts["raising"], "no loader here")

    @prerequisites.applies(
        not support.STABLE,
        "the stable build is made for every version from 3.8 on: none to warn of",
    )
    # The version matrix's interpreters come from pyenv, which CI may not have.
    @prerequisites.needs("a CPython 3.9 to load the 3.8 module into", support.PYTHON39, ci=False)
    def test_other_runtime_version_warns(self):
        # 3.9 loads an extension under the plain ".so" name too.
        module_dir = self.make_dir()
        shutil.copy(support.MODULE, os.path.join(module_dir, "delvarine.so"))
        for name, action in [
            ("warning shown, import goes on", "always"),
            ("warning as error fails the import", "error"),
        ]:
            with self.subTest(name):
                facts = self.run_compiled(
                    """
                    import sys, warnings
                    with warnings.catch_warnings(record=True) as caught:
                        warnings.simplefilter({action!r})
                        try:
                            import delvarine
                            error = None
                        except RuntimeWarning as exc:
                            error = [str(exc), [e[2] for e in entries(exc)]]
                    report(version=sys.version_info[:2], error=error,
                           warnings=[str(w.message) for w in caught if w.category is RuntimeWarning],
                           imported="delvarine" in sys.modules)
                    """.format(
                        action=action
                    ),
                    self.good_dir(),
                    module_dir=module_dir,
                    python=support.PYTHON39,
                )
                self.assertEqual(facts["version"], [3, 9])
                if action == "always":
                    self.assertEqual(
                        facts,
                        dict(version=[3, 9], error=None, imported=True, warnings=[VERSION_WARNING]),
                    )
                else:
                    message, functions = facts["error"]
                    self.assertEqual(message, VERSION_WARNING)
                    self.assertNotIn("init delvarine", functions)
                    self.assertFalse(facts["imported"])

    @prerequisites.applies(
        support.STABLE, "the 3.8 build's file name is one that only CPython 3.8 loads"
    )
    @prerequisites.needs("a CPython 3.7 to load the stable module into", support.PYTHON37, ci=False)
    def test_older_runtime_is_refused(self):
        cwd = self.make_dir()
        write(os.path.join(cwd, "__version__"), json.dumps({"version": "1.0", "need_copy": True}))
        write(os.path.join(cwd, "update/update/mod.py"), "new")
        facts = self.run_compiled(
            """
            import os, sys
            try:
                import delvarine
                error = None
            except ImportError as exc:
                error = [type(exc).__name__, str(exc), [e[2] for e in entries(exc)]]
            report(version=sys.version_info[:2], error=error, imported="delvarine" in sys.modules,
                   files=sorted(os.listdir(".")))
            """,
            cwd,
            python=support.PYTHON37,
        )
        self.assertEqual(facts["version"], [3, 7])
        message, functions = facts["error"][1:]
        self.assertEqual(facts["error"][0], "ImportError")
        self.assertEqual(message, TOO_OLD)
        self.assertNotIn("init delvarine", functions)
        # Refused before anything of the procedure: no lock file, nothing applied.
        self.assertEqual((facts["imported"], facts["files"]), (False, ["__version__", "update"]))
        self.assertFalse(os.path.exists(os.path.join(cwd, "site-packages")))


if __name__ == "__main__":
    unittest.main()
