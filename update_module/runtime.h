// Module state and the runtime layer in whose terms the update procedure runs.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

// The one switch between the two builds of the same procedure. Without Py_LIMITED_API the module
// is built for CPython 3.8 alone and reaches into its internals where they are faster; with
// Py_LIMITED_API=0x03080000 it is the stable build, one file for every CPython from 3.8 on, which
// uses only the stable ABI. The stable ABI has functions for what CPython 3.8 gives as macros;
// they stand in for them here, so that the procedure's code is the same for both builds.
#ifdef Py_LIMITED_API
#ifndef Py_XSETREF
#define Py_XSETREF(slot, value)       \
  do {                                \
    PyObject* delvarine_old = (slot); \
    (slot) = (value);                 \
    Py_XDECREF(delvarine_old);        \
  } while (0)
#endif
// Only ever used to fill a new tuple's empty slots, where the two mean the same.
#define PyTuple_SET_ITEM(tuple, index, item) ((void)PyTuple_SetItem((tuple), (index), (item)))
#define PyTuple_GET_ITEM(tuple, index) PyTuple_GetItem((tuple), (index))
#define PyTuple_GET_SIZE(tuple) PyTuple_Size(tuple)
#define PyList_GET_ITEM(list, index) PyList_GetItem((list), (index))
#define PyList_GET_SIZE(list) PyList_Size(list)
#define PyBytes_AS_STRING(bytes) PyBytes_AsString(bytes)
#define PyBytes_GET_SIZE(bytes) PyBytes_Size(bytes)
#endif

