// Twin of zolvane_stage/locks.py: the two locks of a start, the idle check and may-apply.
#include "locks.h"

#include <cerrno>

#include "Constants.h"
#include "platform/Interpreter.h"
#include "record.h"

namespace delvarine {
namespace locks {
namespace {

// kWait: seconds a start waits for another start or a stage. kRegister: seconds a start
// waits to hold the instances lock shared (kNotRegistered says it): the exclusive hold it
// waits out is a swap, renames only.
using constants::kCannotLock;
using constants::kNotRegistered;
using constants::kRegister;
using constants::kWait;

// OSError(errno, "<kCannotLock> (<strerror>)", path), as zolvane_stage/locks.py's cannot_lock.
bool RaiseCannotLock(files::Error error, PyObject* path) {
  files::Raise(files::Error{error.code, 0}, nullptr);
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref kind(type), raised(value), where(traceback);
  Ref code(raised ? PyObject_GetAttrString(raised.get(), "errno") : nullptr);
  Ref reason(code ? PyObject_GetAttrString(raised.get(), "strerror") : nullptr);
  Ref text(reason ? PyUnicode_FromFormat("%s (%S)", kCannotLock, reason.get()) : nullptr);
  if (!text) return false;
  Ref made(PyObject_CallFunctionObjArgs(PyExc_OSError, code.get(), text.get(), path, nullptr));
  if (made) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(made.get())), made.get());
  return false;
}

}  // namespace

bool Start::Idle(bool& idle, Ref& record) {
  idle = false;
  Bytes first, version;
  files::Path path = files::NativeOf(Str(kVersionPath));
  // Kept open until the lock is held, so that no second open and read is needed to tell
  // whether the record was replaced meanwhile.
  files::File file;
  if (files::ReadKeepingOpen(path, first, file) || !record::IdleVersion(first, version))
    return true;
  if (!instances_.open() && instances_.Open(files::NativeOf(Str(kInstancesPath)))) return true;
  // Not waited for: an exclusive hold is a start applying an update, which the whole procedure
  // waits out.
  bool held = false;
  if (instances_.TryLock(false, held)) {
    // A file system that cannot lock: no start applies anything here, so what is installed
    // runs, as fast as anywhere else.
    Ref work(files::Join(Str(kExtractFolder), Str(kWork)));
    if (!work) return false;
    files::Kind kind = files::Kind::kFile;
    unsigned mode;
    if (files::Inspect(files::NativeOf(work.get()), kind, mode) || kind != files::Kind::kMissing)
      return true;
    record.reset(record::IdleRecord(version));
    idle = static_cast<bool>(record);
    return idle;
  }
  if (!held) return true;
  // Held shared, nothing can be applied until this process ends; the path still naming the
  // file read tells that nothing was staged and applied between the read and the lock (the
  // record is only ever replaced, never written in place).
  Ref work(files::Join(Str(kExtractFolder), Str(kWork)));
  files::Kind kind = files::Kind::kFile;
  unsigned mode;
  bool settled = work && files::StillNamed(file, path) &&
                 !files::Inspect(files::NativeOf(work.get()), kind, mode) &&
                 kind == files::Kind::kMissing;
  file.Close();  // on Windows a file open here cannot be replaced: none is kept open longer
  if (settled) {
    record.reset(record::IdleRecord(version));
    if (!record) {
      instances_.Unlock();
      return false;
    }
    idle = true;
    return true;
  }
  if (!work) PyErr_Clear();
  instances_.Unlock();
  return true;
}

bool Start::Register() {
  bool held = false;
  files::Error error = instances_.Lock(false, kRegister, held);
  if (error) return RaiseCannotLock(error, Str(kInstancesPath));
  if (held) return true;
  Ref made(PyObject_CallFunction(PyExc_TimeoutError, "isO", ETIMEDOUT, kNotRegistered,
                                 Str(kInstancesPath)));
  if (made) PyErr_SetObject(PyExc_TimeoutError, made.get());
  return false;
}

bool Start::Hold() {
  work_.reset(files::Join(Str(kExtractFolder), Str(kWork)));
  if (work_) {
    workPath_ = files::NativeOf(work_.get());
  } else {
    PyErr_Clear();
  }
  files::Error error = mutex_.Open(files::NativeOf(Str(kLockPath)));
  if (error) {
    lockError_ = error;
    lockPath_ = Str(kLockPath);
  } else {
    bool held = false;
    error = mutex_.Lock(true, kWait, held);
    if (error) {
      // Nothing here can be locked, so nothing is applied: no wait, no instances lock.
      mutex_.Close();
      lockError_ = error;
      lockPath_ = Str(kLockPath);
      cannotLock_ = true;
      return true;
    }
    if (!held) mutex_.Close();
  }
  if (!instances_.open()) {
    error = instances_.Open(files::NativeOf(Str(kInstancesPath)));
    if (error) {
      if (!lockError_) {
        lockError_ = error;
        lockPath_ = Str(kInstancesPath);
      }
      return true;
    }
  }
  bool held = false;
  error = instances_.TryLock(false, held);
  if (!error && !held && !Register()) {
    if (!PyErr_ExceptionMatches(PyExc_TimeoutError)) return false;
    mutex_.Close();
    return false;
  }
  if (!error && mutex_.open()) {
    // Probed now, so that no copy is made for nothing; taken again for the swap.
    if (!TakeExclusive(sole_)) return false;
    if (sole_ && !ReleaseExclusive()) return false;
    return true;
  }
  if (error) {
    lockError_ = error;
    lockPath_ = Str(kInstancesPath);
    cannotLock_ = true;
  }
  return true;
}

bool Start::RaiseLockError() {
  return cannotLock_ ? RaiseCannotLock(lockError_, lockPath_) : files::Raise(lockError_, lockPath_);
}

bool Start::TakeExclusive(bool& exclusive) {
  instances_.Unlock();
  bool held = false;
  files::Error error = instances_.TryLock(true, held);
  if (error) return files::Raise(files::Error{error.code, 0}, nullptr);
  exclusive = exclusive_ = held;
  return held || Register();
}

bool Start::ReleaseExclusive() {
  if (!exclusive_) return true;
  instances_.Unlock();
  exclusive_ = false;
  return Register();
}

bool Start::MayApply(PyObject* record, bool& applies) {
  Py_INCREF(record);
  record_.reset(record);
  applies = sole_;
  if (sole_) return true;
  if (lockError_) return RaiseLockError();
  deferred_ = true;
  return true;
}

bool Start::Commit(PyObject* record) {
  if (deferred_) return true;
  bool holds = false;
  if (!record::Holds(record, holds)) return false;
  if (holds) return true;
  if (!mutex_.open()) return lockError_ ? RaiseLockError() : true;
  return record::Write(record);
}

void Start::Release() {
  if (mutex_.open() && !workPath_.empty()) files::RemoveTree(workPath_);
  // The mutex, still held, makes the step from exclusive to shared safe; a failing import's
  // exception is kept.
  if (exclusive_) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (!ReleaseExclusive()) PyErr_Clear();
    PyErr_Restore(type, value, traceback);
  }
  mutex_.Close();
}

}  // namespace locks
}  // namespace delvarine
