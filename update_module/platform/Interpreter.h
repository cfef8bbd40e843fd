// The update's file-system calls in the interpreter's terms: paths between str and the form
// the platform's calls take, and failures raised as the OSError the interpreter's own os
// functions raise. The conversions have one implementation per platform beside this header.
#pragma once

#include <cerrno>

#include "../runtime.h"
#include "Files.h"

namespace delvarine {
namespace files {

// The path `text` names; false with the exception set when it has none.
bool ToPath(PyObject* text, Path& path);
// A new str for `path`, nullptr with the exception set.
PyObject* FromPath(const Path& path);
// OSError as the interpreter's own os functions raise it: the subclass and text of the
// platform's error code, and the paths the failed call names. Always false.
bool Raise(Error error, PyObject* first, PyObject* second = nullptr);

inline bool RaiseNative(Error error, const Path& first, const Path& second = Path()) {
  Ref one(FromPath(first));
  Ref two(one && (error.paths & 2) ? FromPath(second) : nullptr);
  if (!one || ((error.paths & 2) && !two)) return false;
  return Raise(error, one.get(), two.get());
}

// OSError(code, strerror(code), path), as the staging module raises its own refusals.
inline bool RaiseCode(int code, PyObject* path) {
  errno = code;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
  return false;
}

// OSError(code, text, path): a refusal with words of the update's own.
inline bool RaiseText(int code, const char* text, PyObject* path) {
  Ref error(PyObject_CallFunction(PyExc_OSError, "isO", code, text, path));
  if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
  return false;
}

inline bool RaiseTextNative(int code, const char* text, const Path& path) {
  Ref shown(FromPath(path));
  return shown && RaiseText(code, text, shown.get());
}

// The path of one of the module's ASCII constants, which always converts.
inline Path NativeOf(PyObject* text) {
  Path path;
  if (!ToPath(text, path)) PyErr_Clear();
  return path;
}

// a + separator + b, which is what os.path.join gives for the names joined here.
inline PyObject* Join(PyObject* folder, PyObject* name) {
  return PyUnicode_FromFormat("%U%c%U", folder, static_cast<int>(kSeparator), name);
}

inline bool SyncFolder(PyObject* folder) {
  Error error = SyncFolder(NativeOf(folder));
  return error ? Raise(error, folder) : true;
}

}  // namespace files
}  // namespace delvarine