namespace delvarine {

// Owns one reference; releases it on every path out of a scope.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : object_(owned) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(other.release()) {}
  Ref& operator=(Ref&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  PyObject* release() {
    PyObject* owned = object_;
    object_ = nullptr;
    return owned;
  }
  void reset(PyObject* owned = nullptr) {
    PyObject* old = object_;
    object_ = owned;
    Py_XDECREF(old);
  }

 private:
  PyObject* object_ = nullptr;
};

// The names and texts the module uses, in the order they are made. An X-macro keeps each
// name beside its text, so that the enumeration and the table cannot drift apart.
#define DELVARINE_NAMES(INTERNED, PLAIN)            \
  INTERNED(kClineInTraceback, "cline_in_traceback") \
  INTERNED(kDumps, "dumps")                         \
  INTERNED(kEncoding, "encoding")                   \
  INTERNED(kExtractToFolder, "extract_to_folder")   \
  INTERNED(kFile, "file")                           \
  INTERNED(kFilesPath, "files_path")                \
  INTERNED(kGet, "get")                             \
  INTERNED(kGetattr, "__getattr__")                 \
  INTERNED(kInitializing, "_initializing")          \
  INTERNED(kInstalled, "installed")                 \
  INTERNED(kJoin, "join")                           \
  INTERNED(kJson, "json")                           \
  INTERNED(kListdir, "listdir")                     \
  INTERNED(kLoad, "load")                           \
  INTERNED(kNeedCopy, "need_copy")                  \
  INTERNED(kNowVersionData, "now_version_data")     \
  INTERNED(kOpen, "open")                           \
  INTERNED(kOs, "os")                               \
  INTERNED(kPath, "path")                           \
  INTERNED(kPrint, "print")                         \
  INTERNED(kReadMode, "r")                          \
  INTERNED(kShutil, "shutil")                       \
  INTERNED(kSpec, "__spec__")                       \
  INTERNED(kTestName, "__test__")                   \
  INTERNED(kUpdate, "update")                       \
  INTERNED(kVersionFile, "__version__")             \
  INTERNED(kVersion, "version")                     \
  INTERNED(kWork, "work")                           \
  INTERNED(kDelvarine, "delvarine")                 \
  PLAIN(kCopyFileText, "copy file")                 \
  PLAIN(kSitePackages, "./site-packages")           \
  PLAIN(kExtractFolder, "./update")                 \
  PLAIN(kUtf8, "utf-8")                             \
  PLAIN(kVersionPath, "./__version__")              \
  PLAIN(kLockPath, "./__version__.lock")            \
  PLAIN(kInstancesPath, "./__instances__.lock")     \
  PLAIN(kFailurePath, "./update/last-failure.txt")  \
  PLAIN(kCurrentFolder, ".")                        \
  PLAIN(kSpace, " ")

enum Name : int {
#define DELVARINE_NAME(name, text) name,
  DELVARINE_NAMES(DELVARINE_NAME, DELVARINE_NAME)
#undef DELVARINE_NAME
      kNameCount
};

// Process-wide; filled by each run of the initialisation and never torn down.
struct ModuleState {
  PyObject* globals = nullptr;   // the module's dictionary
  PyObject* builtins = nullptr;  // the builtins module
  PyObject* runtime = nullptr;   // the shared "extension_runtime" module
  PyObject* emptyTuple = nullptr;
  PyObject* names[kNameCount] = {};
  Py_hash_t hashes[kNameCount] = {};
  PyObject* readArgs = nullptr;  // ("__version__", "r")
  PyObject* getArgs = nullptr;   // ("need_copy",)
  PyObject* open = nullptr;      // built-ins fetched once per run
  PyObject* print = nullptr;
};
extern ModuleState state;

// The module's str for `name`, made once by MakeConstants.
inline PyObject* Str(Name name) { return state.names[name]; }

// Where a step failed: the implementation source and line, and the Python line of delvarine.py.
struct Failure {
  const char* file = nullptr;
  int cline = 0;
  int pyline = 0;
};

constexpr const char* BaseName(const char* path) {
  const char* base = path;
  for (; *path; ++path) {
    if (*path == '/' || *path == '\\') base = path + 1;
  }
  return base;
}

// Leaves the enclosing `bool f(..., Failure& where)` with the exception set when `ok` is false.
#define DELVARINE_REQUIRE(ok, pythonLine)                                                    \
  do {                                                                                       \
    if (!(ok)) {                                                                             \
      where = ::delvarine::Failure{::delvarine::BaseName(__FILE__), __LINE__, (pythonLine)}; \
      return false;                                                                          \
    }                                                                                        \
  } while (0)

// A namespace lookup cache: the namespace's version tag at the last lookup and the (borrowed)
// object then found, or none when the name was absent. The stable build has no version tag to
// read and looks the name up every time.
struct LookupCache {
  uint64_t tag = 0;
  PyObject* value = nullptr;
};

// Each expansion is its own use site with its own cache.
#define DELVARINE_GLOBAL(name)                 \
  ::delvarine::LookupGlobal(                   \
      []() -> ::delvarine::LookupCache& {      \
        static ::delvarine::LookupCache cache; \
        return cache;                          \
      }(),                                     \
      (name))

// Runtime layer: each returns a new reference, or nullptr with an exception set.
bool MakeConstants();
PyObject* ImportByName(PyObject* name);
PyObject* LookupGlobal(LookupCache& cache, Name name);
PyObject* LookupBuiltin(PyObject* name);
PyObject* FetchAttribute(PyObject* object, PyObject* name);
PyObject* FetchAttributeQuiet(PyObject* object, PyObject* name);  // nullptr, no error: absent
PyObject* CallGuarded(PyObject* callable, PyObject* args, PyObject* kwargs);
PyObject* CallPositional(PyObject* callable, PyObject* const* args, Py_ssize_t count);
PyObject* FetchDictItem(PyObject* dict, PyObject* key);
bool MatchesException(PyObject* raised, PyObject* expected);
void AddTracebackEntry(const Failure& where);
// The running interpreter, as a number that no other interpreter of the process has while the
// module is loaded; -1 with an exception set when there is none.
int64_t CurrentInterpreter();
// The 3.8 build warns when the runtime is another version; the stable build refuses one older
// than 3.8 with an ImportError. -1 with the exception set when the import must fail.
int CheckRuntimeVersion();

}  // namespace delvarine
