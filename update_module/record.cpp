// Twin of zolvane_stage/record.py: the version record's bytes, the idle record and the
// replacement of the version file with the stale-temporary rule.
#include "record.h"

#include "platform/Interpreter.h"

namespace delvarine {
namespace record {
namespace {

// Each step hands nullptr on to the next, so the checks on dumps and encoded also catch a failure
// before them, whose exception stays set. bytes changes only on success.
bool RecordBytes(PyObject* record, Bytes& bytes) {
  Ref json(DELVARINE_GLOBAL(kJson));
  Ref dumps(json ? FetchAttribute(json.get(), Str(kDumps)) : nullptr);
  if (!dumps) return false;
  PyObject* args[] = {record};
  Ref text(CallPositional(dumps.get(), args, 1));
  Ref encoded(text ? PyUnicode_AsUTF8String(text.get()) : nullptr);
  if (!encoded) return false;
  bytes.assign(PyBytes_AS_STRING(encoded.get()),
               static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())));
  return true;
}

// "__version__." digits ".tmp": what a writer that crashed left.
bool IsStaleTemporary(const files::Path& name) {
  const size_t prefix = 12, suffix = 4;  // "__version__." and ".tmp"
  // The strict minimum asks for at least one digit: "__version__..tmp" has 16 characters and is
  // refused, "__version__.7.tmp" has 17. It also keeps the subtraction below from wrapping.
  if (name.size() <= prefix + suffix || !name.HasAt(0, "__version__.") ||
      !name.HasAt(name.size() - suffix, ".tmp")) {
    return false;
  }
  for (size_t i = prefix; i < name.size() - suffix; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

}  // namespace

bool Holds(PyObject* record, bool& holds) {
  Bytes expected, current;
  if (!RecordBytes(record, expected)) return false;
  files::Error error = files::ReadWhole(files::NativeOf(Str(kVersionPath)), current);
  if (error) return files::Raise(error, Str(kVersionPath));
  holds = expected == current;
  return true;
}

bool Replace(PyObject* record) {
  Bytes bytes;
  if (!RecordBytes(record, bytes)) return false;
  files::Path here = files::NativeOf(Str(kCurrentFolder));
  List<files::Path> names;
  // A folder that cannot be listed keeps its stale temporaries for a later writer.
  if (files::ListFolder(here, names).ok()) {
    for (const files::Path& name : names) {
      // The result is ignored, so a leftover that cannot be removed does not by itself stop the
      // replacement.
      if (IsStaleTemporary(name)) files::RemoveFile(here + files::kSeparator + name);
    }
  }
  // Process 4120 gets "./__version__.4120.tmp", a name IsStaleTemporary recognises if this writer
  // crashes before the move.
  Ref temporary(PyUnicode_FromFormat("%U.%ld.tmp", Str(kVersionPath), files::ProcessId()));
  if (!temporary) return false;
  files::Path native = files::NativeOf(temporary.get());
  files::Error error = files::WriteNewFile(native, bytes);
  // Settled before the move: an error charged to the first path alone counts as no file made, and
  // whatever has that name is then left in place.
  bool created = !error || error.paths != 1;
  if (!error) error = files::Move(native, files::NativeOf(Str(kVersionPath)));
  if (error) {
    if (created) files::RemoveFile(native);
    return files::Raise(error, temporary.get(), Str(kVersionPath));
  }
  return true;
}

// The folder is synced only after a successful replacement; if the sync fails, the new version
// file is already in place.
bool Write(PyObject* record) { return Replace(record) && files::SyncFolder(Str(kCurrentFolder)); }

bool IdleVersion(const Bytes& bytes, Bytes& version) {
  static const char head[] = "{\"version\": \"", tail[] = "\", \"need_copy\": false}";
  const size_t headSize = sizeof head - 1, tailSize = sizeof tail - 1;
  // The size test comes first so that head and tail cannot overlap. With 13 and 22 bytes around
  // it, a 38-byte record leaves 3 for a version such as 1.2.
  if (bytes.size() < headSize + tailSize || !bytes.HasAt(0, head) ||
      !bytes.HasAt(bytes.size() - tailSize, tail)) {
    return false;
  }
  version.assign(bytes.data() + headSize, bytes.size() - headSize - tailSize);
  for (char c : version) {
    // Bytes above 0x7f fail either way: negative where char is signed, above 0x7e where it is not.
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

PyObject* IdleRecord(const Bytes& version) {
  Ref text(PyUnicode_FromStringAndSize(version.data(), static_cast<Py_ssize_t>(version.size())));
  Ref made(text ? PyDict_New() : nullptr);
  // Insertion order matters: json writes version first, as IdleVersion expects.
  if (!made || PyDict_SetItem(made.get(), Str(kVersion), text.get()) < 0 ||
      PyDict_SetItem(made.get(), Str(kNeedCopy), Py_False) < 0) {
    return nullptr;
  }
  return made.release();
}

}  // namespace record
}  // namespace delvarine
