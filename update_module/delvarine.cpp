// The extension module `delvarine`: importing it applies a staged update (delvarine.py is the
// same procedure in Python, with the line numbers that traceback entries carry).
#include <initializer_list>

#include "apply.h"
#include "failure.h"
#include "locks.h"
#include "runtime.h"

namespace delvarine {
namespace {

int64_t interpreterId = -1;  // the interpreter that first created the module
PyObject* moduleSlot = nullptr;
// __instances__.lock, held shared from the first start of the process until it ends.
files::LockFile instancesLock;

#define GLOBAL DELVARINE_GLOBAL
#define REQUIRE DELVARINE_REQUIRE

bool Store(PyObject* dict, Name name, PyObject* value) {
  return PyDict_SetItem(dict, Str(name), value) == 0;
}

// {"encoding": "utf-8"}, for both opens of the version file.
PyObject* EncodingKeywords() {
  Ref keywords(PyDict_New());
  if (!keywords || !Store(keywords.get(), kEncoding, Str(kUtf8))) return nullptr;
  return keywords.release();
}

PyObject* CallWithTwo(PyObject* callable, PyObject* first, PyObject* second) {
  PyObject* args[] = {first, second};
  return CallPositional(callable, args, 2);
}

// os.<name>
PyObject* OsAttribute(Name name) {
  Ref os(GLOBAL(kOs));
  return os ? FetchAttribute(os.get(), Str(name)) : nullptr;
}

// os.path.<name>
PyObject* OsPath(Name name) {
  Ref path(OsAttribute(kPath));
  return path ? FetchAttribute(path.get(), Str(name)) : nullptr;
}

// os.path.join(files_path, file)
PyObject* SourcePath() {
  Ref join(OsPath(kJoin));
  Ref filesPath(join ? GLOBAL(kFilesPath) : nullptr);
  Ref file(filesPath ? GLOBAL(kFile) : nullptr);
  return file ? CallWithTwo(join.get(), filesPath.get(), file.get()) : nullptr;
}

// os.path.join("./site-packages", file)
PyObject* DestinationPath() {
  Ref join(OsPath(kJoin));
  Ref file(join ? GLOBAL(kFile) : nullptr);
  return file ? CallWithTwo(join.get(), Str(kSitePackages), file.get()) : nullptr;
}

// print("copy file", source path, destination path)
bool SayCopy(apply::Update& update, int line, Failure& where) {
  Ref source(SourcePath());
  REQUIRE(source, line);
  Ref destination(DestinationPath());
  REQUIRE(destination, line);
  PyObject* texts[] = {Str(kCopyFileText), source.get(), destination.get()};
  REQUIRE(update.Say(texts, 3), line);
  return true;
}

// The staged entry `file` into its place: copied beside it, or swapped in (the update's phase).
bool CopyInto(apply::Update& update, int line, Failure& where) {
  Ref file(GLOBAL(kFile));
  REQUIRE(file, line);
  Ref source(SourcePath());
  REQUIRE(source, line);
  Ref destination(DestinationPath());
  REQUIRE(destination, line);
  REQUIRE(update.Copy(file.get(), source.get(), destination.get()), line);
  return true;
}

bool ImportInto(Name module, int line, Failure& where) {
  Ref imported(ImportByName(Str(module)));
  REQUIRE(imported, line);
  REQUIRE(Store(state.globals, module, imported.get()), line);
  return true;
}

bool ReadVersionFile(Failure& where) {
  Ref json(GLOBAL(kJson));
  REQUIRE(json, 5);
  Ref load(FetchAttribute(json.get(), Str(kLoad)));
  REQUIRE(load, 5);
  Ref keywords(EncodingKeywords());
  REQUIRE(keywords, 5);
  Ref file(CallGuarded(state.open, state.readArgs, keywords.get()));
  REQUIRE(file, 5);
  PyObject* args[] = {file.get()};
  Ref data(CallPositional(load.get(), args, 1));
  file.reset();  // closes the version file before anything else happens
  REQUIRE(data, 5);
  REQUIRE(Store(state.globals, kNowVersionData, data.get()), 5);
  return true;
}

// Whether the pending flag is set and this start may apply the update.
bool ReadPendingFlag(locks::Start& start, apply::Update& update, bool& applies, Failure& where) {
  Ref data(GLOBAL(kNowVersionData));
  REQUIRE(data, 6);
  Ref get(FetchAttribute(data.get(), Str(kGet)));
  REQUIRE(get, 6);
  Ref flag(CallGuarded(get.get(), state.getArgs, nullptr));
  REQUIRE(flag, 6);
  int truth = PyObject_IsTrue(flag.get());
  REQUIRE(truth >= 0, 6);
  applies = false;
  if (!truth) return true;
  Ref record(GLOBAL(kNowVersionData));
  REQUIRE(record, 6);
  REQUIRE(start.MayApply(record.get(), applies), 6);
  if (applies) REQUIRE(update.Prepare(record.get(), start.work(), start.workPath(), start), 6);
  return true;
}

bool CopyStagedEntry(apply::Update& update, Failure& where) {
  Ref file(GLOBAL(kFile));
  REQUIRE(file, 10);
  PyObject* texts[] = {file.get()};
  REQUIRE(update.Say(texts, 1), 10);

  Ref source(SourcePath());
  REQUIRE(source, 11);
  bool isFolder = false;
  REQUIRE(apply::IsFolder(source.get(), isFolder), 11);
  if (!isFolder) return SayCopy(update, 20, where) && CopyInto(update, 21, where);
  Ref destination(DestinationPath());
  REQUIRE(destination, 12);
  if (apply::Exists(destination.get())) {
    Ref name(GLOBAL(kFile));
    REQUIRE(name, 13);
    Ref replaced(DestinationPath());
    REQUIRE(replaced, 13);
    REQUIRE(update.Remove(name.get(), replaced.get()), 13);
    return SayCopy(update, 14, where) && CopyInto(update, 15, where);
  }
  return SayCopy(update, 17, where) && CopyInto(update, 18, where);
}

// Walks the staged names once to copy each entry beside its place, then again to swap the
// copies in: nothing installed changes until every copy is complete.
bool CopyStaged(apply::Update& update, Failure& where) {
  REQUIRE(Store(state.globals, kExtractToFolder, Str(kExtractFolder)), 7);

  Ref join(OsPath(kJoin));
  REQUIRE(join, 8);
  Ref folder(GLOBAL(kExtractToFolder));
  REQUIRE(folder, 8);
  Ref filesPath(CallWithTwo(join.get(), folder.get(), Str(kUpdate)));
  REQUIRE(filesPath, 8);
  REQUIRE(Store(state.globals, kFilesPath, filesPath.get()), 8);

  Ref listdir(OsAttribute(kListdir));
  REQUIRE(listdir, 9);
  Ref staged(GLOBAL(kFilesPath));
  REQUIRE(staged, 9);
  REQUIRE(apply::CheckStaging(staged.get()), 9);
  PyObject* args[] = {staged.get()};
  Ref names(CallPositional(listdir.get(), args, 1));
  REQUIRE(names, 9);
  for (apply::Phase phase : {apply::Phase::kCopy, apply::Phase::kSwap}) {
    bool proceed = true;
    REQUIRE(update.Begin(phase, names.get(), proceed), 9);
    if (!proceed) return true;  // another instance started: the update stays pending
    Ref entries(PyObject_GetIter(names.get()));
    REQUIRE(entries, 9);
    for (;;) {
      Ref name(PyIter_Next(entries.get()));
      if (!name) break;
      REQUIRE(Store(state.globals, kFile, name.get()), 9);
      if (!CopyStagedEntry(update, where)) return false;
    }
    REQUIRE(!PyErr_Occurred(), 9);
  }
  REQUIRE(update.End(), 9);
  return true;
}

// {"version": now_version_data["version"], "need_copy": False}
bool MakeRecord(Ref& record, Failure& where) {
  Ref data(GLOBAL(kNowVersionData));
  REQUIRE(data, 22);
  Ref version(PyDict_CheckExact(data.get()) ? FetchDictItem(data.get(), Str(kVersion))
                                            : PyObject_GetItem(data.get(), Str(kVersion)));
  REQUIRE(version, 22);
  record.reset(PyDict_New());
  REQUIRE(record, 22);
  REQUIRE(Store(record.get(), kVersion, version.get()), 22);
  REQUIRE(Store(record.get(), kNeedCopy, Py_False), 22);
  return true;
}

bool WriteVersionRecord(locks::Start& start, apply::Update& update, Failure& where) {
  Ref record;
  if (!MakeRecord(record, where)) return false;
  REQUIRE(update.active() ? update.Commit(record.get()) : start.Commit(record.get()), 22);
  return true;
}

// After an idle start json and shutil are bound when first read, through the module's
// __getattr__, which goes once both are: an idle start imports neither (docs/updates.md).
bool lazyJson = false, lazyShutil = false;

PyObject* LazyAttribute(PyObject*, PyObject* name) {
  for (Name lazy : {kJson, kShutil}) {
    bool& pending = lazy == kJson ? lazyJson : lazyShutil;
    if (!pending || !PyUnicode_Check(name) || PyUnicode_Compare(name, Str(lazy)) != 0) continue;
    Ref module(ImportByName(Str(lazy)));
    if (!module || !Store(state.globals, lazy, module.get())) return nullptr;
    pending = false;
    if (!lazyJson && !lazyShutil && PyDict_DelItem(state.globals, Str(kGetattr)) < 0) PyErr_Clear();
    return module.release();
  }
  if (!PyErr_Occurred()) {
    PyErr_Format(PyExc_AttributeError, "module '%U' has no attribute '%S'", Str(kDelvarine), name);
  }
  return nullptr;
}

PyMethodDef lazyAttribute = {"__getattr__", LazyAttribute, METH_O, nullptr};

// Nothing pending: the record read, os bound, json and shutil left for their first reader.
bool BindIdle(PyObject* record, Failure& where) {
  if (!ImportInto(kOs, 3, where)) return false;
  Ref getattr(PyCFunction_NewEx(&lazyAttribute, nullptr, Str(kDelvarine)));
  REQUIRE(getattr, 3);
  REQUIRE(Store(state.globals, kGetattr, getattr.get()), 3);
  lazyJson = lazyShutil = true;
  REQUIRE(Store(state.globals, kNowVersionData, record), 5);
  return true;
}

// Whether this start applied an update: the module's `applied`, bound by the epilogue.
bool applies = false;

// The module body.
bool RunUpdateProcedure(locks::Start& start, apply::Update& update, Failure& where) {
  lazyJson = lazyShutil = false;
  applies = false;
  bool idle = false;
  Ref record;
  REQUIRE(start.Idle(idle, record), 5);
  if (idle) return BindIdle(record.get(), where);
  if (!ImportInto(kJson, 1, where) || !ImportInto(kShutil, 2, where) ||
      !ImportInto(kOs, 3, where)) {
    return false;
  }
  REQUIRE(start.Hold(), 4);
  if (!ReadVersionFile(where) || !ReadPendingFlag(start, update, applies, where)) return false;
  if (applies && !CopyStaged(update, where)) return false;
  if (applies && !update.active()) {
    applies = false;
    start.Defer();
  }
  return WriteVersionRecord(start, update, where);
}

// Copies the spec's attribute into the module's dictionary, skipping an absent one.
bool CopySpecAttribute(PyObject* spec, const char* from, PyObject* dict, const char* to,
                       bool skipNone) {
  Ref value(PyObject_GetAttrString(spec, from));
  if (!value) {
    if (!MatchesException(PyErr_Occurred(), PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
  }
  if (skipNone && value.get() == Py_None) return true;
  return PyDict_SetItemString(dict, to, value.get()) == 0;
}

PyObject* CreateModule(PyObject* spec, PyModuleDef*) {
  int64_t current = CurrentInterpreter();
  if (interpreterId == -1) {
    interpreterId = current;
    if (current == -1) return nullptr;
  } else if (current != interpreterId) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  if (moduleSlot) {
    Py_INCREF(moduleSlot);
    return moduleSlot;
  }
  Ref name(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  Ref module(PyModule_NewObject(name.get()));
  if (!module) return nullptr;
  PyObject* dict = PyModule_GetDict(module.get());
  if (!dict || !CopySpecAttribute(spec, "loader", dict, "__loader__", false) ||
      !CopySpecAttribute(spec, "origin", dict, "__file__", false) ||
      !CopySpecAttribute(spec, "parent", dict, "__package__", false) ||
      !CopySpecAttribute(spec, "submodule_search_locations", dict, "__path__", true)) {
    return nullptr;
  }
  return module.release();
}

// A new reference to the module the interpreter's table holds under `name`, made when missing.
PyObject* AddModule(const char* name) {
  PyObject* module = PyImport_AddModule(name);
  Py_XINCREF(module);
  return module;
}

PyObject* PackStrings(Name first, Name second) { return PyTuple_Pack(2, Str(first), Str(second)); }

// Prologue steps that come before the constants exist; a failure here adds no traceback entry.
bool Prepare(PyObject* module) {
  PyObject* dict = PyModule_GetDict(module);
  if (!dict) return false;
  Py_INCREF(dict);
  Py_XSETREF(state.globals, dict);
  PyObject* builtins = AddModule("builtins");
  if (!builtins) return false;
  Py_XSETREF(state.builtins, builtins);
  PyObject* runtime = AddModule("extension_runtime");
  if (!runtime) return false;
  Py_XSETREF(state.runtime, runtime);
  if (PyObject_SetAttrString(module, "__builtins__", state.builtins) < 0) return false;
  if (CheckRuntimeVersion() < 0) return false;
  PyObject* empty = PyTuple_New(0);
  if (!empty) return false;
  Py_XSETREF(state.emptyTuple, empty);
  return MakeConstants();
}

bool SetReplacing(PyObject*& slot, PyObject* value) {
  if (!value) return false;
  Py_XSETREF(slot, value);
  return true;
}

// Prologue steps that take the error path with a traceback entry at line 1.
bool Register(PyObject* module, Failure& where) {
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* existing = PyDict_GetItemWithError(modules, Str(kDelvarine));
  REQUIRE(existing || !PyErr_Occurred(), 1);
  if (!existing) REQUIRE(PyDict_SetItem(modules, Str(kDelvarine), module) == 0, 1);
  REQUIRE(SetReplacing(state.open, LookupBuiltin(Str(kOpen))), 1);
  REQUIRE(SetReplacing(state.print, LookupBuiltin(Str(kPrint))), 1);
  REQUIRE(SetReplacing(state.readArgs, PackStrings(kVersionFile, kReadMode)), 1);
  REQUIRE(SetReplacing(state.getArgs, PyTuple_Pack(1, Str(kNeedCopy))), 1);
  return true;
}

bool Epilogue(Failure& where) {
  Ref test(PyDict_New());
  REQUIRE(test, 1);
  REQUIRE(Store(state.globals, kTestName, test.get()), 1);
  // applied = __start.update is not None: whether this start applied an update.
  REQUIRE(PyDict_SetItemString(state.globals, "applied", applies ? Py_True : Py_False) == 0, 33);
  return true;
}

int ExecModule(PyObject* module) {
  if (moduleSlot) {
    if (moduleSlot == module) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'delvarine' has already been imported. Re-initialisation is not "
                    "supported.");
    return -1;
  }
  Py_INCREF(module);
  moduleSlot = module;

  Failure where;
  if (!Prepare(module)) {
    Py_CLEAR(moduleSlot);
    return -1;
  }
  bool succeeded = false;
  {
    // The procedure's locks and update live for this import; only the instances lock outlives
    // it. A pending exception is left as it is.
    locks::Start start(instancesLock);
    apply::Update update;
    succeeded =
        Register(module, where) && RunUpdateProcedure(start, update, where) && Epilogue(where);
    if (!succeeded && update.active()) update.Undo();
    start.Release();
    // Once the copies are gone: a full disk has room for the record again.
    if (!succeeded) failure::Record(start.record());
  }
  if (succeeded) return 0;
  AddTracebackEntry(where);
  Py_CLEAR(moduleSlot);
  return -1;
}

PyMethodDef methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(CreateModule)},
    {Py_mod_exec, reinterpret_cast<void*>(ExecModule)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "delvarine",
    nullptr,  // no documentation: __doc__ is None
    0,        // all state is process-wide
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace delvarine

// The one export; everything else stays hidden (-fvisibility=hidden), so that modules sharing a
// process cannot clash.
#if defined(__GNUC__) && !defined(_WIN32)
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_delvarine();
#endif

PyMODINIT_FUNC PyInit_delvarine() { return PyModuleDef_Init(&delvarine::definition); }
