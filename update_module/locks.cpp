// Twin of zolvane_stage/locks.py: the two locks of a start, the idle check and may-apply.
#include "locks.h"

#include "platform/Interpreter.h"
#include "record.h"

namespace delvarine {
namespace locks {
namespace {

constexpr double kWait = 10.0;  // seconds a start waits for another start or a stage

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
  if (!instances_.TryLock(false)) return true;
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

void Start::Hold() {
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
  } else if (!mutex_.Lock(true, kWait)) {
    mutex_.Close();
  }
  if (!instances_.open()) {
    error = instances_.Open(files::NativeOf(Str(kInstancesPath)));
    if (error) {
      if (!lockError_) {
        lockError_ = error;
        lockPath_ = Str(kInstancesPath);
      }
      return;
    }
  }
  if (mutex_.open() && instances_.TryLock(true)) {
    sole_ = true;
  } else {
    // Even without the mutex: this waits only while another start swaps entries.
    instances_.Lock(false, kWait);
  }
}

bool Start::MayApply(bool& applies) {
  applies = sole_;
  if (sole_) return true;
  if (lockError_) return files::Raise(lockError_, lockPath_);
  deferred_ = true;
  return true;
}

bool Start::Commit(PyObject* record) {
  if (deferred_) return true;
  bool holds = false;
  if (!record::Holds(record, holds)) return false;
  if (holds) return true;
  if (!mutex_.open()) return lockError_ ? files::Raise(lockError_, lockPath_) : true;
  return record::Write(record);
}

void Start::Release() {
  if (mutex_.open() && !workPath_.empty()) files::RemoveTree(workPath_);
  if (sole_) {
    // The mutex, still held, makes the step from exclusive to shared safe.
    instances_.Unlock();
    instances_.Lock(false, kWait);
  }
  mutex_.Close();
}

}  // namespace locks
}  // namespace delvarine
