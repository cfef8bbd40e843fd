#include "runtime.h"

#ifndef Py_LIMITED_API
#include <frameobject.h>
#endif

#include <algorithm>
#include <cstring>

namespace delvarine {

ModuleState state;

namespace {

struct Constant {
  const char* text;
  bool interned;
};

// Indexed by Name.
const Constant kConstants[kNameCount] = {
#define DELVARINE_INTERNED(name, text) {text, true},
#define DELVARINE_PLAIN(name, text) {text, false},
    DELVARINE_NAMES(DELVARINE_INTERNED, DELVARINE_PLAIN)
#undef DELVARINE_INTERNED
#undef DELVARINE_PLAIN
};

#ifndef Py_LIMITED_API
const char kRecursionWhere[] = " while calling a Python object";

uint64_t VersionTag(PyObject* dict) {
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

PyObject* CheckResult(PyObject* result) {
  if (!result && !PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
  }
  return result;
}

// A built-in that takes no argument (arg nullptr) or exactly one object.
PyObject* CallDirect(PyObject* function, PyObject* arg) {
  PyCFunction entry = PyCFunction_GET_FUNCTION(function);
  PyObject* self = PyCFunction_GET_SELF(function);
  if (Py_EnterRecursiveCall(kRecursionWhere)) return nullptr;
  PyObject* result = entry(self, arg);
  Py_LeaveRecursiveCall();
  return CheckResult(result);
}
#endif

// The runtime's version as PY_VERSION_HEX would give it (the release level left out), read
// from Py_GetVersion() once.
unsigned long RuntimeVersion() {
  static unsigned long version = 0;
  if (version) return version;
  const char* text = Py_GetVersion();
  for (int part = 0; part < 4; ++part) {
    unsigned long number = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
      number = number * 10 + static_cast<unsigned long>(*text - '0');
    version += number << (24 - 8 * part);
    if (*text != '.') break;
    ++text;
  }
  return version;
}

// Sets the pending exception aside for the life of the object.
class PendingException {
 public:
  PendingException() { PyErr_Fetch(&type_, &value_, &traceback_); }
  ~PendingException() {
    if (discarded_) return;
    PyErr_Clear();
    PyErr_Restore(type_, value_, traceback_);
  }
  PendingException(const PendingException&) = delete;
  PendingException& operator=(const PendingException&) = delete;

  // The pending exception is dropped; whatever is raised now takes its place.
  void Discard() {
    Py_CLEAR(type_);
    Py_CLEAR(value_);
    Py_CLEAR(traceback_);
    discarded_ = true;
  }

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
  bool discarded_ = false;
};

#ifndef Py_LIMITED_API
LookupCache switchCache;
#endif

// Whether traceback entries show the implementation line; creates the switch as False on first use.
bool ShowImplementationLine() {
  PendingException pending;
  PyObject* runtime = state.runtime;
  PyObject* name = Str(kClineInTraceback);
  Ref value;
#ifdef Py_LIMITED_API
  // The runtime module is a module (PyImport_AddModule makes one where the table holds none).
  PyObject* dict = PyModule_GetDict(runtime);
  if (dict) {
    PyObject* found = PyDict_GetItemWithError(dict, name);
    Py_XINCREF(found);
    value.reset(found);
  } else {
    PyErr_Clear();
    value.reset(FetchAttributeQuiet(runtime, name));
  }
#else
  PyObject** dictSlot = _PyObject_GetDictPtr(runtime);
  if (dictSlot && *dictSlot) {
    PyObject* dict = *dictSlot;
    if (switchCache.tag != VersionTag(dict)) {
      switchCache.value = _PyDict_GetItem_KnownHash(dict, name, state.hashes[kClineInTraceback]);
      switchCache.tag = VersionTag(dict);
    }
    Py_XINCREF(switchCache.value);
    value.reset(switchCache.value);
  } else {
    value.reset(FetchAttributeQuiet(runtime, name));
  }
#endif
  if (!value) {
    if (!PyErr_Occurred()) PyObject_SetAttr(runtime, name, Py_False);
    return false;
  }
  return value.get() == Py_True || PyObject_IsTrue(value.get()) > 0;
}

struct CodeEntry {
  int32_t key;
  PyObject* code;
};
CodeEntry* codeCache = nullptr;
int32_t codeCount = 0;
int32_t codeCapacity = 0;
constexpr int32_t kCodeCacheStep = 64;

void InsertCode(CodeEntry* at, int32_t key, PyObject* code) {
  if (codeCount == codeCapacity) {
    size_t bytes = sizeof(CodeEntry) * static_cast<size_t>(codeCapacity + kCodeCacheStep);
    void* grown = PyMem_Realloc(codeCache, bytes);
    if (!grown) return;  // the entry is still added, only not remembered
    at = static_cast<CodeEntry*>(grown) + (at - codeCache);
    codeCache = static_cast<CodeEntry*>(grown);
    codeCapacity += kCodeCacheStep;
  }
  std::move_backward(at, codeCache + codeCount, codeCache + codeCount + 1);
  Py_INCREF(code);
  *at = CodeEntry{key, code};
  ++codeCount;
}

#ifdef Py_LIMITED_API
// The stable ABI cannot make a frame. A traceback entry is instead the frame of a code object
// that raises the pending exception again: `raise raised` compiled in delvarine.py, renamed to
// the function and moved to the line. It runs in the module's namespace, so that the entry's
// frame has the module's globals, as the 3.8 build's has.
const char kRaiseSource[] = "raise raised\n";
const char kRaisedName[] = "raised";

// co_linetable for CPython 3.11 and newer, where it also holds columns, which a PyCode_NewEmpty
// code object has none of: every code unit on the first line, with no columns, so that
// tracebacks underline nothing. Each entry covers up to 8 code units: the byte 0x80 | (13 << 3)
// | (units - 1), 13 being "no columns", then the line's offset as a signed varint, 0.
PyObject* LineTableWithoutColumns(PyObject* code) {
  Ref bytecode(PyObject_GetAttrString(code, "co_code"));
  if (!bytecode) return nullptr;
  Py_ssize_t units = PyBytes_Size(bytecode.get()) / 2;
  if (units < 0) return nullptr;
  char table[64];
  Py_ssize_t size = 0;
  for (; units > 0 && size + 2 <= static_cast<Py_ssize_t>(sizeof table); units -= 8) {
    Py_ssize_t covered = units < 8 ? units : 8;
    table[size++] = static_cast<char>(0x80 | (13 << 3) | (covered - 1));
    table[size++] = 0;
  }
  if (units > 0) {
    PyErr_SetString(PyExc_SystemError, "delvarine: unexpected size of a traceback entry's code");
    return nullptr;
  }
  return PyBytes_FromStringAndSize(table, size);
}

PyObject* RaisingCode(const char* function, int line) {
  Ref compiled(Py_CompileString(kRaiseSource, "delvarine.py", Py_file_input));
  if (!compiled) return nullptr;
  Ref replace(PyObject_GetAttrString(compiled.get(), "replace"));
  Ref changes(replace ? PyDict_New() : nullptr);
  Ref name(changes ? PyUnicode_FromString(function) : nullptr);
  Ref first(name ? PyLong_FromLong(line) : nullptr);
  if (!first || PyDict_SetItemString(changes.get(), "co_name", name.get()) < 0 ||
      PyDict_SetItemString(changes.get(), "co_firstlineno", first.get()) < 0) {
    return nullptr;
  }
  if (RuntimeVersion() >= 0x030B0000) {
    Ref table(LineTableWithoutColumns(compiled.get()));
    if (!table || PyDict_SetItemString(changes.get(), "co_qualname", name.get()) < 0 ||
        PyDict_SetItemString(changes.get(), "co_linetable", table.get()) < 0) {
      return nullptr;
    }
  }
  return PyObject_Call(replace.get(), state.emptyTuple, changes.get());
}

// Adds the entry of `code` to the pending exception's traceback, as PyTraceBack_Here does.
// Whatever goes wrong leaves the pending exception as it was, without the entry.
void RaiseThrough(PyObject* code) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (!value) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  if (traceback) PyException_SetTraceback(value, traceback);
  // A raise sets the exception's context to the one being handled: none is, while it runs, and
  // the context it had is put back, so that the exception comes out as it went in.
  Ref context(PyException_GetContext(value));
  Ref locals(PyDict_New());
  Ref result;
  bool raised = false;
  if (locals && PyDict_SetItemString(locals.get(), kRaisedName, value) == 0) {
    PyObject *handledType, *handled, *handledTraceback;
    PyErr_GetExcInfo(&handledType, &handled, &handledTraceback);
    PyErr_SetExcInfo(nullptr, nullptr, nullptr);
    result.reset(PyEval_EvalCode(code, state.globals, locals.get()));
    PyErr_SetExcInfo(handledType, handled, handledTraceback);
    PyDict_Clear(locals.get());  // the frame keeps its locals: no cycle through the exception
    raised = !result;
  }
  PyObject *outType, *out, *outTraceback;
  PyErr_Fetch(&outType, &out, &outTraceback);
  if (raised && out == value) {
    PyException_SetContext(value, context.release());
    Py_XDECREF(traceback);
    traceback = outTraceback;
    outTraceback = nullptr;
  }
  Py_XDECREF(outType);
  Py_XDECREF(out);
  Py_XDECREF(outTraceback);
  PyErr_Restore(type, value, traceback);
}
#endif

PyObject* NewCode(const char* function, int line) {
#ifdef Py_LIMITED_API
  return RaisingCode(function, line);
#else
  return reinterpret_cast<PyObject*>(PyCode_NewEmpty("delvarine.py", function, line));
#endif
}

// A new reference to the code object for the key, from the cache or made now.
PyObject* CodeFor(int32_t key, const Failure& where, bool showLine) {
  CodeEntry* end = codeCache + codeCount;
  CodeEntry* at = std::lower_bound(codeCache, end, key,
                                   [](const CodeEntry& e, int32_t k) { return e.key < k; });
  if (at != end && at->key == key) {
    Py_INCREF(at->code);
    return at->code;
  }
  PyObject* code;
  {
    PendingException pending;
    const char* function = "init delvarine";
    char withLine[256];
    if (showLine) {
      PyOS_snprintf(withLine, sizeof withLine, "%s (%s:%d)", function, where.file, where.cline);
      function = withLine;
    }
    code = NewCode(function, where.pyline);
    if (!code) pending.Discard();
  }
  if (code) InsertCode(at, key, code);
  return code;
}

}  // namespace

bool MakeConstants() {
  for (int i = 0; i < kNameCount; ++i) {
    const Constant& c = kConstants[i];
    PyObject* text = PyUnicode_FromStringAndSize(c.text, static_cast<Py_ssize_t>(strlen(c.text)));
    if (!text) return false;
    if (c.interned) PyUnicode_InternInPlace(&text);
    Py_XSETREF(state.names[i], text);
    Py_hash_t hash = PyObject_Hash(text);
    if (hash == -1) return false;
    state.hashes[i] = hash;
  }
  return true;
}

PyObject* ImportByName(PyObject* name) {
  Ref module(PyImport_GetModule(name));
  if (module) {
    bool initialising = false;
    Ref spec(FetchAttributeQuiet(module.get(), Str(kSpec)));
    Ref flag(spec ? FetchAttributeQuiet(spec.get(), Str(kInitializing)) : nullptr);
    if (flag) initialising = PyObject_IsTrue(flag.get()) > 0;
    PyErr_Clear();
    if (!initialising) return module.release();
  } else if (PyErr_Occurred()) {
    return nullptr;
  }
  Ref locals(PyDict_New());
  if (!locals) return nullptr;
  return PyImport_ImportModuleLevelObject(name, state.globals, locals.get(), nullptr, 0);
}

PyObject* LookupGlobal(LookupCache& cache, Name name) {
  PyObject* globals = state.globals;
#ifdef Py_LIMITED_API
  (void)cache;
  PyObject* found = PyDict_GetItemWithError(globals, Str(name));
  if (!found) return PyErr_Occurred() ? nullptr : LookupBuiltin(Str(name));
  Py_INCREF(found);
  return found;
#else
  if (cache.tag != VersionTag(globals)) {
    PyObject* found = _PyDict_GetItem_KnownHash(globals, Str(name), state.hashes[name]);
    if (!found && PyErr_Occurred()) return nullptr;
    cache.tag = VersionTag(globals);
    cache.value = found;
  }
  if (!cache.value) return LookupBuiltin(Str(name));
  Py_INCREF(cache.value);
  return cache.value;
#endif
}

PyObject* LookupBuiltin(PyObject* name) {
  PyObject* value = FetchAttributeQuiet(state.builtins, name);
  if (!value && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return value;
}

PyObject* FetchAttribute(PyObject* object, PyObject* name) {
  return PyObject_GetAttr(object, name);
}

PyObject* FetchAttributeQuiet(PyObject* object, PyObject* name) {
  PyObject* value = PyObject_GetAttr(object, name);
  if (!value && MatchesException(PyErr_Occurred(), PyExc_AttributeError)) PyErr_Clear();
  return value;
}

PyObject* CallGuarded(PyObject* callable, PyObject* args, PyObject* kwargs) {
#ifdef Py_LIMITED_API
  return PyObject_Call(callable, args, kwargs);  // with the same recursion guard and result check
#else
  ternaryfunc call = Py_TYPE(callable)->tp_call;
  if (!call) return PyObject_Call(callable, args, kwargs);
  if (Py_EnterRecursiveCall(kRecursionWhere)) return nullptr;
  PyObject* result = call(callable, args, kwargs);
  Py_LeaveRecursiveCall();
  return CheckResult(result);
#endif
}

PyObject* CallPositional(PyObject* callable, PyObject* const* args, Py_ssize_t count) {
#ifdef Py_LIMITED_API
  // These take the interpreter's fastest call path for a few arguments, without a tuple.
  if (count == 1) return PyObject_CallFunctionObjArgs(callable, args[0], nullptr);
  if (count == 2) return PyObject_CallFunctionObjArgs(callable, args[0], args[1], nullptr);
#else
  if (PyCFunction_Check(callable)) {
    int kind = PyCFunction_GET_FLAGS(callable) & ~(METH_CLASS | METH_STATIC | METH_COEXIST);
    if (count == 0 && kind == METH_NOARGS) return CallDirect(callable, nullptr);
    if (count == 1 && kind == METH_O) return CallDirect(callable, args[0]);
  }
  if (vectorcallfunc vectorcall = _PyVectorcall_Function(callable)) {
    return CheckResult(vectorcall(callable, args, static_cast<size_t>(count), nullptr));
  }
#endif
  if (count == 0) return CallGuarded(callable, state.emptyTuple, nullptr);
  Ref tuple(PyTuple_New(count));
  if (!tuple) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    Py_INCREF(args[i]);
    PyTuple_SET_ITEM(tuple.get(), i, args[i]);
  }
  return CallGuarded(callable, tuple.get(), nullptr);
}

PyObject* FetchDictItem(PyObject* dict, PyObject* key) {
  PyObject* value = PyDict_GetItemWithError(dict, key);
  if (value) {
    Py_INCREF(value);
    return value;
  }
  if (!PyErr_Occurred()) {
    // Wrapped, so that a tuple key is carried whole instead of becoming the arguments.
    Ref args(PyTuple_Pack(1, key));
    if (args) PyErr_SetObject(PyExc_KeyError, args.get());
  }
  return nullptr;
}

// The rule of an except clause (the same class, a tuple searched in order, a subclass), as
// PyErr_GivenExceptionMatches has it, written out for the one case the module has: a class
// from PyErr_Occurred, never an instance. Both builds then run the same lines, and the rule
// that decides what the module catches can be read here.
bool MatchesException(PyObject* raised, PyObject* expected) {
  if (!raised) return false;
  if (raised == expected) return true;
  if (PyTuple_Check(expected)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(expected); ++i) {
      if (MatchesException(raised, PyTuple_GET_ITEM(expected, i))) return true;
    }
    return false;
  }
  return PyExceptionClass_Check(raised) && PyExceptionClass_Check(expected) &&
         PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(raised),
                          reinterpret_cast<PyTypeObject*>(expected));
}

