// Twin of zolvane_stage/failure.py: "time: ...", "version: ..." and "error: TYPE: MESSAGE"
// lines, UTF-8, at most kLimit bytes, replaced in one step.
#include "failure.h"

#include <ctime>

#include "Constants.h"
#include "platform/Interpreter.h"

namespace delvarine {
namespace failure {
namespace {

using constants::kCut;
constexpr size_t kLimit = constants::kFailureLimit;

// "TYPE: MESSAGE" of an exception, its white space runs made single spaces.
PyObject* Describe(PyObject* type, PyObject* value) {
  // Each step runs only if the one before gave an object, so a failure falls through to a null
  // result. Splitting without a separator also drops line breaks: "a\n  b" becomes "a b", which
  // keeps the error on one line of the record.
  Ref name(PyObject_GetAttrString(type, "__name__"));
  Ref text(name && value ? PyObject_Str(value) : nullptr);
  Ref words(text ? PyUnicode_Split(text.get(), nullptr, -1) : nullptr);
  Ref joined(words ? PyUnicode_Join(Str(kSpace), words.get()) : nullptr);
  return joined ? PyUnicode_FromFormat("%U: %U", name.get(), joined.get()) : nullptr;
}

// The version the record names, or "-".
PyObject* VersionOf(PyObject* record) {
  // A borrowed reference, hence the increment before it is returned. A missing, empty or
  // non-string version gives "-".
  PyObject* version =
      record && PyDict_Check(record) ? PyDict_GetItem(record, Str(kVersion)) : nullptr;
  if (version && PyUnicode_Check(version) && PyUnicode_GetLength(version) > 0) {
    Py_INCREF(version);
    return version;
  }
  return PyUnicode_FromString("-");
}

bool Text(PyObject* record, PyObject* type, PyObject* value, Bytes& bytes) {
  char when[32];
  std::time_t now = std::time(nullptr);
  std::tm* utc = std::gmtime(&now);
  if (!utc || !std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", utc)) return false;
  Ref version(VersionOf(record));
  Ref error(version ? Describe(type, value) : nullptr);
  Ref text(error ? PyUnicode_FromFormat("time: %s\nversion: %U\nerror: %U\n", when, version.get(),
                                        error.get())
                 : nullptr);
  // A lone surrogate, as a file name in a message may hold, is written as an escape instead of
  // failing the encoding.
  Ref encoded(text ? PyUnicode_AsEncodedString(text.get(), "utf-8", "backslashreplace") : nullptr);
  if (!encoded) return false;
  const char* data = PyBytes_AS_STRING(encoded.get());
  size_t size = static_cast<size_t>(PyBytes_GET_SIZE(encoded.get()));
  if (size <= kLimit) {
    bytes.assign(data, size);
    return true;
  }
  // 4096 - 13 - 1 = 4082 bytes stay for the text, so mark and newline end exactly at the limit.
  // data[room] is the first byte dropped: if a character starts at 4081 and runs on into 4082,
  // room steps back to 4081.
  size_t room = kLimit - (sizeof kCut - 1) - 1;
  // Cut at a character: never inside one's UTF-8 bytes.
  while (room > 0 && (static_cast<unsigned char>(data[room]) & 0xC0) == 0x80) --room;
  bytes.assign(data, room);
  bytes.append(kCut, sizeof kCut - 1);
  bytes.append("\n", 1);
  return true;
}

}  // namespace

void Record(PyObject* record) {
  PyObject *type, *value, *traceback;
  // Takes the exception out of the interpreter, so the calls below start with none set;
  // normalizing makes value an instance that Describe can turn into text.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Bytes bytes;
  if (type && Text(record, type, value, bytes)) {
    Ref folder(PyUnicode_FromString("./update"));
    Ref temporary(
        PyUnicode_FromFormat("%s.%ld.tmp", "./update/last-failure.txt", files::ProcessId()));
    if (folder && temporary) {
      files::Path native = files::NativeOf(temporary.get());
      files::MakeFolder(files::NativeOf(folder.get()));  // there already, mostly
      files::RemoveFile(native);
      // The move runs only after a complete write, so a failed write leaves the previous record as
      // it was.
      if (files::WriteNewFile(native, bytes) ||
          files::Move(native, files::NativeOf(Str(kFailurePath)))) {
        files::RemoveFile(native);
      }
    }
  }
  // Errors raised while making the record are dropped; the restore hands back the three fetched
  // references.
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}

void Clear() { files::RemoveFile(files::NativeOf(Str(kFailurePath))); }

}  // namespace failure
}  // namespace delvarine
