// A start's locks, as zolvane_stage/locks.py takes them (docs/updates.md, "The locks" and "An
// idle start"): the idle check, then the mutex and the instances lock, and whether this start
// may apply the pending update.
#pragma once

#include "platform/Files.h"
#include "runtime.h"

namespace delvarine {
namespace locks {

class Start {
 public:
  // `instances` is this process's own open __instances__.lock, which it holds shared from
  // its first start until it ends.
  explicit Start(files::LockFile& instances) : instances_(instances) {}
  Start(const Start&) = delete;
  Start& operator=(const Start&) = delete;

  // The start with nothing pending: when the version file holds exactly the idle record of a
  // plain version, the instances lock is held shared, the file still holds those bytes and no
  // work folder is left, `idle` is set and `record` is the record; no other lock is taken and
  // nothing is written. Otherwise `idle` is false, no lock is held and the whole procedure
  // follows. False only with the interpreter's exception set.
  bool Idle(bool& idle, Ref& record);
  // Takes the mutex, waiting for it, and holds the instances lock shared, or fails with
  // TimeoutError: no application code runs unregistered. What else could not be had (no lock
  // file, a file system that cannot lock) is remembered.
  bool Hold();
  // Whether this start applies the pending update: only holding the mutex while no other
  // instance runs. An error when no lock file can be made in a folder, or the file system
  // cannot lock, and so nothing can be applied safely.
  bool MayApply(PyObject* record, bool& applies);
  PyObject* record() const { return record_.get(); }  // the pending record, or nullptr
  // Under the mutex: lets go of the shared hold and takes the instances lock exclusively,
  // which `exclusive` tells; the shared hold again when another instance runs.
  bool TakeExclusive(bool& exclusive);
  // The shared hold again after the exclusive one.
  bool ReleaseExclusive();
  // The record written by a start that applies nothing: unless the update was deferred or
  // the file holds it already, and only holding the mutex.
  bool Commit(PyObject* record);
  // The update stays pending: another instance started while it was copied.
  void Defer() { deferred_ = true; }
  // The end of the import: the work folder an earlier start (or this one) left is removed
  // under the mutex, the exclusive hold becomes shared and the mutex is released.
  void Release();

  PyObject* work() const { return work_.get(); }  // "./update/work", or nullptr
  const files::Path& workPath() const { return workPath_; }

 private:
  files::LockFile& instances_;
  files::LockFile mutex_;
  Ref work_;
  Ref record_;
  files::Path workPath_;
  bool Register();  // the shared hold, or TimeoutError
  bool RaiseLockError();

  bool sole_ = false;
  bool exclusive_ = false;
  bool deferred_ = false;
  bool cannotLock_ = false;  // lockError_ is a file system that cannot lock
  files::Error lockError_;
  PyObject* lockPath_ = nullptr;  // borrowed: a constant
};

}  // namespace locks
}  // namespace delvarine
