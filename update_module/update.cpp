// A start's locks and its application of a staged update: the same steps, in the same order
// and with the same errors, as the staging module's Start and Update classes, which the
// reference procedure delvarine.py runs.
#include "update.h"

#include <cerrno>
#include <string>
#include <vector>

#include "platform/Files.h"

namespace delvarine {
namespace update {
namespace {

using files::Kind;
using files::Path;

constexpr double kWait = 10.0;  // seconds a start waits for another start or a stage
const char kNotFollowed[] = "an update never follows a symbolic link";
const char kNotCopied[] = "an update holds only files and folders";

bool ToPath(PyObject* text, Path& path) {
#ifdef _WIN32
  Py_ssize_t size = 0;
  wchar_t* wide = PyUnicode_AsWideCharString(text, &size);
  if (!wide) return false;
  path.assign(wide, static_cast<size_t>(size));
  PyMem_Free(wide);
#else
  Ref bytes(PyUnicode_EncodeFSDefault(text));
  if (!bytes) return false;
  path.assign(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
#endif
  return true;
}

PyObject* FromPath(const Path& path) {
#ifdef _WIN32
  return PyUnicode_FromWideChar(path.data(), static_cast<Py_ssize_t>(path.size()));
#else
  return PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
#endif
}

// OSError as the interpreter's own os functions raise it: the subclass and text of the
// platform's error code, and the paths the failed call names.
bool Raise(files::Error error, PyObject* first, PyObject* second = nullptr) {
  PyObject* one = (error.paths & 1) ? first : nullptr;
  PyObject* two = (error.paths & 2) ? second : nullptr;
#ifdef _WIN32
  PyErr_SetExcFromWindowsErrWithFilenameObjects(PyExc_OSError, error.code, one, two);
#else
  errno = error.code;
  PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, one, two);
#endif
  return false;
}

bool RaiseNative(files::Error error, const Path& first, const Path& second = Path()) {
  Ref one(FromPath(first));
  Ref two(one && (error.paths & 2) ? FromPath(second) : nullptr);
  if (!one || ((error.paths & 2) && !two)) return false;
  return Raise(error, one.get(), two.get());
}

// OSError(code, strerror(code), path), as the staging module raises its own refusals.
bool RaiseCode(int code, PyObject* path) {
  errno = code;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
  return false;
}

// OSError(code, text, path): a refusal with words of the update's own.
bool RaiseText(int code, const char* text, PyObject* path) {
  Ref error(PyObject_CallFunction(PyExc_OSError, "isO", code, text, path));
  if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
  return false;
}

bool RaiseTextNative(int code, const char* text, const Path& path) {
  Ref shown(FromPath(path));
  return shown && RaiseText(code, text, shown.get());
}

// a + separator + b, which is what os.path.join gives for the names joined here.
PyObject* Join(PyObject* folder, PyObject* name) {
  return PyUnicode_FromFormat("%U%c%U", folder, static_cast<int>(files::kSeparator), name);
}

bool Lock(files::LockHandle handle, bool exclusive, double wait) {
  double deadline = files::Seconds() + wait;
  while (!files::TryLock(handle, exclusive)) {
    if (files::Seconds() >= deadline) return false;
    files::Pause();
  }
  return true;
}

// Held shared until the process ends; exclusive while this start applies an update.
files::LockHandle instances = files::kNoLock;

struct Run {
  Ref work;  // the work folder, "./update/work"
  Path workPath;
  files::LockHandle mutex = files::kNoLock;
  bool sole = false;
  bool deferred = false;
  files::Error lockError;
  PyObject* lockPath = nullptr;  // borrowed: a constant
};
Run run;

struct Swap {
  Path destination;
  Path aside;   // where the installed entry went; empty when there was none
  Path copied;  // where the new entry came from; empty until it is in place
  bool placed = false;
};

struct Apply {
  bool active = false;
  Phase phase = Phase::kCopy;
  Ref record;
  Ref fresh,
      old;  // this process's folders in the work folder: the copies, and the entries they replace
  Ref retired;  // the installed entries that the new version no longer has
  std::vector<Swap> swapped;
  bool moving = false;
  bool committed = false;
};
Apply apply;

Path NativeOf(PyObject* text) {
  Path path;
  if (!ToPath(text, path)) PyErr_Clear();  // only the ASCII constants come here
  return path;
}

bool RecordBytes(PyObject* record, std::string& bytes) {
  Ref json(DELVARINE_GLOBAL(kJson));
  Ref dumps(json ? FetchAttribute(json.get(), N(kDumps)) : nullptr);
  if (!dumps) return false;
  PyObject* args[] = {record};
  Ref text(CallPositional(dumps.get(), args, 1));
  Ref encoded(text ? PyUnicode_AsUTF8String(text.get()) : nullptr);
  if (!encoded) return false;
  bytes.assign(PyBytes_AS_STRING(encoded.get()),
               static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())));
  return true;
}

// Whether the version file already holds exactly the record's bytes: then nothing is
// written, so that a folder its user cannot write still starts.
bool Holds(PyObject* record, bool& holds) {
  std::string expected, current;
  if (!RecordBytes(record, expected)) return false;
  files::Error error = files::ReadWhole(NativeOf(N(kVersionPath)), current);
  if (error) return Raise(error, N(kVersionPath));
  holds = expected == current;
  return true;
}

bool IsStaleTemporary(const Path& name) {
  const size_t prefix = 12, suffix = 4;  // "__version__." and ".tmp"
  if (name.size() <= prefix + suffix) return false;
  Path start(name, 0, prefix), end(name, name.size() - suffix);
  for (size_t i = 0; i < prefix; ++i) {
    if (start[i] != static_cast<Path::value_type>("__version__."[i])) return false;
  }
  for (size_t i = 0; i < suffix; ++i) {
    if (end[i] != static_cast<Path::value_type>(".tmp"[i])) return false;
  }
  for (size_t i = prefix; i < name.size() - suffix; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// A temporary file of this process's own, created where no file or link was, flushed, then
// renamed over the version file. Temporary files that crashed writers left go first.
bool ReplaceRecord(PyObject* record) {
  std::string bytes;
  if (!RecordBytes(record, bytes)) return false;
  Path here = NativeOf(N(kCurrentFolder));
  std::vector<Path> names;
  if (!files::List(here, names)) {
    for (const Path& name : names) {
      if (IsStaleTemporary(name)) files::RemoveFile(here + files::kSeparator + name);
    }
  }
  Ref temporary(PyUnicode_FromFormat("%U.%ld.tmp", N(kVersionPath), files::ProcessId()));
  if (!temporary) return false;
  Path native = NativeOf(temporary.get());
  files::Error error = files::WriteNewFile(native, bytes);
  bool created = !error || error.paths != 1;
  if (!error) error = files::Move(native, NativeOf(N(kVersionPath)));
  if (error) {
    if (created) files::RemoveFile(native);
    return Raise(error, temporary.get(), N(kVersionPath));
  }
  return true;
}

bool SyncFolder(PyObject* folder) {
  files::Error error = files::SyncFolder(NativeOf(folder));
  return error ? Raise(error, folder) : true;
}

bool WriteRecord(PyObject* record) {
  return ReplaceRecord(record) && SyncFolder(N(kCurrentFolder));
}

// Copies a staged entry as it is, links refused; permission bits are kept, times are not (the
// interpreter's caches compare them). Begin puts all of it on disk at once.
bool CopyEntry(const Path& source, const Path& target) {
  Kind kind;
  unsigned mode;
  files::Error error = files::Inspect(source, kind, mode);
  if (error) return RaiseNative(error, source);
  switch (kind) {
    case Kind::kMissing:
      return RaiseNative(files::Error{ENOENT, 1}, source);
    case Kind::kLink:
      return RaiseTextNative(ELOOP, kNotFollowed, source);
    case Kind::kOther:
      return RaiseTextNative(EINVAL, kNotCopied, source);
    case Kind::kFile:
      error = files::CopyData(source, target, mode);
      return error ? RaiseNative(error, source, target) : true;
    case Kind::kFolder:
      break;
  }
  if ((error = files::MakeFolder(target))) return RaiseNative(error, target);
  std::vector<Path> names;
  if ((error = files::List(source, names))) return RaiseNative(error, source);
  for (const Path& name : names) {
    if (!CopyEntry(source + files::kSeparator + name, target + files::kSeparator + name))
      return false;
  }
  if ((error = files::SetMode(target, mode))) return RaiseNative(error, target);
  return true;
}

bool Inspect(PyObject* path, Kind& kind) {
  Path native;
  if (!ToPath(path, native)) return false;
  unsigned mode;
  files::Error error = files::Inspect(native, kind, mode);
  return error ? Raise(error, path) : true;
}

bool LinkExists(PyObject* path) {
  Path native;
  Kind kind;
  unsigned mode;
  if (!ToPath(path, native)) {
    PyErr_Clear();
    return false;
  }
  return !files::Inspect(native, kind, mode) && kind != Kind::kMissing;
}

// The idle record's version: the bytes are {"version": "S", "need_copy": false} with S
// printable ASCII without a quote or a backslash, which json reads as that record and writes
// back as these very bytes.
bool IdleVersion(const std::string& bytes, std::string& version) {
  static const char head[] = "{\"version\": \"", tail[] = "\", \"need_copy\": false}";
  const size_t headSize = sizeof head - 1, tailSize = sizeof tail - 1;
  if (bytes.size() < headSize + tailSize || bytes.compare(0, headSize, head) != 0 ||
      bytes.compare(bytes.size() - tailSize, tailSize, tail) != 0) {
    return false;
  }
  version.assign(bytes, headSize, bytes.size() - headSize - tailSize);
  for (char c : version) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

bool Idle(bool& idle, Ref& record) {
  idle = false;
  std::string first, version;
  Path file = NativeOf(N(kVersionPath));
  if (files::ReadWhole(file, first) || !IdleVersion(first, version)) return true;
  if (instances == files::kNoLock && files::OpenLock(NativeOf(N(kInstancesPath)), instances))
    return true;
  // Not waited for: an exclusive hold is a start applying an update, which the whole procedure
  // waits out.
  if (!files::TryLock(instances, false)) return true;
  // Held shared, nothing can be applied until this process ends; the second read tells that
  // nothing was staged and applied between the first and the lock.
  std::string again;
  Ref work(Join(N(kExtractFolder), N(kWork)));
  Kind kind = Kind::kFile;
  unsigned mode;
  bool settled = work && !files::ReadWhole(file, again) && again == first &&
                 !files::Inspect(NativeOf(work.get()), kind, mode) && kind == Kind::kMissing;
  if (settled) {
    Ref text(PyUnicode_FromStringAndSize(version.data(), static_cast<Py_ssize_t>(version.size())));
    record.reset(text ? PyDict_New() : nullptr);
    if (!record || PyDict_SetItem(record.get(), N(kVersion), text.get()) < 0 ||
        PyDict_SetItem(record.get(), N(kNeedCopy), Py_False) < 0) {
      files::Unlock(instances);
      return false;
    }
    idle = true;
    return true;
  }
  if (!work) PyErr_Clear();
  files::Unlock(instances);
  return true;
}

void Hold() {
  run = Run{};
  run.work.reset(Join(N(kExtractFolder), N(kWork)));
  if (run.work) {
    run.workPath = NativeOf(run.work.get());
  } else {
    PyErr_Clear();
  }
  files::LockHandle mutex;
  files::Error error = files::OpenLock(NativeOf(N(kLockPath)), mutex);
  if (error) {
    run.lockError = error;
    run.lockPath = N(kLockPath);
  } else if (Lock(mutex, true, kWait)) {
    run.mutex = mutex;
  } else {
    files::CloseLock(mutex);
  }
  if (instances == files::kNoLock) {
    error = files::OpenLock(NativeOf(N(kInstancesPath)), instances);
    if (error) {
      if (!run.lockError) {
        run.lockError = error;
        run.lockPath = N(kInstancesPath);
      }
      return;
    }
  }
  if (run.mutex != files::kNoLock && files::TryLock(instances, true)) {
    run.sole = true;
  } else {
    // Even without the mutex: this waits only while another start swaps entries.
    Lock(instances, false, kWait);
  }
}

bool MayApply(PyObject* record, bool& applies) {
  applies = false;
  if (run.sole) {
    Py_INCREF(record);
    apply.record.reset(record);
    if (!run.work) return PyErr_NoMemory() != nullptr;
    int separator = static_cast<int>(files::kSeparator);
    apply.fresh.reset(
        PyUnicode_FromFormat("%U%c%ld-new", run.work.get(), separator, files::ProcessId()));
    apply.old.reset(
        PyUnicode_FromFormat("%U%c%ld-old", run.work.get(), separator, files::ProcessId()));
    if (!apply.fresh || !apply.old) return false;
    apply.active = applies = true;
    return true;
  }
  if (run.lockError) return Raise(run.lockError, run.lockPath);
  run.deferred = true;
  return true;
}

bool CheckStaging(PyObject* staging) {
  Kind kind;
  if (!Inspect(staging, kind)) return false;
  if (kind == Kind::kMissing) return RaiseCode(ENOENT, staging);
  if (kind == Kind::kLink) return RaiseText(ELOOP, kNotFollowed, staging);
  return true;
}

namespace {

bool PlainName(PyObject* name) {
  if (!PyUnicode_Check(name)) return false;
  Py_ssize_t length = PyUnicode_GetLength(name);
  if (length <= 0 || PyUnicode_CompareWithASCIIString(name, ".") == 0 ||
      PyUnicode_CompareWithASCIIString(name, "..") == 0) {
    return false;
  }
  for (Py_ssize_t i = 0; i < length; ++i) {
    Py_UCS4 c = PyUnicode_ReadChar(name, i);
    if (c == '/' || c == '\\' || c == ':' || c == 0) return false;
  }
  return true;
}

// The installed entries that the new build no longer has, which the record names (its
// "remove" list), less those staged anew: each a plain name in site-packages, never a path.
bool FindRetired(PyObject* staged) {
  Ref key(PyUnicode_FromString("remove"));
  if (!key) return false;
  PyObject* names = PyDict_GetItemWithError(apply.record.get(), key.get());
  apply.retired.reset(PyList_New(0));
  if (!apply.retired) return false;
  if (!names) return !PyErr_Occurred();
  PyObject* bad = PyList_Check(names) ? nullptr : names;
  for (Py_ssize_t i = 0; !bad && i < PyList_GET_SIZE(names); ++i) {
    if (!PlainName(PyList_GET_ITEM(names, i))) bad = PyList_GET_ITEM(names, i);
  }
  if (bad) {
    PyErr_Format(PyExc_ValueError, "an update removes only names of site-packages entries: %R",
                 bad);
    return false;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
    PyObject* name = PyList_GET_ITEM(names, i);
    int again = PySequence_Contains(staged, name);
    if (again < 0 || (!again && PyList_Append(apply.retired.get(), name) < 0)) return false;
  }
  return true;
}

}  // namespace

bool Begin(Phase phase, PyObject* names) {
  Py_ssize_t count = PyObject_Length(names);
  if (count < 0) return false;
  if (phase == Phase::kCopy) {
    if (!FindRetired(names)) return false;
    files::RemoveTree(run.workPath);
    if (count > 0 || PyList_GET_SIZE(apply.retired.get()) > 0) {
      Kind kind;
      unsigned mode;
      files::Error error = files::Inspect(run.workPath, kind, mode);
      if (!error && kind == Kind::kMissing)
        error = files::MakeFolder(run.workPath);  // left when it could not go
      if (error) return Raise(error, run.work.get());
      if ((error = files::MakeFolder(NativeOf(apply.fresh.get()))))
        return Raise(error, apply.fresh.get());
      if ((error = files::MakeFolder(NativeOf(apply.old.get()))))
        return Raise(error, apply.old.get());
    }
  } else if (count > 0) {
    files::Error error = files::Settle(NativeOf(apply.fresh.get()));
    if (error) return Raise(error, apply.fresh.get());
  }
  apply.phase = phase;
  return true;
}

namespace {

// Before the first installed entry moves, the record stops saying that the tree is the
// installed version: from then on the update can only be completed.
bool Move(const Path& from, const Path& to, PyObject* shownFrom, PyObject* shownTo) {
  if (!apply.moving) {
    int installed = PyDict_Contains(apply.record.get(), N(kInstalled));
    if (installed < 0) return false;
    if (installed) {
      Ref marked(PyDict_Copy(apply.record.get()));
      if (!marked || PyDict_DelItem(marked.get(), N(kInstalled)) < 0 || !WriteRecord(marked.get()))
        return false;
    }
  }
  apply.moving = true;
  files::Error error = files::Move(from, to);
  return error ? Raise(error, shownFrom, shownTo) : true;
}

}  // namespace

bool End() {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(apply.retired.get()); ++i) {
    PyObject* name = PyList_GET_ITEM(apply.retired.get(), i);
    Ref destination(Join(N(kSitePackages), name));
    if (!destination) return false;
    if (!LinkExists(destination.get())) continue;
    Ref aside(Join(apply.old.get(), name));
    Swap swap;
    if (!aside || !ToPath(destination.get(), swap.destination) ||
        !ToPath(aside.get(), swap.aside) ||
        !Move(swap.destination, swap.aside, destination.get(), aside.get())) {
      return false;
    }
    apply.swapped.push_back(std::move(swap));
  }
  return apply.swapped.empty() || SyncFolder(N(kSitePackages));
}

bool Say(PyObject* const* texts, int count) {
  if (apply.active && apply.phase != Phase::kCopy) return true;
  Ref line;
  if (count == 1) {
    Py_INCREF(texts[0]);
    line.reset(texts[0]);
  } else {
    Ref parts(PyTuple_New(count));
    if (!parts) return false;
    for (int i = 0; i < count; ++i) {
      Py_INCREF(texts[i]);
      PyTuple_SET_ITEM(parts.get(), i, texts[i]);
    }
    line.reset(PyUnicode_Join(N(kSpace), parts.get()));
    if (!line) return false;
  }
  PyObject* args[] = {line.get()};
  Ref printed(CallPositional(state.print, args, 1));
  if (printed) return true;
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
  // A name the stream cannot encode is shown with backslash escapes instead of failing the start.
  PyErr_Clear();
  Ref escaped(PyUnicode_AsEncodedString(line.get(), "ascii", "backslashreplace"));
  Ref shown(escaped ? PyUnicode_FromEncodedObject(escaped.get(), "ascii", nullptr) : nullptr);
  if (!shown) return false;
  args[0] = shown.get();
  printed.reset(CallPositional(state.print, args, 1));
  return static_cast<bool>(printed);
}

bool IsFolder(PyObject* path, bool& folder) {
  Kind kind;
  if (!Inspect(path, kind)) return false;
  folder = kind == Kind::kFolder;
  return true;
}

bool Exists(PyObject* path) { return LinkExists(path); }

bool Remove(PyObject* name, PyObject* destination) {
  if (apply.phase == Phase::kCopy) {
    Kind kind;
    if (!Inspect(destination, kind)) return false;
    if (kind == Kind::kMissing) return RaiseCode(ENOENT, destination);
    if (kind != Kind::kFolder && kind != Kind::kLink) return RaiseCode(ENOTDIR, destination);
    return true;
  }
  Ref aside(Join(apply.old.get(), name));
  if (!aside) return false;
  Swap swap;
  if (!ToPath(destination, swap.destination) || !ToPath(aside.get(), swap.aside)) return false;
  if (!Move(swap.destination, swap.aside, destination, aside.get())) return false;
  apply.swapped.push_back(std::move(swap));
  return true;
}

bool Copy(PyObject* name, PyObject* source, PyObject* destination) {
  Ref copied(Join(apply.fresh.get(), name));
  if (!copied) return false;
  Path from, to;
  if (!ToPath(source, from) || !ToPath(copied.get(), to)) return false;
  if (apply.phase == Phase::kCopy) {
    Kind kind;
    if (!Inspect(source, kind)) return false;
    if (kind == Kind::kLink) return RaiseText(ELOOP, kNotFollowed, source);
    if (kind != Kind::kFolder) {
      if (!LinkExists(N(kSitePackages))) return RaiseCode(ENOENT, destination);
      if (!Inspect(destination, kind)) return false;
      if (kind == Kind::kFolder) return RaiseCode(EISDIR, destination);
    }
    return CopyEntry(from, to);
  }
  Path target;
  if (!ToPath(destination, target)) return false;
  if (apply.swapped.empty() || apply.swapped.back().destination != target ||
      apply.swapped.back().placed) {
    // A file's installed entry moves aside here; a folder's was moved by Remove.
    Swap swap;
    swap.destination = target;
    if (LinkExists(destination)) {
      Ref aside(Join(apply.old.get(), name));
      if (!aside || !ToPath(aside.get(), swap.aside) ||
          !Move(target, swap.aside, destination, aside.get())) {
        return false;
      }
    } else if (!LinkExists(N(kSitePackages))) {
      // A staged folder makes its parent, as a tree copy always has.
      files::Error error = files::MakeFolder(NativeOf(N(kSitePackages)));
      if (error) return Raise(error, N(kSitePackages));
    }
    apply.swapped.push_back(std::move(swap));
  }
  if (!Move(to, target, copied.get(), destination)) return false;
  apply.swapped.back().copied = to;
  apply.swapped.back().placed = true;
  return true;
}

bool Commit(PyObject* record) {
  bool holds = false;
  if (apply.active) {
    if (!Holds(record, holds)) return false;
    if (holds) return true;
    if (!ReplaceRecord(record)) return false;
    apply.committed = true;  // from here on the new tree is the installed one: no undo
    return SyncFolder(N(kCurrentFolder));
  }
  if (run.deferred) return true;
  if (!Holds(record, holds)) return false;
  if (holds) return true;
  if (run.mutex == files::kNoLock) return run.lockError ? Raise(run.lockError, run.lockPath) : true;
  return WriteRecord(record);
}

void Finish(bool succeeded) {
  if (apply.active) {
    if (!succeeded && !apply.committed) {
      for (auto swap = apply.swapped.rbegin(); swap != apply.swapped.rend(); ++swap) {
        // What cannot be put back stays pending: the next start completes it from the staging
        // folder.
        if (swap->placed && files::Move(swap->destination, swap->copied)) continue;
        if (!swap->aside.empty()) files::Move(swap->aside, swap->destination);
      }
    }
    files::RemoveTree(run.workPath);
  } else if (run.mutex != files::kNoLock && !run.workPath.empty()) {
    files::RemoveTree(run.workPath);  // what an earlier start could not remove
  }
  if (run.sole) {
    files::Unlock(
        instances);  // the mutex, still held, makes the step from exclusive to shared safe
    Lock(instances, false, kWait);
  }
  if (run.mutex != files::kNoLock) files::CloseLock(run.mutex);
  apply = Apply{};
  run = Run{};
}

}  // namespace update
}  // namespace delvarine
