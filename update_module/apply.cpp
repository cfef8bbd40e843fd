// Twin of zolvane_stage/apply.py: copy, swap, remove, commit and undo of a staged update.
#include "apply.h"

#include <cerrno>

#include "Constants.h"
#include "failure.h"
#include "locks.h"
#include "platform/Interpreter.h"
#include "record.h"

namespace delvarine {
namespace apply {
namespace {

using constants::kNotCopied;
using constants::kNotFollowed;
using files::Kind;
using files::Path;

// Copies a staged entry as it is, links refused; permission bits are kept, times are not (the
// interpreter's caches compare them). Begin puts all of it on disk at once.
bool CopyEntry(const Path& source, const Path& target) {
  Kind kind;
  unsigned mode;
  files::Error error = files::Inspect(source, kind, mode);
  if (error) return files::RaiseNative(error, source);
  switch (kind) {
    case Kind::kMissing:
      return files::RaiseNative(files::Error{ENOENT, 1}, source);
    case Kind::kLink:
      return files::RaiseTextNative(ELOOP, kNotFollowed, source);
    case Kind::kOther:
      return files::RaiseTextNative(EINVAL, kNotCopied, source);
    case Kind::kFile:
      error = files::CopyData(source, target, mode);
      return error ? files::RaiseNative(error, source, target) : true;
    case Kind::kFolder:
      break;
  }
  if ((error = files::MakeFolder(target))) return files::RaiseNative(error, target);
  List<Path> names;
  if ((error = files::ListFolder(source, names))) return files::RaiseNative(error, source);
  for (const Path& name : names) {
    if (!CopyEntry(source + files::kSeparator + name, target + files::kSeparator + name))
      return false;
  }
  if ((error = files::SetMode(target, mode))) return files::RaiseNative(error, target);
  return true;
}

bool Inspect(PyObject* path, Kind& kind) {
  Path native;
  if (!files::ToPath(path, native)) return false;
  unsigned mode;
  files::Error error = files::Inspect(native, kind, mode);
  return error ? files::Raise(error, path) : true;
}

bool LinkExists(PyObject* path) {
  Path native;
  Kind kind;
  unsigned mode;
  if (!files::ToPath(path, native)) {
    PyErr_Clear();
    return false;
  }
  return !files::Inspect(native, kind, mode) && kind != Kind::kMissing;
}

// The part of a name before its first dot, its trailing spaces dropped, is a device name,
// compared in ASCII upper case (no other character upper-cases to the letters of one).
bool IsDevice(PyObject* name, Py_ssize_t length) {
  Py_ssize_t end = 0;
  while (end < length && PyUnicode_ReadChar(name, end) != '.') ++end;
  while (end > 0 && PyUnicode_ReadChar(name, end - 1) == ' ') --end;
  for (const char32_t* device : constants::kDevices) {
    Py_ssize_t i = 0;
    for (; i < end && device[i]; ++i) {
      Py_UCS4 c = PyUnicode_ReadChar(name, i);
      if ((c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c) != device[i]) break;
    }
    if (i == end && !device[i]) return true;
  }
  return false;
}

// A name Windows holds as it is (zolvane_stage/windows_names.py), never a path: no character
// it forbids, not one that it rewrites (it drops a trailing dot or space), no device.
bool PlainName(PyObject* name) {
  if (!PyUnicode_Check(name)) return false;
  Py_ssize_t length = PyUnicode_GetLength(name);
  if (length <= 0 || PyUnicode_CompareWithASCIIString(name, ".") == 0 ||
      PyUnicode_CompareWithASCIIString(name, "..") == 0) {
    return false;
  }
  for (Py_ssize_t i = 0; i < length; ++i) {
    Py_UCS4 c = PyUnicode_ReadChar(name, i);
    for (char32_t bad : constants::kForbidden) {
      if (c == bad) return false;
    }
  }
  Py_UCS4 last = PyUnicode_ReadChar(name, length - 1);
  return last != '.' && last != ' ' && !IsDevice(name, length);
}

}  // namespace

bool CheckStaging(PyObject* staging) {
  Kind kind;
  if (!Inspect(staging, kind)) return false;
  if (kind == Kind::kMissing) return files::RaiseCode(ENOENT, staging);
  if (kind == Kind::kLink) return files::RaiseText(ELOOP, kNotFollowed, staging);
  return true;
}

bool IsFolder(PyObject* path, bool& folder) {
  Kind kind;
  if (!Inspect(path, kind)) return false;
  folder = kind == Kind::kFolder;
  return true;
}

bool Exists(PyObject* path) { return LinkExists(path); }

bool Update::Prepare(PyObject* record, PyObject* work, const Path& workPath, locks::Start& locks) {
  locks_ = &locks;
  Py_INCREF(record);
  record_.reset(record);
  if (!work) return PyErr_NoMemory() != nullptr;
  Py_INCREF(work);
  work_.reset(work);
  workPath_ = workPath;
  int separator = static_cast<int>(files::kSeparator);
  fresh_.reset(PyUnicode_FromFormat("%U%c%ld-new", work, separator, files::ProcessId()));
  old_.reset(PyUnicode_FromFormat("%U%c%ld-old", work, separator, files::ProcessId()));
  if (!fresh_ || !old_) return false;
  active_ = true;
  return true;
}

// The installed entries that the new build no longer has, which the record names (its
// "remove" list), less those staged anew: each a plain name in site-packages, never a path.
bool Update::FindRetired(PyObject* staged) {
  Ref key(PyUnicode_FromString(constants::kRetired));
  if (!key) return false;
  PyObject* names = PyDict_GetItemWithError(record_.get(), key.get());
  retired_.reset(PyList_New(0));
  if (!retired_) return false;
  if (!names) return !PyErr_Occurred();
  PyObject* bad = PyList_Check(names) ? nullptr : names;
  for (Py_ssize_t i = 0; !bad && i < PyList_GET_SIZE(names); ++i) {
    if (!PlainName(PyList_GET_ITEM(names, i))) bad = PyList_GET_ITEM(names, i);
  }
  // Where it is there, exactly the name of an installed entry, not one the system takes for
  // it (other case).
  List<Path> listed;
  Path site = files::NativeOf(Str(kSitePackages));
  if (!bad && PyList_GET_SIZE(names) > 0 && files::ListFolder(site, listed)) listed.clear();
  for (Py_ssize_t i = 0; !bad && i < PyList_GET_SIZE(names); ++i) {
    PyObject* name = PyList_GET_ITEM(names, i);
    Path native;
    if (!files::ToPath(name, native)) return false;
    bool exact = false;
    for (const Path& entry : listed) exact = exact || entry == native;
    Kind kind;
    unsigned mode;
    if (!exact && !files::Inspect(site + files::kSeparator + native, kind, mode) &&
        kind != Kind::kMissing) {
      bad = name;
    }
  }
  if (bad) {
    PyErr_Format(PyExc_ValueError, "an update removes only names of site-packages entries: %R",
                 bad);
    return false;
  }
  // A name the system takes for a staged one is that entry, which the swap replaces: a rename
  // in case only.
  Py_ssize_t count = PyList_GET_SIZE(staged);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
    PyObject* name = PyList_GET_ITEM(names, i);
    Path native, other;
    if (!files::ToPath(name, native)) return false;
    bool again = false;
    for (Py_ssize_t j = 0; !again && j < count; ++j) {
      if (!files::ToPath(PyList_GET_ITEM(staged, j), other)) return false;
      again = files::SameName(native, other);
    }
    if (!again && PyList_Append(retired_.get(), name) < 0) return false;
  }
  return true;
}

bool Update::Begin(Phase phase, PyObject* names, bool& proceed) {
  proceed = true;
  Py_ssize_t count = PyObject_Length(names);
  if (count < 0) return false;
  if (phase == Phase::kCopy) {
    if (!FindRetired(names)) return false;
    files::RemoveTree(workPath_);
    if (count > 0 || PyList_GET_SIZE(retired_.get()) > 0) {
      Kind kind;
      unsigned mode;
      files::Error error = files::Inspect(workPath_, kind, mode);
      if (!error && kind == Kind::kMissing)
        error = files::MakeFolder(workPath_);  // left when it could not go
      if (error) return files::Raise(error, work_.get());
      if ((error = files::MakeFolder(files::NativeOf(fresh_.get()))))
        return files::Raise(error, fresh_.get());
      if ((error = files::MakeFolder(files::NativeOf(old_.get()))))
        return files::Raise(error, old_.get());
    }
  } else {
    if (count > 0) {
      files::Error error = files::Settle(files::NativeOf(fresh_.get()));
      if (error) return files::Raise(error, fresh_.get());
    }
    if (count > 0 || PyList_GET_SIZE(retired_.get()) > 0) {
      if (!locks_->TakeExclusive(proceed)) return false;
      if (!proceed) {
        files::RemoveTree(workPath_);
        active_ = false;
        return true;
      }
    }
  }
  phase_ = phase;
  return true;
}

// Before the first installed entry moves, the record stops saying that the tree is the
// installed version (it is written again without `installed`): from then on the update can
// only be completed.
bool Update::MoveAfterDroppingInstalled(const Path& from, const Path& to, PyObject* shownFrom,
                                        PyObject* shownTo) {
  if (!moving_) {
    int installed = PyDict_Contains(record_.get(), Str(kInstalled));
    if (installed < 0) return false;
    if (installed) {
      Ref marked(PyDict_Copy(record_.get()));
      if (!marked || PyDict_DelItem(marked.get(), Str(kInstalled)) < 0 ||
          !record::Write(marked.get()))
        return false;
    }
  }
  moving_ = true;
  files::Error error = files::Move(from, to);
  return error ? files::Raise(error, shownFrom, shownTo) : true;
}

bool Update::End() {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(retired_.get()); ++i) {
    PyObject* name = PyList_GET_ITEM(retired_.get(), i);
    Ref destination(files::Join(Str(kSitePackages), name));
    if (!destination) return false;
    if (!LinkExists(destination.get())) continue;
    Ref aside(files::Join(old_.get(), name));
    Swap swap;
    if (!aside || !files::ToPath(destination.get(), swap.destination) ||
        !files::ToPath(aside.get(), swap.aside) ||
        !MoveAfterDroppingInstalled(swap.destination, swap.aside, destination.get(), aside.get())) {
      return false;
    }
    swapped_.push_back(std::move(swap));
  }
  return swapped_.empty() || files::SyncFolder(Str(kSitePackages));
}

