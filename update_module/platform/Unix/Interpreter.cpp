// Paths and errors between the interpreter and the POSIX calls: paths are bytes in the
// file-system encoding, errors errno values.
#include "../Interpreter.h"

namespace delvarine {
namespace files {

bool ToPath(PyObject* text, Path& path) {
  Ref bytes(PyUnicode_EncodeFSDefault(text));
  if (!bytes) return false;
  path.assign(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
  return true;
}

PyObject* FromPath(const Path& path) {
  return PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
}

bool Raise(Error error, PyObject* first, PyObject* second) {
  errno = error.code;
  PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, (error.paths & 1) ? first : nullptr,
                                        (error.paths & 2) ? second : nullptr);
  return false;
}

}  // namespace files
}  // namespace delvarine
