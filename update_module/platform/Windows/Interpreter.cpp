// Paths and errors between the interpreter and the Windows calls: paths are UTF-16, errors
// Windows error codes, which the interpreter maps to OSError's subclasses itself.
#include "../Interpreter.h"

namespace delvarine {
namespace files {

bool ToPath(PyObject* text, Path& path) {
  Py_ssize_t size = 0;
  wchar_t* wide = PyUnicode_AsWideCharString(text, &size);
  if (!wide) return false;
  path.assign(wide, static_cast<size_t>(size));
  PyMem_Free(wide);
  return true;
}

PyObject* FromPath(const Path& path) {
  return PyUnicode_FromWideChar(path.data(), static_cast<Py_ssize_t>(path.size()));
}

bool Raise(Error error, PyObject* first, PyObject* second) {
  PyErr_SetExcFromWindowsErrWithFilenameObjects(PyExc_OSError, error.code,
                                                (error.paths & 1) ? first : nullptr,
                                                (error.paths & 2) ? second : nullptr);
  return false;
}

}  // namespace files
}  // namespace delvarine