// On standard error: standard output belongs to the application, a console program's pipe.
bool Update::Say(PyObject* const* texts, int count) {
  if (phase_ != Phase::kCopy) return true;
  PyObject* stream = PySys_GetObject("stderr");  // borrowed; print would take None for stdout
  if (!stream || stream == Py_None) return true;
  Ref keywords(PyDict_New());
  if (!keywords || PyDict_SetItem(keywords.get(), Str(kFile), stream) < 0) return false;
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
    line.reset(PyUnicode_Join(Str(kSpace), parts.get()));
    if (!line) return false;
  }
  Ref args(PyTuple_Pack(1, line.get()));
  if (!args) return false;
  Ref printed(CallGuarded(state.print, args.get(), keywords.get()));
  if (printed) return true;
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
  // A name the stream cannot encode is shown with backslash escapes instead of failing the start.
  PyErr_Clear();
  Ref escaped(PyUnicode_AsEncodedString(line.get(), "ascii", "backslashreplace"));
  Ref shown(escaped ? PyUnicode_FromEncodedObject(escaped.get(), "ascii", nullptr) : nullptr);
  args.reset(shown ? PyTuple_Pack(1, shown.get()) : nullptr);
  if (!args) return false;
  printed.reset(CallGuarded(state.print, args.get(), keywords.get()));
  return static_cast<bool>(printed);
}