void AddTracebackEntry(const Failure& where) {
  bool showLine = ShowImplementationLine();
  int32_t key = showLine ? -where.cline : where.pyline;
  Ref code(CodeFor(key, where, showLine));
  if (!code) return;
#ifdef Py_LIMITED_API
  RaiseThrough(code.get());
#else
  PyFrameObject* frame = PyFrame_New(
      PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), state.globals, nullptr);
  if (!frame) return;
  frame->f_lineno = where.pyline;
  PyTraceBack_Here(frame);
  Py_DECREF(frame);
#endif
}

int64_t CurrentInterpreter() {
#ifdef Py_LIMITED_API
  // The stable ABI of 3.8 has no way to the interpreter's state, whose id the 3.8 build
  // compares. Each interpreter has its own module table, which one reference here keeps alive,
  // so that no later interpreter's table can take its address.
  static PyObject* first = nullptr;
  PyObject* modules = PyImport_GetModuleDict();
  if (!first) {
    Py_INCREF(modules);
    first = modules;
  }
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(modules));
#else
  return PyInterpreterState_GetID(PyThreadState_Get()->interp);
#endif
}

int CheckRuntimeVersion() {
  const unsigned long version = RuntimeVersion();
  const int major = static_cast<int>(version >> 24),
            minor = static_cast<int>((version >> 16) & 0xff);
#ifdef Py_LIMITED_API
  if (version >= 0x03080000) return 0;
  PyErr_Format(PyExc_ImportError, "delvarine needs CPython 3.8 or newer, this is %d.%d", major,
               minor);
  return -1;
#else
  const unsigned long built = (PY_MAJOR_VERSION << 8) | PY_MINOR_VERSION;
  if ((version >> 16) == built) return 0;
  char message[200];
  PyOS_snprintf(message, sizeof message,
                "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                PY_MAJOR_VERSION, PY_MINOR_VERSION, "delvarine", "does not match", major, minor);
  return PyErr_WarnEx(nullptr, message, 1);
#endif
}

}  // namespace delvarine