bool Update::Remove(PyObject* name, PyObject* destination) {
  if (phase_ == Phase::kCopy) {
    Kind kind;
    if (!Inspect(destination, kind)) return false;
    if (kind == Kind::kMissing) return files::RaiseCode(ENOENT, destination);
    if (kind != Kind::kFolder && kind != Kind::kLink) return files::RaiseCode(ENOTDIR, destination);
    return true;
  }
  Ref aside(files::Join(old_.get(), name));
  if (!aside) return false;
  Swap swap;
  if (!files::ToPath(destination, swap.destination) || !files::ToPath(aside.get(), swap.aside))
    return false;
  if (!MoveAfterDroppingInstalled(swap.destination, swap.aside, destination, aside.get()))
    return false;
  swapped_.push_back(std::move(swap));
  return true;
}

bool Update::Copy(PyObject* name, PyObject* source, PyObject* destination) {
  Ref copied(files::Join(fresh_.get(), name));
  if (!copied) return false;
  Path from, to;
  if (!files::ToPath(source, from) || !files::ToPath(copied.get(), to)) return false;
  if (phase_ == Phase::kCopy) {
    Kind kind;
    if (!Inspect(source, kind)) return false;
    if (kind == Kind::kLink) return files::RaiseText(ELOOP, kNotFollowed, source);
    if (kind != Kind::kFolder) {
      if (!LinkExists(Str(kSitePackages))) return files::RaiseCode(ENOENT, destination);
      if (!Inspect(destination, kind)) return false;
      if (kind == Kind::kFolder) return files::RaiseCode(EISDIR, destination);
    }
    return CopyEntry(from, to);
  }
  Path target;
  if (!files::ToPath(destination, target)) return false;
  if (swapped_.empty() || swapped_.back().destination != target || swapped_.back().placed) {
    // A file's installed entry moves aside here; a folder's was moved by Remove.
    Swap swap;
    swap.destination = target;
    if (LinkExists(destination)) {
      Ref aside(files::Join(old_.get(), name));
      if (!aside || !files::ToPath(aside.get(), swap.aside) ||
          !MoveAfterDroppingInstalled(target, swap.aside, destination, aside.get())) {
        return false;
      }
    } else if (!LinkExists(Str(kSitePackages))) {
      // A staged folder makes its parent, as a tree copy always has.
      files::Error error = files::MakeFolder(files::NativeOf(Str(kSitePackages)));
      if (error) return files::Raise(error, Str(kSitePackages));
    }
    swapped_.push_back(std::move(swap));
  }
  if (!MoveAfterDroppingInstalled(to, target, copied.get(), destination)) return false;
  swapped_.back().copied = to;
  swapped_.back().placed = true;
  return true;
}

bool Update::Commit(PyObject* record) {
  bool holds = false;
  if (!record::Holds(record, holds)) return false;
  if (holds) return true;
  if (!record::Replace(record)) return false;
  committed_ = true;  // from here on the new tree is the installed one: no undo
  if (!files::SyncFolder(Str(kCurrentFolder))) return false;
  failure::Clear();
  return true;
}

void Update::Undo() {
  if (committed_) return;
  for (size_t i = swapped_.size(); i-- > 0;) {
    const Swap& swap = swapped_[i];
    // What cannot be put back stays pending: the next start completes it from the staging
    // folder.
    if (swap.placed && files::Move(swap.destination, swap.copied)) continue;
    if (!swap.aside.empty()) files::Move(swap.aside, swap.destination);
  }
}

}  // namespace apply
}  // namespace delvarine
